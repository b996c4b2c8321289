// The software player: an FLV stream demuxed here, its pictures decoded by the browser (WebCodecs)
// or by the H.265 WebAssembly worker and drawn on a canvas, its sound (G.711, AAC) played through
// WebAudio, the pictures kept in step with the sound's clock. Used where the browser's MSE cannot
// play the stream: H.265 without native decoding, G.711 sound.

import { AudioOut, MediaClock } from './audio.js'
import { browserVideo, soundDecoder, webCodecsVideo, workerHevc } from './decoders.js'
import { TAG_AUDIO, TAG_VIDEO, parseAudio, parseVideo } from './flv.js'
import { parseAvcc, parseHvcc } from './nal.js'
import { createRenderer } from './render.js'

// Media is played this long after it arrives (room for decoding and jitter); when what arrived is
// further ahead of the clock than the limit, the clock jumps on (live: late is worse than a skip);
// when it is behind the clock by more, the stream stalled or its clock went back: start again.
const PLAYOUT_MS = 300
const AHEAD_MS = 1500
const BEHIND_MS = 1000
const MAX_PICTURES = 32

export const G711 = new Set([7, 8])

// Whether the software player can take the video codec (and how): 'browser', 'worker' or ''.
export async function softVideoWay(codec, record) {
  if (codec !== 'avc' && codec !== 'hevc') return ''
  let name = codec === 'avc' ? 'avc1.42e01e' : 'hvc1.1.6.L93.B0'
  if (record) {
    try {
      name = (codec === 'avc' ? parseAvcc(record) : parseHvcc(record)).codec
    } catch {
      // the default string stands
    }
  }
  if (await webCodecsVideo(name)) return 'browser'
  return codec === 'hevc' ? 'worker' : ''
}

// Plays src (an opened FLV stream, see source.js) on a canvas put into surface. info: {video:
// {codec, way}, audio: {format}}; report(text, final) says what went wrong in words. opts: {muted,
// hevcWorker: a function that starts the H.265 worker, verdict: the text for an undecodable codec}.
export function startSoft(surface, src, info, report, opts = {}) {
  const canvas = document.createElement('canvas')
  canvas.className = 'soft-canvas'
  canvas.dataset.frames = '0'
  surface.appendChild(canvas)
  const renderer = createRenderer(canvas)
  const clock = new MediaClock()
  const audio = new AudioOut(clock)
  const pictures = []
  let frames = 0
  let width = 0
  let height = 0
  let closed = false
  let video = null
  let sound = null
  let soundPending = null

  const fail = (text, final) => { if (!closed) report(text, final) }

  // The clock follows what arrives: set at the first unit, moved on when the stream runs ahead.
  const arrived = (pts) => {
    const now = clock.now()
    if (now === null || pts < now - BEHIND_MS || pts > now + PLAYOUT_MS + AHEAD_MS) clock.set(pts - PLAYOUT_MS)
  }

  let decoded = 0
  const picture = (p) => {
    if (closed) return p.close()
    canvas.dataset.decoded = String(++decoded)
    pictures.push(p)
    while (pictures.length > MAX_PICTURES) pictures.shift().close()
  }

  const videoFailed = (why, final) => {
    if (video) video.close()
    video = { decode() {}, close() {} }
    // A decoder that could not start at all is a codec verdict; a later failure is tried again.
    fail(final ? opts.verdict : `视频解码出错：${why || info.video.codec}`, final)
  }

  const openVideo = (v) => {
    if (video) video.close()
    video = null
    try {
      if (info.video.way === 'browser') video = browserVideo(v.codec, v.data, picture, (why) => videoFailed(why, false))
      else if (info.video.way === 'worker' && opts.hevcWorker) video = workerHevc(opts.hevcWorker, v.data, picture, videoFailed)
      else videoFailed('', true)
    } catch (e) {
      videoFailed(e.message, true)
    }
  }

  const onVideo = (tag) => {
    const v = parseVideo(tag.body)
    if (!v || v.end || v.codec !== info.video.codec) return
    if (v.config) {
      openVideo(v)
      return
    }
    const pts = tag.ts + v.cts
    arrived(tag.ts)
    if (video) video.decode(v, pts)
  }

  const samples = (channels, rate, pts) => { if (!closed) audio.play(channels, rate, pts) }
  const onAudio = (tag) => {
    const a = parseAudio(tag.body)
    if (!a) return
    if (!info.video) arrived(tag.ts)
    if (a.config) {
      if (sound) sound.close()
      sound = null
      soundPending = soundDecoder(a.format, a.data.slice(), samples).then((d) => {
        if (closed) return d && d.close()
        sound = d
      })
      return
    }
    if (!sound && !soundPending && G711.has(a.format)) {
      soundPending = soundDecoder(a.format, null, samples).then((d) => { sound = d })
    }
    // Sound is decoded only when it can be heard: while muted the clock runs on the wall.
    if (sound && audio.ctx && audio.ctx.state === 'running') sound.decode(a.data, tag.ts)
  }

  src.listen((tag) => {
    if (closed) return
    if (tag.type === TAG_VIDEO && info.video) onVideo(tag)
    else if (tag.type === TAG_AUDIO) onAudio(tag)
  }, (why) => { if (why) fail(why) })

  let raf = 0
  let ticks = 0
  const draw = () => {
    const now = clock.now()
    // The newest picture that is due is drawn; older ones that are due are late and go.
    let due = null
    while (now !== null && pictures.length && pictures[0].pts <= now) {
      if (due) due.close()
      due = pictures.shift()
    }
    if (due) {
      due.draw(renderer)
      due.close()
      width = due.width
      height = due.height
      frames++
      canvas.dataset.frames = String(frames)
    }
    if (++ticks % 6 === 0) canvas.dataset.audioPeak = audio.peak().toFixed(4)
  }
  const tick = () => {
    if (closed) return
    raf = requestAnimationFrame(tick)
    draw()
  }
  raf = requestAnimationFrame(tick)
  // A hidden page gets no animation frames: a slow timer keeps the pictures (and the cell's
  // picture watch) going, so that the cell is not taken for stalled.
  const hiddenTimer = setInterval(() => { if (!closed && document.hidden) draw() }, 500)

  audio.muted = opts.muted !== false
  if (!audio.muted) audio.setMuted(false)

  return {
    soft: true,
    canvas,
    setMuted(m) { audio.setMuted(m) },
    // What the cell's picture watch reads: the picture's size and a count that moves while it plays.
    progress: () => ({ width, height, t: frames }),
    destroy() {
      if (closed) return
      closed = true
      cancelAnimationFrame(raf)
      clearInterval(hiddenTimer)
      src.close()
      if (video) video.close()
      if (sound) sound.close()
      audio.close()
      for (const p of pictures.splice(0)) p.close()
      canvas.remove()
    },
  }
}
