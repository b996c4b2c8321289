// The codecs of an FLV stream, read from its first tags before any engine is picked: the browser's
// MSE error for a codec it cannot decode comes before any media information, so the choice is
// made from the stream itself. The opened stream is handed on, with the tags read so far.

import { TAG_AUDIO, TAG_VIDEO, parseAudio, parseVideo } from './flv.js'
import { openFlv } from './source.js'

// How long to wait for the other track once one is known, and for any video at all.
const OTHER_TRACK_MS = 800
const FIRST_VIDEO_MS = 3000

export function probeFlv(url) {
  const src = openFlv(url)
  return new Promise((resolve) => {
    let video = null
    let audio = null
    let done = false
    let otherTimer = 0
    const finish = (why) => {
      if (done) return
      done = true
      clearInterval(poll)
      clearTimeout(otherTimer)
      clearTimeout(firstTimer)
      resolve({ src, video, audio, ended: why })
    }
    const look = () => {
      for (const t of src.peek()) {
        if (!video && t.type === TAG_VIDEO) {
          const v = parseVideo(t.body)
          if (v && !v.end) video = { codec: v.codec }
        } else if (!audio && t.type === TAG_AUDIO) {
          const a = parseAudio(t.body)
          if (a) audio = { format: a.format }
        }
      }
      // A stream that ends before it says anything: the engine picked then reports it.
      if (src.ended !== null) return finish(src.ended)
      const flags = src.flags
      if (video && (audio || (flags && !flags.audio))) return finish()
      if (audio && flags && !flags.video) return finish()
      if ((video || audio) && !otherTimer) otherTimer = setTimeout(finish, OTHER_TRACK_MS)
    }
    const poll = setInterval(look, 50)
    const firstTimer = setTimeout(finish, FIRST_VIDEO_MS)
    look()
  })
}
