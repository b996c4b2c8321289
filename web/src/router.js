import { createRouter, createWebHashHistory } from 'vue-router'
import { setUnauthorizedHandler, token } from './api.js'
import Login from './pages/Login.vue'
import Devices from './pages/Devices.vue'
import Channels from './pages/Channels.vue'
import Live from './pages/Live.vue'

// Hash routing: the server knows only the files under /cloud/, not the pages' paths.
export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', component: Login, meta: { public: true } },
    { path: '/', redirect: '/devices' },
    { path: '/devices', component: Devices },
    { path: '/devices/:id/channels', component: Channels, props: true },
    { path: '/live', component: Live },
    { path: '/:rest(.*)*', redirect: '/devices' },
  ],
})

router.beforeEach((to) => {
  if (!to.meta.public && !token()) return { path: '/login', query: { next: to.fullPath } }
  return true
})

// Where a 401 sends the browser: the server's X-Redirect when it names an http(s) address or a
// path, else the sign-in page with the message.
export function redirectTarget(location, here = window.location) {
  if (!location) return null
  try {
    const url = new URL(location, here.origin)
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null
    return url.href
  } catch {
    return null
  }
}

setUnauthorizedHandler((msg, location) => {
  const target = redirectTarget(location)
  if (target) {
    window.location.assign(target)
    return
  }
  const here = router.currentRoute.value
  if (here.path !== '/login') router.replace({ path: '/login', query: { next: here.fullPath, msg } })
})
