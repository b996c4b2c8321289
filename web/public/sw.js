// Streams a download to disk: a request for ./sw-download/<name>?src=<path> is answered with the
// body of <path> as it arrives, marked as an attachment named <name>.
// One-shot credentials for downloads that need the session (handed over by message, never in a URL).
const grants = new Map()
self.addEventListener('message', (e) => {
  const d = e.data || {}
  if (d.type === 'grant' && typeof d.id === 'string' && typeof d.auth === 'string') {
    grants.set(d.id, d.auth)
    setTimeout(() => grants.delete(d.id), 60000)
    if (e.ports && e.ports[0]) e.ports[0].postMessage('ok')
  }
})
self.addEventListener('install', () => self.skipWaiting())
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()))
self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url)
  const at = url.pathname.indexOf('/sw-download/')
  if (at < 0 || url.origin !== self.location.origin) return
  // Only this server's own files.
  let src
  try {
    src = new URL(url.searchParams.get('src') || '', self.location.origin)
  } catch {
    src = null
  }
  if (!src || src.origin !== self.location.origin) {
    event.respondWith(new Response('bad source', { status: 400 }))
    return
  }
  const name = decodeURIComponent(url.pathname.slice(at + '/sw-download/'.length)).replace(/["\\\r\n]/g, '_') || 'download.mp4'
  const grant = url.searchParams.get('grant') || ''
  const auth = grants.get(grant)
  grants.delete(grant)
  event.respondWith(
    fetch(src, auth ? { headers: { Authorization: auth } } : undefined).then((res) => {
      const headers = new Headers()
      headers.set('Content-Type', res.headers.get('Content-Type') || 'application/octet-stream')
      const len = res.headers.get('Content-Length')
      if (len) headers.set('Content-Length', len)
      headers.set('Content-Disposition', `attachment; filename="${name}"`)
      return new Response(res.body, { status: res.status, headers })
    }),
  )
})
