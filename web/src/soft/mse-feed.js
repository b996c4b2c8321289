// A loader for mpegts.js that plays an already opened FLV stream (see source.js), so that the
// stream read to learn its codecs is not opened twice. G.711 sound, which mpegts.js cannot read
// and stops at, goes to onG711 instead.

import { TAG_AUDIO, TAG_VIDEO } from './flv.js'

// The file header's flags say sound only when mpegts.js will get some: it waits for the sound
// track that a header announces, and takes up sound that comes unannounced.
const header = (audio) => new Uint8Array([0x46, 0x4c, 0x56, 0x01, audio ? 0x05 : 0x01, 0, 0, 0, 0x09, 0, 0, 0, 0]).buffer

function tagBytes(tag) {
  const n = tag.body.length
  const out = new Uint8Array(11 + n + 4)
  out[0] = tag.type
  out[1] = n >> 16
  out[2] = n >> 8
  out[3] = n
  out[4] = tag.ts >> 16
  out[5] = tag.ts >> 8
  out[6] = tag.ts
  out[7] = tag.ts >>> 24
  out.set(tag.body, 11)
  new DataView(out.buffer).setUint32(11 + n, 11 + n)
  return out.buffer
}

// A loader class for mpegts.js' customLoader. audio: whether the stream has sound mpegts.js reads;
// onG711(tag, base) gets each G.711 tag and the time of the first picture mpegts.js was given (its
// media time 0).
export function feedLoader(mpegts, src, audio, onG711) {
  const { BaseLoader, LoaderStatus } = mpegts
  return class FeedLoader extends BaseLoader {
    static isSupported() {
      return true
    }

    constructor() {
      super('ombrino-flv-feed')
      this._needStash = true
      this._received = 0
      this._base = null
    }

    open() {
      this._status = LoaderStatus.kBuffering
      // After open() returns, as a network loader's first bytes would come.
      queueMicrotask(() => this._status === LoaderStatus.kBuffering && this._start())
    }

    _start() {
      this._send(header(audio))
      src.listen((tag) => {
        const format = tag.type === TAG_AUDIO && tag.body.length ? tag.body[0] >> 4 : 0
        if (format === 7 || format === 8) {
          if (onG711 && this._base !== null) onG711(tag, this._base)
          return
        }
        // The first coded picture (not the configuration record) starts mpegts.js' clock.
        if (this._base === null && tag.type === TAG_VIDEO && tag.body.length > 1 && !isConfig(tag.body)) this._base = tag.ts
        this._send(tagBytes(tag))
      }, (why) => {
        // A closed stream (why '') is the player's own doing.
        if (this._status !== LoaderStatus.kBuffering || !why) return
        this._status = LoaderStatus.kComplete
        if (this._onComplete) this._onComplete(0, this._received - 1)
      })
    }

    abort() {
      src.close()
      this._status = LoaderStatus.kComplete
    }

    destroy() {
      src.close()
      super.destroy()
    }

    _send(buf) {
      const start = this._received
      this._received += buf.byteLength
      if (this._onDataArrival) this._onDataArrival(buf, start, this._received)
    }
  }
}

const isConfig = (b) => (b[0] & 0x80 ? (b[0] & 0x0f) === 0 : b[1] === 0)
