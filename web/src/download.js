// Saving a server file to disk: the browser's own download, or the service worker where the
// session must be added to the request.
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

// The worker's download address is opened in a hidden frame: a link's own download (the download
// attribute) would go to the network past the worker. The worker's answer is an attachment, so the
// frame never shows it; once the browser holds the download the frame may go.
function navigate(href) {
  const f = document.createElement('iframe')
  f.hidden = true
  f.src = href
  document.body.appendChild(f)
  setTimeout(() => f.remove(), 60000)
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

// Saves a server file under `name`, streamed to disk as it arrives. A public file (a merged
// download: its random folder guards it) is the browser's own download of its address, whose
// attachment header gives the same name: written to disk by the browser with flat memory, where a
// worker's answer is held in the worker's process (about half of a large file there, and a
// download of 2 GB breaks off). A file behind sign-in (the server's GB28181 download folder) needs
// the session added, which only the worker can do for a download: in a secure context (https, or
// this machine) the worker answers a download address of its own with the server's body and that
// name; elsewhere the file passes through page memory once.
export async function saveFile(path, name, withSession = false) {
  if (!withSession) return click(path, name)
  const sw = await worker()
  if (sw && sw.active) {
    const id = Math.random().toString(36).slice(2) + Date.now().toString(36)
    await grant(sw, id)
    return navigate(`./sw-download/${encodeURIComponent(name)}?src=${encodeURIComponent(path)}&grant=${id}`)
  }
  const res = await fetch(path, { headers: { Authorization: 'Bearer ' + token() } })
  if (!res.ok) throw new Error(`下载失败（${res.status}）`)
  const url = URL.createObjectURL(await res.blob())
  click(url, name)
  setTimeout(() => URL.revokeObjectURL(url), 60000)
}

// The file name at the end of a server link ("<channel>_<start>_<end>.mp4").
export function linkName(link) {
  const p = new URL(link, window.location.href).pathname
  return decodeURIComponent(p.slice(p.lastIndexOf('/') + 1))
}
