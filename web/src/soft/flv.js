// A streaming FLV reader: bytes in as they come (HTTP-FLV chunks or WS-FLV messages), whole tags
// out. It holds at most one unfinished tag; a tag longer than the bound is a broken stream.

export const TAG_AUDIO = 8
export const TAG_VIDEO = 9
export const TAG_SCRIPT = 18

const MAX_TAG = 8 * 1024 * 1024

// Classic codec ids of byte 0 of a video tag, and the enhanced FourCCs they stand for.
const CODEC_IDS = { 7: 'avc', 12: 'hevc', 13: 'av1' }
const FOURCCS = { avc1: 'avc', hvc1: 'hevc', av01: 'av1' }

export class FlvReader {
  constructor(onTag) {
    this.onTag = onTag
    this.buf = new Uint8Array(0)
    this.headerDone = false
    this.flags = null // { audio, video } of the file header
  }

  push(chunk) {
    const data = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk)
    if (this.buf.length) {
      const all = new Uint8Array(this.buf.length + data.length)
      all.set(this.buf)
      all.set(data, this.buf.length)
      this.buf = all
    } else {
      this.buf = data
    }
    let at = 0
    const b = this.buf
    if (!this.headerDone) {
      if (b.length < 13) return
      if (b[0] !== 0x46 || b[1] !== 0x4c || b[2] !== 0x56) throw new Error('不是 FLV 流')
      const headerLen = ((b[5] << 24) | (b[6] << 16) | (b[7] << 8) | b[8]) >>> 0
      if (headerLen < 9 || headerLen > 64) throw new Error('FLV 头损坏')
      if (b.length < headerLen + 4) return
      this.flags = { audio: (b[4] & 4) !== 0, video: (b[4] & 1) !== 0 }
      this.headerDone = true
      at = headerLen + 4
    }
    while (b.length - at >= 11) {
      const type = b[at] & 0x1f
      const size = (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]
      if (size > MAX_TAG) throw new Error('FLV 标签过长')
      if (b.length - at < 11 + size + 4) break
      const ts = ((b[at + 7] << 24) | (b[at + 4] << 16) | (b[at + 5] << 8) | b[at + 6]) >>> 0
      const body = b.subarray(at + 11, at + 11 + size)
      at += 11 + size + 4
      if (type === TAG_AUDIO || type === TAG_VIDEO || type === TAG_SCRIPT) this.onTag({ type, ts, body })
    }
    // Keep only the unfinished tag, as a copy so that the chunk it came in can go.
    this.buf = at >= b.length ? new Uint8Array(0) : b.slice(at)
  }
}

// A video tag's fields: codec, whether it is a key frame, whether it carries the decoder
// configuration record, the composition offset and the coded data (length-prefixed NAL units).
export function parseVideo(body) {
  if (body.length < 1) return null
  const b0 = body[0]
  if (b0 & 0x80) {
    // Enhanced form: packet type in the low bits, FourCC after.
    if (body.length < 5) return null
    const frameType = (b0 >> 4) & 7
    const packetType = b0 & 0x0f
    const codec = FOURCCS[String.fromCharCode(body[1], body[2], body[3], body[4])] || 'other'
    if (packetType === 0) return { codec, key: true, config: true, cts: 0, data: body.subarray(5) }
    if (packetType === 1) {
      if (body.length < 8) return null
      return { codec, key: frameType === 1, config: false, cts: si24(body, 5), data: body.subarray(8) }
    }
    if (packetType === 3) return { codec, key: frameType === 1, config: false, cts: 0, data: body.subarray(5) }
    return { codec, end: true }
  }
  const codec = CODEC_IDS[b0 & 0x0f] || 'other'
  if (codec === 'other' || body.length < 5) return { codec, key: false, config: false, cts: 0, data: body.subarray(1) }
  const packetType = body[1]
  if (packetType === 2) return { codec, end: true }
  return { codec, key: (b0 >> 4) === 1, config: packetType === 0, cts: si24(body, 2), data: body.subarray(5) }
}

// An audio tag's fields: sound format (7 G.711 A-law, 8 G.711 µ-law, 10 AAC, 2 MP3), whether an
// AAC tag carries the AudioSpecificConfig, and the coded data.
export function parseAudio(body) {
  if (body.length < 1) return null
  const format = body[0] >> 4
  if (format === 10) {
    if (body.length < 2) return null
    return { format, config: body[1] === 0, data: body.subarray(2) }
  }
  return { format, config: false, data: body.subarray(1) }
}

function si24(b, i) {
  const v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2]
  return v & 0x800000 ? v - 0x1000000 : v
}
