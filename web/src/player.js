// The browser player: one engine per address kind (HTTP-FLV and WS-FLV through mpegts.js, HLS
// through hls.js or the browser's own HLS, WHEP through RTCPeerConnection). The engines' code is
// loaded only when a stream plays, so the entry page stays small.

export const ENGINES = [
  { value: 'auto', label: '自动' },
  { value: 'flv', label: 'HTTP-FLV' },
  { value: 'wsflv', label: 'WS-FLV' },
  { value: 'hls', label: 'HLS' },
  { value: 'webrtc', label: 'WebRTC' },
]

const hasMSE = () => typeof window.MediaSource !== 'undefined' || typeof window.ManagedMediaSource !== 'undefined'
const nativeHls = (video) => !!video.canPlayType('application/vnd.apple.mpegurl')

// What an address is, from its form.
export function kindOf(url) {
  const u = String(url || '')
  if (/^webrtc:\/\//i.test(u) || /\.whep(\?|$)/i.test(u)) return 'webrtc'
  if (/^wss?:\/\//i.test(u)) return 'wsflv'
  if (/\.m3u8(\?|$)/i.test(u)) return 'hls'
  if (/\.flv(\?|$)/i.test(u)) return 'flv'
  return ''
}

// The WHEP address of a "webrtc://" play address: the stream server answers WHEP with media
// tracks on /live/<name>.whep, over the page's own scheme.
export function whepUrl(url, pageProtocol = window.location.protocol) {
  const u = String(url)
  if (!/^webrtc:\/\//i.test(u)) return u
  const rest = u.replace(/^webrtc:\/\//i, '')
  const slash = rest.indexOf('/')
  const host = slash < 0 ? rest : rest.slice(0, slash)
  const path = slash < 0 ? '' : rest.slice(slash)
  const name = path.split('?')[0].split('/').pop().replace(/\.whep$/i, '')
  const q = path.includes('?') ? path.slice(path.indexOf('?')) : ''
  return `${pageProtocol === 'https:' ? 'https' : 'http'}://${host}/live/${name}.whep${q}`
}

// The engine to use for a set of play addresses ({http_flv, ws_flv, hls, webrtc}): the asked one
// when the browser can run it, else (auto) the first this browser can run.
export function pickEngine(addresses, asked, video) {
  const can = {
    flv: hasMSE() && !!addresses.http_flv,
    wsflv: hasMSE() && typeof WebSocket !== 'undefined' && !!addresses.ws_flv,
    hls: (hasMSE() || nativeHls(video)) && !!addresses.hls,
    webrtc: typeof RTCPeerConnection !== 'undefined' && !!addresses.webrtc,
  }
  if (asked && asked !== 'auto') return can[asked] ? asked : ''
  // WS-FLV ahead of HTTP-FLV: the browser keeps at most six HTTP/1.1 connections to a host, so
  // a grid of HTTP-FLV reads stalls at the seventh cell; web sockets are not held to that.
  return ['wsflv', 'flv', 'hls', 'webrtc'].find((e) => can[e]) || ''
}

const urlOf = { flv: 'http_flv', wsflv: 'ws_flv', hls: 'hls', webrtc: 'webrtc' }
export const addressFor = (addresses, engine) => addresses[urlOf[engine]] || ''

// The MSE type of a codec string the demuxer reports, and whether this browser decodes it.
function mseSupports(codec) {
  const MS = window.MediaSource || window.ManagedMediaSource
  return !!MS && MS.isTypeSupported(`video/mp4; codecs="${codec}"`)
}

export function codecName(codec) {
  const c = String(codec || '').toLowerCase()
  if (c.startsWith('hvc1') || c.startsWith('hev1')) return 'H.265'
  if (c.startsWith('avc1') || c.startsWith('avc3')) return 'H.264'
  if (c.startsWith('av01')) return 'AV1'
  return codec || ''
}

export const unsupportedText = (codec) => `浏览器不支持 ${codecName(codec) || '该视频编码'} 解码，请换用其他浏览器或播放方式`

// Starts playing url with engine into video; onError(text) reports what went wrong in words.
// opts: {surface: an element the software player may draw its canvas in, muted}. Returns a handle
// with destroy(), setMuted(m), and for the software player soft, canvas and progress().
export async function startPlayer(video, engine, url, onError, opts = {}) {
  // A codec verdict stays: the engine's later, vaguer errors come from the same cause.
  let final = false
  const report = (text, isFinal = false) => {
    if (final) return
    final = isFinal
    onError(text)
  }
  const start = { flv: startFlv, wsflv: startFlv, hls: startHls, webrtc: startWhep }[engine]
  if (!start) throw new Error('未知的播放方式')
  const handle = await start(video, url, report, opts)
  if (handle.soft) return handle
  const own = handle.setMuted
  // Sound without a picture: the video track is missing or was not decodable. A camera whose
  // first key frame comes late plays sound first; its picture, once there, takes the verdict back.
  let noVideo = false
  const check = () => {
    if (!noVideo && video.currentTime > 3 && !video.videoWidth) {
      noVideo = true
      report(noVideoText, true)
    } else if (noVideo && video.videoWidth) {
      noVideo = false
      final = false
      onError('')
    }
  }
  video.addEventListener('timeupdate', check)
  return {
    // An FLV stream whose G.711 sound starts after its picture moves to the software player.
    get soft() { return !!handle.soft },
    get canvas() { return handle.canvas },
    progress: () => (handle.progress ? handle.progress() : null),
    setMuted(m) {
      video.muted = m
      if (own) own.call(handle, m)
    },
    destroy() {
      video.removeEventListener('timeupdate', check)
      handle.destroy()
    },
  }
}

// The texts that say the browser cannot decode the stream: trying again changes nothing. (A stream
// without a picture may be one whose camera has not sent it yet: that one is tried again.)
export const codecVerdict = (text) => !!text && text.startsWith('浏览器不支持')
const noVideoText = '该流中没有可播放的视频（可能是浏览器或该播放方式不支持的编码，如 H.265），请换用其他播放方式'

// FLV: the stream's first tags say its codecs. What MSE plays goes to mpegts.js on the stream the
// tags were read from, with G.711 sound (which mpegts.js does not read) played beside it through
// WebAudio; H.265 that MSE cannot decode, and G.711 without a picture, go to the software player.
async function startFlv(video, url, onError, opts) {
  const { probeFlv } = await import('./soft/probe.js')
  const got = await probeFlv(url)
  const way = await chooseFlvWay(got)
  if (way.soft && opts.surface) return startSoftFrom(got, way, onError, opts)
  if (way.soft && way.video) {
    got.src.close()
    throw new Error(unsupportedText('hvc1'))
  }
  const { startSideAudio } = await import('./soft/side-audio.js')
  const side = startSideAudio(video)
  const audio = !!got.audio && !G711_FORMATS.has(got.audio.format)
  let h
  try {
    h = await startMpegts(video, got.src, onError, audio, (tag, base) => side.tag(tag, base))
  } catch (e) {
    side.close()
    throw e
  }
  return {
    setMuted: () => side.follow(),
    destroy() {
      try {
        h.destroy()
      } finally {
        side.close()
      }
    },
  }
}

const G711_FORMATS = new Set([7, 8])

async function startSoftFrom(got, way, onError, opts) {
  const { startSoft } = await import('./soft/player.js')
  const hevcWorker = way.video && way.video.way === 'worker' ? (await import('./soft/hevc.js')).startHevcWorker : null
  const verdict = unsupportedText(way.video && way.video.codec === 'hevc' ? 'hvc1' : 'avc1')
  return startSoft(opts.surface, got.src, way, onError, { muted: opts.muted !== false, hevcWorker, verdict })
}

// The software player's way for what the probe saw ({soft: true, video: {codec, way}, audio}),
// or {soft: false} for mpegts.js.
async function chooseFlvWay(got) {
  const v = got.video
  const hevc = !!v && v.codec === 'hevc' && !mseSupports('hvc1.1.6.L93.B0')
  const g711Only = !v && !!got.audio && G711_FORMATS.has(got.audio.format)
  if (!hevc && !g711Only) return { soft: false }
  const { softVideoWay } = await import('./soft/player.js')
  const vway = v ? await softVideoWay(v.codec, firstVideoConfig(got.src.peek())) : ''
  return { soft: true, video: v ? { codec: v.codec, way: vway } : null, audio: got.audio }
}

function firstVideoConfig(tags) {
  for (const t of tags) {
    if (t.type !== 9 || t.body.length < 6) continue
    const b0 = t.body[0]
    if (b0 & 0x80 ? (b0 & 0x0f) === 0 : t.body[1] === 0) return t.body.subarray(5)
  }
  return null
}

// mpegts.js on the opened stream src. audio: whether it has sound that mpegts.js reads; G.711
// tags go to onG711(tag, base) instead (base: the stream time of the video's time 0).
async function startMpegts(video, src, onError, audio, onG711) {
  const mpegts = (await import('mpegts.js')).default
  if (!mpegts.getFeatureList().mseLivePlayback) {
    src.close()
    throw new Error('浏览器不支持 MSE，无法播放 FLV')
  }
  const { feedLoader } = await import('./soft/mse-feed.js')
  const p = mpegts.createPlayer({ type: 'flv', isLive: true, url: src.url }, {
    enableStashBuffer: false, liveBufferLatencyChasing: true, lazyLoad: false,
    customLoader: feedLoader(mpegts, src, audio, onG711),
  })
  p.on(mpegts.Events.MEDIA_INFO, (info) => {
    const codec = info && info.videoCodec
    // A header without video is no verdict: a camera's picture can start after its sound. The
    // clock check of startPlayer says so when no picture comes.
    if (codec && !mseSupports(codec)) onError(unsupportedText(codec), true)
  })
  p.on(mpegts.Events.ERROR, (type, detail) => onError(`播放出错：${type} ${detail}`))
  p.attachMediaElement(video)
  p.load()
  const r = p.play()
  if (r && r.catch) r.catch(() => {})
  return {
    destroy() {
      try {
        p.pause()
        p.unload()
        p.detachMediaElement()
      } finally {
        p.destroy()
      }
    },
  }
}

async function startHls(video, url, onError) {
  if (!hasMSE() && nativeHls(video)) {
    video.src = url
    video.play().catch(() => {})
    return { destroy() { video.removeAttribute('src'); video.load() } }
  }
  const Hls = (await import('hls.js')).default
  if (!Hls.isSupported()) throw new Error('浏览器不支持 HLS 播放')
  const hls = new Hls({ lowLatencyMode: false, backBufferLength: 30 })
  hls.on(Hls.Events.MANIFEST_PARSED, (_e, data) => {
    const codecs = (data.levels || []).map((l) => l.videoCodec).filter(Boolean)
    if (codecs.length && !codecs.some(mseSupports)) onError(unsupportedText(codecs[0]))
  })
  hls.on(Hls.Events.ERROR, (_e, d) => {
    const why = String(d.reason || (d.error && d.error.message) || '')
    if (d.details === 'bufferAddCodecError' || d.details === 'bufferIncompatibleCodecsError') {
      onError(unsupportedText(d.mimeType || ''), true)
    } else if (/hevc/i.test(why)) {
      // hls.js reads no H.265 from MPEG-TS, whatever the browser could decode.
      onError(mseSupports('hvc1.1.6.L93.B0') ? 'HLS 播放方式不支持 H.265，请换用其他播放方式' : unsupportedText('hvc1'), true)
    } else if (d.fatal) {
      onError(`播放出错：${d.type} ${d.details}`)
    }
  })
  hls.loadSource(url)
  hls.attachMedia(video)
  video.play().catch(() => {})
  return { destroy() { hls.destroy() } }
}

async function startWhep(video, url, onError) {
  const pc = new RTCPeerConnection()
  pc.addTransceiver('video', { direction: 'recvonly' })
  pc.addTransceiver('audio', { direction: 'recvonly' })
  const stream = new MediaStream()
  pc.ontrack = (e) => {
    stream.addTrack(e.track)
    video.srcObject = stream
    video.play().catch(() => {})
  }
  pc.onconnectionstatechange = () => {
    if (pc.connectionState === 'failed') onError('WebRTC 连接失败')
  }
  const offer = await pc.createOffer()
  await pc.setLocalDescription(offer)
  // The server answers one offer without trickle: wait for our candidates first.
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve()
    const t = setTimeout(resolve, 2000)
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') {
        clearTimeout(t)
        resolve()
      }
    })
  })
  let res
  try {
    res = await fetch(whepUrl(url), { method: 'POST', headers: { 'Content-Type': 'application/sdp' }, body: pc.localDescription.sdp })
  } catch {
    pc.close()
    throw new Error('无法连接 WebRTC 服务')
  }
  const answer = await res.text()
  if (!res.ok) {
    pc.close()
    throw new Error(`WebRTC 服务拒绝播放（${res.status}）`)
  }
  try {
    await pc.setRemoteDescription({ type: 'answer', sdp: answer })
  } catch {
    pc.close()
    throw new Error('浏览器无法解码该流（没有共同支持的编码）')
  }
  const video0 = pc.getTransceivers().find((t) => t.receiver.track && t.receiver.track.kind === 'video')
  if (video0 && video0.currentDirection === 'inactive') onError(unsupportedText(''))
  return {
    destroy() {
      pc.close()
      video.srcObject = null
    },
  }
}

// A PNG of what the video (or the software player's canvas) shows now.
export function snapshot(video, name) {
  let href
  if (video instanceof HTMLCanvasElement) {
    if (!Number(video.dataset.frames)) return false
    href = video.toDataURL('image/png')
  } else {
    if (!video || !video.videoWidth) return false
    const c = document.createElement('canvas')
    c.width = video.videoWidth
    c.height = video.videoHeight
    c.getContext('2d').drawImage(video, 0, 0)
    href = c.toDataURL('image/png')
  }
  const a = document.createElement('a')
  a.href = href
  a.download = `${name || 'snapshot'}_${Date.now()}.png`
  document.body.appendChild(a)
  a.click()
  a.remove()
  return true
}
