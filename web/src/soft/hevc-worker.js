// The H.265 decoder worker: libde265 built to WebAssembly (web/decoder/), fed one Annex-B access
// unit at a time, answering with I420 pictures in output order.
//
// in:  {type:'open', codec:'hevc'} | {type:'au', data:ArrayBuffer, pts, key} | {type:'flush'} | {type:'close'}
// out: {type:'ready'} | {type:'picture', width, height, y, u, v, strideY, strideUV, pts}
//      | {type:'flushed'} | {type:'closed'} | {type:'error', message, detail}
// A flush ends the stream: the pictures held for reordering come out, then 'flushed'; the next
// unit starts a new stream at a key frame.

// The build copies web/public/decoder/ beside the assets folder that holds this worker.
const DECODER_DIR = import.meta.env.DEV ? '/decoder/' : '../decoder/'
// A 8K intra picture stays well below this; anything larger is not an access unit.
const MAX_AU_BYTES = 32 << 20
// Failed NALs in one access unit after which the decoder starts over at the next key frame.
const MAX_ERRORS_PER_AU = 8
// libde265's codes that cost nothing visible: an SEI it cannot read, a picture hash mismatch.
const HARMLESS = new Set([5, 14])
const LOAD_FAILED = 'H.265 解码器加载失败'
const DECODE_FAILED = 'H.265 解码出错'

let loading = null // Promise of { create, wasm }: the glue and the compiled module, fetched once
let mod = null // the module instance; dropped after a trap or a close
let dec = 0 // the decoder in it
let wanted = false // opened and not closed
let keyed = false // a key frame came since the decoder was made
let input = 0 // a buffer in the module's memory for access units
let inputCap = 0
let queue = Promise.resolve()

function post(msg, transfer) {
  self.postMessage(msg, transfer || [])
}

function fail(message, detail) {
  post({ type: 'error', message, detail: String(detail || '') })
}

async function compile(url) {
  try {
    return await WebAssembly.compileStreaming(fetch(url, { credentials: 'same-origin' }))
  } catch {
    const r = await fetch(url, { credentials: 'same-origin' })
    if (!r.ok) throw new Error(`${url}: HTTP ${r.status}`)
    return WebAssembly.compile(await r.arrayBuffer())
  }
}

function load() {
  const base = new URL(DECODER_DIR, self.location.href)
  return Promise.all([
    import(/* @vite-ignore */ new URL('hevc-decoder.js', base).href),
    compile(new URL('hevc-decoder.wasm', base).href),
  ]).then(([glue, wasm]) => ({ create: glue.default, wasm }))
}

// A fresh instance of the compiled module: after a trap, its memory is not to be trusted.
async function instantiate() {
  if (!loading) loading = load()
  let parts
  try {
    parts = await loading
  } catch (e) {
    loading = null // the next open tries again
    throw e
  }
  return parts.create({
    instantiateWasm(imports, done) {
      WebAssembly.instantiate(parts.wasm, imports).then((inst) => done(inst, parts.wasm))
      return {}
    },
    print() {},
    printErr() {},
  })
}

function drop() {
  mod = null
  dec = 0
  input = 0
  inputCap = 0
}

async function openDecoder() {
  if (!mod) mod = await instantiate()
  dec = mod._hevc_open()
  if (!dec) {
    drop()
    throw new Error('hevc_open: out of memory')
  }
  keyed = false
}

// A new decoder in the same instance: after an end of stream, or when the old one is stuck.
function restart() {
  mod._hevc_close(dec)
  dec = mod._hevc_open()
  keyed = false
  if (!dec) throw new Error('hevc_open: out of memory')
}

function closeDecoder() {
  if (mod && dec) {
    try {
      mod._hevc_close(dec)
      if (input) mod._free(input)
    } catch {
      // a dead instance is dropped whole below
    }
  }
  drop()
}

function errorText(code) {
  try {
    return mod.UTF8ToString(mod._hevc_error_text(code))
  } catch {
    return `error ${code}`
  }
}

function sendPicture() {
  const w = mod._hevc_width(dec)
  const h = mod._hevc_height(dec)
  const cw = (w + 1) >> 1
  const ch = (h + 1) >> 1
  const p = mod._hevc_picture(dec)
  const heap = mod.HEAPU8
  const y = heap.slice(p, p + w * h).buffer
  const u = heap.slice(p + w * h, p + w * h + cw * ch).buffer
  const v = heap.slice(p + w * h + cw * ch, p + w * h + 2 * cw * ch).buffer
  post({ type: 'picture', width: w, height: h, y, u, v, strideY: w, strideUV: cw, pts: mod._hevc_pts(dec) }, [y, u, v])
}

// Takes every picture the decoder can give now; returns the first failure's text, if any.
function drain() {
  let errors = 0
  let first = ''
  for (;;) {
    const r = mod._hevc_next(dec)
    if (r === 1) {
      sendPicture()
      continue
    }
    if (r === 0) break
    if (HARMLESS.has(-r)) continue
    if (!first) first = errorText(-r)
    // A full picture buffer that nothing leaves, or NAL after NAL failing: start over.
    if (-r === 9 || ++errors >= MAX_ERRORS_PER_AU) {
      restart()
      break
    }
  }
  return first
}

function accessUnit(m) {
  const bytes = m.data instanceof ArrayBuffer ? new Uint8Array(m.data) : ArrayBuffer.isView(m.data) ? new Uint8Array(m.data.buffer, m.data.byteOffset, m.data.byteLength) : null
  if (!bytes || !bytes.length) return
  if (bytes.length > MAX_AU_BYTES) return fail(DECODE_FAILED, `access unit of ${bytes.length} bytes`)
  // Pictures before the first key frame would only show the references they lack.
  if (!keyed && !m.key) return
  keyed = true
  if (bytes.length > inputCap) {
    if (input) mod._free(input)
    input = mod._malloc(bytes.length)
    inputCap = input ? bytes.length : 0
    if (!input) throw new Error('malloc: out of memory')
  }
  mod.HEAPU8.set(bytes, input)
  const pts = Number.isFinite(m.pts) ? m.pts : 0
  const r = mod._hevc_push(dec, input, bytes.length, pts)
  const failed = r < 0 ? errorText(-r) : drain()
  if (failed) fail(DECODE_FAILED, failed)
}

async function handle(m) {
  if (!m || typeof m !== 'object') return
  switch (m.type) {
    case 'open':
      if (m.codec !== undefined && m.codec !== 'hevc') return fail(LOAD_FAILED, `codec ${m.codec}`)
      closeDecoder()
      wanted = true
      try {
        await openDecoder()
      } catch (e) {
        return fail(LOAD_FAILED, e && e.message ? e.message : e)
      }
      return post({ type: 'ready' })
    case 'au':
      if (!wanted) return
      // After a trap the instance is gone: the next unit starts a new one.
      if (!dec) await openDecoder()
      return accessUnit(m)
    case 'flush':
      if (dec) {
        mod._hevc_flush(dec)
        const failed = drain()
        restart()
        if (failed) fail(DECODE_FAILED, failed)
      }
      return post({ type: 'flushed' })
    case 'close':
      wanted = false
      closeDecoder()
      return post({ type: 'closed' })
  }
}

self.onmessage = (e) => {
  const m = e.data
  queue = queue
    .then(() => handle(m))
    .catch((err) => {
      // A trap inside the module (or a failed new instance): drop it, keep the worker.
      drop()
      fail(m && m.type === 'open' ? LOAD_FAILED : DECODE_FAILED, err && err.message ? err.message : err)
    })
}
