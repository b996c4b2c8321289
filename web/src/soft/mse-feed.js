// A loader for mpegts.js that plays an already opened FLV stream (see source.js), so that the
// stream read to learn its codecs is not opened twice. G.711 sound, which mpegts.js cannot read
// and stops at, is held back and announced instead.

import { TAG_AUDIO } from './flv.js'

const HEADER = new Uint8Array([0x46, 0x4c, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0])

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

// A loader class for mpegts.js' customLoader. onG711(format) is told of the first G.711 tag.
export function feedLoader(mpegts, src, onG711) {
  const { BaseLoader, LoaderStatus } = mpegts
  return class FeedLoader extends BaseLoader {
    static isSupported() {
      return true
    }

    constructor() {
      super('ombrino-flv-feed')
      this._needStash = true
      this._received = 0
      this._told = false
    }

    open() {
      this._status = LoaderStatus.kBuffering
      // After open() returns, as a network loader's first bytes would come.
      queueMicrotask(() => this._status === LoaderStatus.kBuffering && this._start())
    }

    _start() {
      this._send(HEADER.slice().buffer)
      src.listen((tag) => {
        const format = tag.type === TAG_AUDIO && tag.body.length ? tag.body[0] >> 4 : 0
        if (format === 7 || format === 8) {
          if (!this._told && onG711) onG711(format)
          this._told = true
          return
        }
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
