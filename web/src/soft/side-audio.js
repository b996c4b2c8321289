// G.711 sound beside a picture that the browser's MSE plays: decoded here and played through
// WebAudio at the media time of the video element, so that sound and picture stay in step. It
// follows the element's mute and volume (a cell's sound button, a page's video controls).

import { AudioOut } from './audio.js'
import { G711_RATE, decodeG711 } from './g711.js'
import { parseAudio } from './flv.js'

export function startSideAudio(video) {
  let base = null
  // The video element's clock in the stream's own milliseconds (base is its time 0).
  const clock = {
    now: () => (base === null || video.paused || !video.videoWidth ? null : base + video.currentTime * 1000),
    use() {},
    set() {},
  }
  const audio = new AudioOut(clock)
  audio.muted = true
  let timer = 0
  const follow = () => {
    const muted = video.muted || video.volume === 0
    if (muted !== audio.muted) audio.setMuted(muted)
    if (audio.gain) audio.gain.gain.value = muted ? 0 : video.volume
    if (muted) video.dataset.audioPeak = '0'
  }
  video.addEventListener('volumechange', follow)
  const out = {
    // An FLV audio tag of G.711 and the stream time of the video's time 0.
    tag(tag, b) {
      base = b
      if (!audio.ctx || audio.ctx.state !== 'running') return
      const a = parseAudio(tag.body)
      if (a) audio.play([decodeG711(a.data, a.format)], G711_RATE, tag.ts)
      if (!timer) timer = setInterval(() => { video.dataset.audioPeak = audio.peak().toFixed(4) }, 100)
    },
    // Called in the click that unmutes, so that the browser lets the sound start.
    follow,
    close() {
      video.removeEventListener('volumechange', follow)
      clearInterval(timer)
      delete video.dataset.audioPeak
      audio.close()
    },
  }
  follow()
  return out
}
