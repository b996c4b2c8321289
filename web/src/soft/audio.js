// The software player's sound and its clock. The clock says which media time (ms) is due now:
// the wall clock until sound plays, then the audio context's own, so that pictures follow the
// sound. The audio context is made on the first unmute (a click), as browsers want.

// How far ahead sound may be queued, and how close a block must fall to the end of the last one
// to be played straight after it.
const MAX_AHEAD_S = 5
const JOIN_S = 0.05

export class MediaClock {
  constructor() {
    this.base = null // media time at `at`
    this.at = 0
    this.source = () => performance.now()
  }
  now() {
    return this.base === null ? null : this.base + (this.source() - this.at)
  }
  set(pts) {
    this.base = pts
    this.at = this.source()
  }
  use(source) {
    const t = this.now()
    this.source = source
    if (t !== null) this.set(t)
  }
}

export class AudioOut {
  constructor(clock) {
    this.clock = clock
    this.ctx = null
    this.gain = null
    this.analyser = null
    this.muted = true
    this.next = 0
    this.probe = null
    this.queued = new Set() // blocks scheduled and not yet played out
  }

  setMuted(muted) {
    this.muted = muted
    if (!muted && !this.ctx) this.open()
    if (this.ctx) {
      if (!muted && this.ctx.state === 'suspended') this.ctx.resume().catch(() => {})
      this.gain.gain.value = muted ? 0 : 1
    }
  }

  open() {
    const AC = window.AudioContext || window.webkitAudioContext
    if (!AC) return
    const ctx = new AC({ latencyHint: 'interactive' })
    this.ctx = ctx
    this.gain = ctx.createGain()
    this.analyser = ctx.createAnalyser()
    this.analyser.fftSize = 512
    this.gain.connect(this.analyser)
    this.analyser.connect(ctx.destination)
    this.probe = new Float32Array(this.analyser.fftSize)
    const follow = () => {
      if (this.ctx !== ctx) return
      this.clock.use(ctx.state === 'running' ? () => ctx.currentTime * 1000 : () => performance.now())
      this.next = 0
    }
    ctx.onstatechange = follow
    follow()
  }

  // Plays samples (one Float32Array per channel at `rate`) that start at media time pts.
  play(channels, rate, pts) {
    const ctx = this.ctx
    if (!ctx || ctx.state !== 'running') return
    const now = this.clock.now()
    if (now === null) return
    let when = ctx.currentTime + (pts - now) / 1000
    if (this.next && Math.abs(when - this.next) < JOIN_S) when = this.next
    else if (this.next && when < this.next) this.flush() // the clock jumped on: what is queued is late
    if (when < ctx.currentTime + 0.005 || when > ctx.currentTime + MAX_AHEAD_S) return // late, or far ahead
    const n = channels[0].length
    const buf = ctx.createBuffer(channels.length, n, rate)
    channels.forEach((c, i) => buf.copyToChannel(c, i))
    const node = ctx.createBufferSource()
    node.buffer = buf
    node.connect(this.gain)
    node.onended = () => this.queued.delete(node)
    this.queued.add(node)
    node.start(when)
    this.next = when + n / rate
  }

  flush() {
    for (const node of this.queued) node.stop()
    this.queued.clear()
    this.next = 0
  }

  // The loudest sample that reaches the speakers now (0 while muted).
  peak() {
    if (!this.analyser) return 0
    this.analyser.getFloatTimeDomainData(this.probe)
    let m = 0
    for (const s of this.probe) m = Math.max(m, Math.abs(s))
    return m
  }

  close() {
    const ctx = this.ctx
    this.ctx = null
    if (ctx) ctx.close().catch(() => {})
  }
}
