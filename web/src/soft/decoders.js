// The video and sound decoders of the software player: the browser's own (WebCodecs) where it
// decodes the codec, else H.265 in the WebAssembly worker; G.711 in script.

import { G711_RATE, decodeG711 } from './g711.js'
import { hevcAnnexB, parseAvcc, parseHvcc } from './nal.js'

// Coded units sent to a decoder that has given no picture for this long are not sent on: the
// decoder cannot keep up, so the stream goes on from the next key frame.
const MAX_BACKLOG_MS = 3000
const MAX_UNANSWERED = 150

export async function webCodecsVideo(codec) {
  if (typeof window.VideoDecoder === 'undefined') return false
  try {
    return !!(await VideoDecoder.isConfigSupported({ codec })).supported
  } catch {
    return false
  }
}

// Drops coded units while the decoder lags, and from then to the next key frame.
class Backlog {
  constructor() {
    this.sent = null
    this.shown = null
    this.unanswered = 0
    this.skipping = true // until the first key frame
  }
  lagging() {
    return this.shown === null ? this.unanswered > MAX_UNANSWERED : this.sent - this.shown > MAX_BACKLOG_MS
  }
  admit(pts, key) {
    if (this.lagging()) this.skipping = true
    else if (key) this.skipping = false
    if (this.skipping) return false
    this.sent = pts
    this.unanswered++
    return true
  }
  answered(pts) {
    this.shown = pts
    this.unanswered = 0
  }
}

// H.264 or H.265 through WebCodecs. onPicture({pts, width, height, draw(renderer), close()}).
export function browserVideo(codec, record, onPicture, onError) {
  const cfg = codec === 'avc' ? parseAvcc(record) : parseHvcc(record)
  const backlog = new Backlog()
  const dec = new VideoDecoder({
    output: (frame) => {
      const pts = frame.timestamp / 1000
      backlog.answered(pts)
      onPicture({ pts, width: frame.displayWidth, height: frame.displayHeight, draw: (r) => r.drawFrame(frame), close: () => frame.close() })
    },
    error: (e) => onError(e.message || String(e)),
  })
  dec.configure({ codec: cfg.codec, description: record, optimizeForLatency: true })
  return {
    decode(v, pts) {
      if (dec.state !== 'configured' || !backlog.admit(pts, v.key)) return
      dec.decode(new EncodedVideoChunk({ type: v.key ? 'key' : 'delta', timestamp: Math.round(pts * 1000), data: v.data }))
    },
    close() {
      if (dec.state !== 'closed') dec.close()
    },
  }
}

// H.265 in the WebAssembly worker: Annex-B access units in, I420 pictures out.
export function workerHevc(makeWorker, record, onPicture, onError) {
  const cfg = parseHvcc(record)
  const backlog = new Backlog()
  let worker
  try {
    worker = makeWorker()
  } catch (e) {
    onError(e.message || String(e), true)
    return { decode() {}, close() {} }
  }
  let ready = false
  let pictures = 0
  const early = [] // units that come before the decoder is ready (bounded by the backlog)
  worker.onmessage = (e) => {
    const m = e.data || {}
    if (m.type === 'ready') {
      ready = true
      for (const [msg, buf] of early.splice(0)) worker.postMessage(msg, [buf])
    } else if (m.type === 'picture') {
      pictures++
      backlog.answered(m.pts)
      onPicture({ pts: m.pts, width: m.width, height: m.height, draw: (r) => r.drawI420(m), close() {} })
    } else if (m.type === 'error') {
      // Before any picture the decoder cannot do this stream at all; later a broken unit costs
      // only its pictures.
      if (!pictures) onError(m.message || '', true)
    }
  }
  worker.onerror = (e) => {
    e.preventDefault()
    onError(e.message || '', true)
  }
  worker.postMessage({ type: 'open', codec: 'hevc' })
  return {
    decode(v, pts) {
      if (!backlog.admit(pts, v.key)) return
      const data = hevcAnnexB(v.data, cfg, v.key)
      const msg = { type: 'au', data: data.buffer, pts, key: v.key }
      if (ready) worker.postMessage(msg, [data.buffer])
      else early.push([msg, data.buffer])
    },
    close() {
      try {
        worker.postMessage({ type: 'close' })
      } finally {
        worker.terminate()
      }
    },
  }
}

// G.711 needs no set-up; AAC goes through WebCodecs where the browser has it.
export async function soundDecoder(format, asc, onSamples) {
  if (format === 7 || format === 8) {
    return { decode: (data, pts) => onSamples([decodeG711(data, format)], G711_RATE, pts), close() {} }
  }
  if (format !== 10 || !asc || asc.length < 2 || typeof window.AudioDecoder === 'undefined') return null
  const object = asc[0] >> 3
  const rates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
  const rate = rates[((asc[0] & 7) << 1) | (asc[1] >> 7)]
  const channels = (asc[1] >> 3) & 0x0f
  if (!rate || !channels) return null
  const config = { codec: `mp4a.40.${object}`, sampleRate: rate, numberOfChannels: channels, description: asc }
  try {
    if (!(await AudioDecoder.isConfigSupported(config)).supported) return null
  } catch {
    return null
  }
  const dec = new AudioDecoder({
    output: (d) => {
      const out = []
      for (let i = 0; i < d.numberOfChannels; i++) {
        const c = new Float32Array(d.numberOfFrames)
        d.copyTo(c, { planeIndex: i, format: 'f32-planar' })
        out.push(c)
      }
      onSamples(out, d.sampleRate, d.timestamp / 1000)
      d.close()
    },
    error: () => {},
  })
  dec.configure(config)
  return {
    decode(data, pts) {
      if (dec.state === 'configured') dec.decode(new EncodedAudioChunk({ type: 'key', timestamp: Math.round(pts * 1000), data }))
    },
    close() {
      if (dec.state !== 'closed') dec.close()
    },
  }
}
