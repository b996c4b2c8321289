// H.264/H.265 access units as FLV carries them (length-prefixed NAL units, parameter sets in the
// decoder configuration record) turned into Annex-B, and the codec strings WebCodecs asks for.

const START = new Uint8Array([0, 0, 0, 1])

// `count` units of a configuration record, each a 16-bit length and its bytes, from `at`:
// the units and where they end.
function readUnits(rec, at, count, units, codec) {
  for (let j = 0; j < count; j++) {
    if (at + 2 > rec.length) throw new Error(`${codec} 解码配置损坏`)
    const len = (rec[at] << 8) | rec[at + 1]
    at += 2
    if (at + len > rec.length) throw new Error(`${codec} 解码配置损坏`)
    units.push(rec.subarray(at, at + len))
    at += len
  }
  return at
}

// HEVCDecoderConfigurationRecord: the NAL length size and the VPS/SPS/PPS units it holds.
export function parseHvcc(rec) {
  if (rec.length < 23) throw new Error('H.265 解码配置损坏')
  const units = []
  let at = 23
  for (let n = rec[22], i = 0; i < n; i++) {
    if (at + 3 > rec.length) throw new Error('H.265 解码配置损坏')
    at = readUnits(rec, at + 3, (rec[at + 1] << 8) | rec[at + 2], units, 'H.265')
  }
  return { lengthSize: (rec[21] & 3) + 1, units, codec: hevcCodecString(rec) }
}

// AVCDecoderConfigurationRecord: the NAL length size, SPS and PPS.
export function parseAvcc(rec) {
  if (rec.length < 7) throw new Error('H.264 解码配置损坏')
  const units = []
  let at = readUnits(rec, 6, rec[5] & 0x1f, units, 'H.264')
  if (at < rec.length) at = readUnits(rec, at + 1, rec[at], units, 'H.264')
  const hex = (v) => v.toString(16).padStart(2, '0')
  return { lengthSize: (rec[4] & 3) + 1, units, codec: `avc1.${hex(rec[1])}${hex(rec[2])}${hex(rec[3])}` }
}

// "hvc1.<profile>.<compatibility, bits reversed>.<tier><level>.<constraints>" (ISO/IEC 14496-15 E.3).
function hevcCodecString(rec) {
  const space = ['', 'A', 'B', 'C'][rec[1] >> 6]
  const tier = rec[1] & 0x20 ? 'H' : 'L'
  const profile = rec[1] & 0x1f
  let compat = ((rec[2] << 24) | (rec[3] << 16) | (rec[4] << 8) | rec[5]) >>> 0
  let rev = 0
  for (let i = 0; i < 32; i++) {
    rev = ((rev << 1) | (compat & 1)) >>> 0
    compat >>>= 1
  }
  const cons = Array.from(rec.subarray(6, 12))
  while (cons.length > 1 && cons[cons.length - 1] === 0) cons.pop()
  return `hvc1.${space}${profile}.${rev.toString(16)}.${tier}${rec[12]}.${cons.map((c) => c.toString(16)).join('.')}`
}

// The NAL units of a length-prefixed access unit; a length past the end drops the rest.
export function splitNals(data, lengthSize) {
  const out = []
  let at = 0
  while (at + lengthSize <= data.length) {
    let len = 0
    for (let i = 0; i < lengthSize; i++) len = len * 256 + data[at + i]
    at += lengthSize
    if (len === 0 || at + len > data.length) break
    out.push(data.subarray(at, at + len))
    at += len
  }
  return out
}

const hevcType = (nal) => (nal[0] >> 1) & 0x3f

// One Annex-B access unit; before a key frame that carries no VPS of its own, the parameter sets
// of the configuration record.
export function hevcAnnexB(data, cfg, key) {
  const nals = splitNals(data, cfg.lengthSize)
  const parts = key && !nals.some((n) => hevcType(n) === 32) ? [...cfg.units, ...nals] : nals
  let size = 0
  for (const p of parts) size += 4 + p.length
  const out = new Uint8Array(size)
  let at = 0
  for (const p of parts) {
    out.set(START, at)
    out.set(p, at + 4)
    at += 4 + p.length
  }
  return out
}
