import { createRouter, createWebHashHistory } from 'vue-router'
import { setUnauthorizedHandler, token, userLevel } from './api.js'
import { pageAllowed } from './menu.js'
import Login from './pages/Login.vue'

// Pages load when first opened; the players and their engines only with the pages that play.
const Devices = () => import('./pages/Devices.vue')
const Channels = () => import('./pages/Channels.vue')
const Tree = () => import('./pages/Tree.vue')
const Live = () => import('./pages/Live.vue')
const Playback = () => import('./pages/Playback.vue')
const Plans = () => import('./pages/Plans.vue')
const Users = () => import('./pages/Users.vue')
const Logs = () => import('./pages/Logs.vue')
const Cascades = () => import('./pages/Cascades.vue')
const Settings = () => import('./pages/Settings.vue')
const Dashboard = () => import('./pages/Dashboard.vue')
const Alarms = () => import('./pages/Alarms.vue')
const AlarmPlans = () => import('./pages/AlarmPlans.vue')
const Dicts = () => import('./pages/Dicts.vue')
const Diagnosis = () => import('./pages/Diagnosis.vue')
const Help = () => import('./help/Help.vue')

// Hash routing: the server knows only the files under /cloud/, not the pages' paths.
export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', component: Login, meta: { public: true } },
    { path: '/', redirect: '/devices' },
    { path: '/devices', component: Devices },
    { path: '/devices/:id/channels', component: Channels, props: true },
    { path: '/channels', component: Tree },
    { path: '/live', component: Live },
    { path: '/playback', component: Playback },
    { path: '/plans', component: Plans },
    { path: '/users', component: Users },
    { path: '/logs', component: Logs },
    { path: '/cascades', component: Cascades },
    { path: '/settings', component: Settings },
    { path: '/dashboard', component: Dashboard },
    { path: '/alarms', component: Alarms },
    { path: '/alarm-plans', component: AlarmPlans },
    { path: '/dicts', component: Dicts },
    { path: '/diagnosis', component: Diagnosis },
    { path: '/help/:topic?', component: Help, props: true },
    { path: '/:rest(.*)*', redirect: '/devices' },
  ],
})

router.beforeEach((to) => {
  if (!to.meta.public && !token()) return { path: '/login', query: { next: to.fullPath } }
  // A page the level may not use (an old link, a typed address) leads to the device list.
  if (!to.meta.public && !pageAllowed(to.path, userLevel())) return { path: '/devices' }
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
