// G.711 A-law and µ-law to float samples, one table each (ITU-T G.711).

function alaw(a) {
  a ^= 0x55
  let t = (a & 0x0f) << 4
  const seg = (a & 0x70) >> 4
  if (seg === 0) t += 8
  else t = (t + 0x108) << (seg - 1)
  return a & 0x80 ? t : -t
}

function ulaw(u) {
  u = ~u & 0xff
  const t = (((u & 0x0f) << 3) + 0x84) << ((u & 0x70) >> 4)
  return u & 0x80 ? 0x84 - t : t - 0x84
}

const table = (f) => Float32Array.from({ length: 256 }, (_, i) => f(i) / 32768)
const ALAW = table(alaw)
const ULAW = table(ulaw)

// Sound format 7 is A-law, 8 µ-law.
export function decodeG711(bytes, format) {
  const t = format === 7 ? ALAW : ULAW
  const out = new Float32Array(bytes.length)
  for (let i = 0; i < bytes.length; i++) out[i] = t[bytes[i]]
  return out
}

export const G711_RATE = 8000
