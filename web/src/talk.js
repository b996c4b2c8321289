import { broadcastRoomUrl, prepareTalk, socketUrl } from './api.js'

// The microphone as G.711 A-law RTP (8 kHz, 20 ms a packet), the payload a GB28181 device's talk
// connection takes; over TCP each packet carries its RFC 4571 length. The server relays each
// socket message unchanged, so one message is one packet.

const RATE = 8000
const SAMPLES = 160 // 20 ms

// A worklet that hands the main thread every block of the first input channel.
const WORKLET = `registerProcessor('tap', class extends AudioWorkletProcessor {
  process(inputs) { const c = inputs[0] && inputs[0][0]; if (c) this.port.postMessage(c.slice(0)); return true }
})`

function alaw(sample) {
  let pcm = Math.max(-32768, Math.min(32767, Math.round(sample * 32767)))
  const sign = pcm >= 0 ? 0x80 : 0
  if (pcm < 0) pcm = -pcm - 1
  let exp = 7
  for (let mask = 0x4000; (pcm & mask) === 0 && exp > 0; mask >>= 1) exp--
  const mant = (pcm >> (exp === 0 ? 4 : exp + 3)) & 0x0f
  return ((sign | (exp << 4) | mant) ^ 0x55) & 0xff
}

export function rtpPacket(payload, seq, ts, ssrc, tcp) {
  const head = tcp ? 2 : 0
  const p = new Uint8Array(head + 12 + payload.length)
  const v = new DataView(p.buffer)
  if (tcp) v.setUint16(0, 12 + payload.length)
  p[head] = 0x80
  p[head + 1] = 8 // PCMA
  v.setUint16(head + 2, seq & 0xffff)
  v.setUint32(head + 4, ts >>> 0)
  v.setUint32(head + 8, ssrc >>> 0)
  p.set(payload, head + 12)
  return p
}

// Why the browser gives no microphone, in words for the operator; null when it may.
export function microphoneRefusal(e) {
  if (!window.isSecureContext || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia)
    return '浏览器禁止在非安全连接下使用麦克风：请通过 HTTPS 或 localhost 访问本页面'
  if (!e) return null
  if (e.name === 'NotAllowedError' || e.name === 'SecurityError') return '浏览器拒绝了麦克风权限：请在地址栏的站点设置中允许使用麦克风'
  if (e.name === 'NotFoundError' || e.name === 'OverconstrainedError') return '未找到可用的麦克风'
  if (e.name === 'NotReadableError') return '麦克风被其他程序占用'
  return '无法打开麦克风：' + (e.message || e.name)
}

// Opens the microphone and calls send(packet) with each RTP packet until stop().
export async function openMicrophone(send, { tcp = false } = {}) {
  let framed = tcp
  const refused = microphoneRefusal(null)
  if (refused) throw new Error(refused)
  let stream
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } })
  } catch (e) {
    throw new Error(microphoneRefusal(e))
  }
  const ctx = new AudioContext()
  const url = URL.createObjectURL(new Blob([WORKLET], { type: 'application/javascript' }))
  try {
    await ctx.audioWorklet.addModule(url)
  } finally {
    URL.revokeObjectURL(url)
  }
  const source = ctx.createMediaStreamSource(stream)
  const tap = new AudioWorkletNode(ctx, 'tap')
  const mute = ctx.createGain()
  mute.gain.value = 0
  source.connect(tap).connect(mute).connect(ctx.destination)
  const step = ctx.sampleRate / RATE
  const frame = new Uint8Array(SAMPLES)
  let filled = 0
  let at = 0 // position of the next 8 kHz sample in the input, counted from the block's start
  let seq = Math.floor(Math.random() * 65536)
  let ts = Math.floor(Math.random() * 2 ** 31)
  const ssrc = Math.floor(Math.random() * 2 ** 32)
  tap.port.onmessage = ({ data }) => {
    // Each output sample is the mean of the input samples it covers (a plain low-pass).
    for (; at + step <= data.length; at += step) {
      let sum = 0
      let n = 0
      for (let i = Math.max(0, Math.floor(at)); i < Math.floor(at + step); i++, n++) sum += data[i]
      frame[filled++] = alaw(n ? sum / n : 0)
      if (filled === SAMPLES) {
        send(rtpPacket(frame, seq++, ts, ssrc, framed))
        ts += SAMPLES
        filled = 0
      }
    }
    at -= data.length
  }
  return {
    setTcp(v) {
      framed = v
    },
    stop() {
      tap.port.onmessage = null
      for (const t of stream.getTracks()) t.stop()
      ctx.close().catch(() => {})
    },
  }
}

// Holds a talk to one channel: the microphone, then the server's talk socket; the audio flows
// once the socket's first message came. onEnd(text) reports an end the operator did not ask for.
export async function startTalk(channelId, onEnd) {
  let ws = null
  let live = false
  const mic = await openMicrophone((p) => live && ws.readyState === 1 && ws.send(p), { tcp: false })
  let out
  try {
    out = await prepareTalk(channelId)
  } catch (e) {
    mic.stop()
    throw e
  }
  const tcp = String(out.transport || '').toLowerCase() === 'tcp'
  mic.setTcp(tcp)
  let stopped = false
  ws = new WebSocket(socketUrl(out.talk_url, '/channels/'))
  ws.binaryType = 'arraybuffer'
  ws.onmessage = () => { live = true }
  ws.onclose = () => {
    mic.stop()
    if (!stopped) onEnd(live ? '对讲已结束' : '设备未接通对讲')
  }
  return {
    transport: tcp ? 'tcp' : 'udp',
    stop() {
      stopped = true
      mic.stop()
      ws.close()
    },
  }
}

// A live broadcast to several devices: the room's socket names each device's address (CLIENT),
// says when the devices are there (SEND) or why not (ERROR). onState({ clients, sending, error }).
export async function startBroadcast(deviceIds, onState) {
  let ws = null
  const state = { clients: [], sending: false, error: '' }
  const mic = await openMicrophone((p) => state.sending && ws.readyState === 1 && ws.send(p))
  let stopped = false
  ws = new WebSocket(broadcastRoomUrl(deviceIds))
  ws.binaryType = 'arraybuffer'
  ws.onmessage = ({ data }) => {
    let m = {}
    try {
      m = JSON.parse(data)
    } catch {
      return
    }
    if (m.type === 'CLIENT') state.clients = [...state.clients, m.msg]
    else if (m.type === 'SEND') state.sending = true
    else if (m.type === 'ERROR') state.error = m.msg || '广播失败'
    onState({ ...state })
  }
  ws.onclose = () => {
    mic.stop()
    state.sending = false
    if (!stopped && !state.error) state.error = '广播已结束'
    onState({ ...state, ended: true })
  }
  return {
    stop() {
      stopped = true
      mic.stop()
      ws.close()
    },
  }
}
