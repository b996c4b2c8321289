// G.711 sound beside a picture that the browser's MSE plays: decoded here and played through
// WebAudio at the media time of the video element, so that sound and picture stay in step.

import { AudioOut } from './audio.js'
import { G711_RATE, decodeG711 } from './g711.js'
import { parseAudio } from './flv.js'

export function startSideAudio(video, muted) {
  let base = null
  // The video element's clock in the stream's own milliseconds (base is its time 0).
  const clock = {
    now: () => (base === null || video.paused || !video.videoWidth ? null : base + video.currentTime * 1000),
    use() {},
    set() {},
  }
  const audio = new AudioOut(clock)
  audio.muted = muted
  let timer = 0
  const out = {
    // An FLV audio tag of G.711 and the stream time of the video's time 0.
    tag(tag, b) {
      base = b
      if (!audio.ctx || audio.ctx.state !== 'running') return
      const a = parseAudio(tag.body)
      if (a) audio.play([decodeG711(a.data, a.format)], G711_RATE, tag.ts)
      if (!timer) timer = setInterval(() => { video.dataset.audioPeak = audio.peak().toFixed(4) }, 100)
    },
    setMuted(m) {
      audio.setMuted(m)
      video.dataset.audioPeak = m ? '0' : video.dataset.audioPeak || '0'
    },
    close() {
      clearInterval(timer)
      delete video.dataset.audioPeak
      audio.close()
    },
  }
  return out
}
