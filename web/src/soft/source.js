// An FLV stream read from a play address (HTTP-FLV through fetch, WS-FLV through a web socket),
// its tags handed to one listener at a time. Tags that come before a listener is there are kept,
// up to a bound, so that the first tags read to learn the codecs are not lost to the player.

import { FlvReader } from './flv.js'

const KEEP_BYTES = 16 * 1024 * 1024

export function openFlv(url) {
  const kept = []
  let keptBytes = 0
  let listener = null
  let onEnd = null
  let ended = null
  let closed = false
  const reader = new FlvReader((tag) => {
    if (listener) return listener(tag)
    if (keptBytes + tag.body.length > KEEP_BYTES) return // no one reads yet: the oldest stay
    kept.push(tag)
    keptBytes += tag.body.length
  })
  const finish = (why) => {
    if (ended !== null || closed) return
    ended = why || ''
    if (onEnd) onEnd(ended)
  }
  const feed = (bytes) => {
    if (closed) return
    try {
      reader.push(bytes)
    } catch (e) {
      finish(e.message)
      stop()
    }
  }
  let stop = () => {}
  if (/^wss?:/i.test(url)) {
    const ws = new WebSocket(url)
    ws.binaryType = 'arraybuffer'
    ws.onmessage = (e) => { if (e.data instanceof ArrayBuffer) feed(e.data) }
    ws.onerror = () => finish('无法读取视频流')
    ws.onclose = () => finish('视频流已断开')
    stop = () => {
      ws.onmessage = ws.onerror = ws.onclose = null
      ws.close()
    }
  } else {
    const abort = new AbortController()
    stop = () => abort.abort()
    ;(async () => {
      const res = await fetch(url, { signal: abort.signal })
      if (!res.ok || !res.body) throw new Error(`无法读取视频流（${res.status}）`)
      const r = res.body.getReader()
      for (;;) {
        const { done, value } = await r.read()
        if (done) break
        feed(value)
      }
      finish('视频流已断开')
    })().catch((e) => { if (!closed) finish(e.name === 'AbortError' ? '' : e.message || '无法读取视频流') })
  }
  return {
    url,
    get flags() { return reader.flags },
    get ended() { return ended },
    // Hands every kept tag, then each new one, to fn; end(why) when the stream ends.
    listen(fn, end) {
      listener = fn
      onEnd = end || null
      const k = kept.splice(0)
      keptBytes = 0
      for (const t of k) if (!closed) fn(t)
      if (ended !== null && onEnd) onEnd(ended)
    },
    // The kept tags so far, without taking them.
    peek: () => kept,
    close() {
      if (closed) return
      closed = true
      listener = null
      stop()
    },
  }
}
