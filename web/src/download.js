// Saving a server file to disk. A public file is the browser's own download of its address. A
// file behind sign-in goes through the service worker, which adds the session to the request and
// streams the response straight into the download (no copy in page memory).
import { apiBase, token } from './api.js'

let ready = null
function worker() {
  if (!('serviceWorker' in navigator) || !window.isSecureContext) return Promise.resolve(null)
  if (!ready) {
    ready = navigator.serviceWorker
      .register('./sw.js', { scope: './' })
      .then(() => navigator.serviceWorker.ready)
      .catch(() => null)
  }
  return ready
}

// The server names its links from the Host it saw; keep the path from marker on, under our prefix.
export function localPath(link, marker) {
  const u = new URL(link, window.location.href)
  const at = u.pathname.indexOf(marker)
  return at < 0 ? u.pathname + u.search : apiBase() + u.pathname.slice(at) + u.search
}

function click(href, name) {
  const a = document.createElement('a')
  a.href = href
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
}

// Hands the worker the session for one download; the token travels by message only.
function grant(sw, id) {
  return new Promise((resolve) => {
    const ch = new MessageChannel()
    ch.port1.onmessage = () => resolve()
    sw.active.postMessage({ type: 'grant', id, auth: 'Bearer ' + token() }, [ch.port2])
    setTimeout(resolve, 1000)
  })
}

// withSession: the file is behind sign-in (the server's GB28181 download folder).
export async function saveFile(path, name, withSession = false) {
  // A public file with its own attachment header goes straight to the browser's download.
  if (!withSession) return click(path, name)
  const sw = await worker()
  if (sw && sw.active) {
    let q = `src=${encodeURIComponent(path)}`
    if (withSession) {
      const id = Math.random().toString(36).slice(2) + Date.now().toString(36)
      await grant(sw, id)
      q += `&grant=${id}`
    }
    return click(`./sw-download/${encodeURIComponent(name)}?${q}`, name)
  }
  // No worker: the file passes through memory once.
  const res = await fetch(path, { headers: { Authorization: 'Bearer ' + token() } })
  if (!res.ok) throw new Error(`下载失败（${res.status}）`)
  const url = URL.createObjectURL(await res.blob())
  click(url, name)
  setTimeout(() => URL.revokeObjectURL(url), 60000)
}
