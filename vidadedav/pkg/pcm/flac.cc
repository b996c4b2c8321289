/*
 * Wraps G.711 audio in FLAC frames without compressing it: each byte is expanded to a 16-bit
 * sample and stored verbatim. GetHeader supplies the stream header for the same clock rate, and
 * Encoder makes one frame per call. Encoder numbers frames by sampleNumber_, so calls on one
 * object must follow the order of the audio.
 */
#include "vidadedav/pkg/pcm/flac.h"

#include "vidadedav/utils/crc16/crc16.h"
#include "vidadedav/utils/crc8/crc8.h"

namespace pcm {

// The XOR undoes the inverted even bits of A-law. 0xD5 becomes 0x80, a positive zero step, and
// yields 8; 0x55 yields -8.
int16_t AlawToLinear(uint8_t b) {
  int x = b ^ 0x55;
  int t = (x & 0x0F) << 4;
  int s = (x >> 4) & 7;
  if (s == 0) {
    t += 8;
  } else if (s == 1) {
    t += 0x108;
  } else {
    t = (t + 0x108) << (s - 1);
  }
  return static_cast<int16_t>((x & 0x80) ? t : -t);
}

int16_t UlawToLinear(uint8_t b) {
  int u = static_cast<uint8_t>(~b);
  int t = (((u & 0x0F) << 3) + 132) << ((u >> 4) & 7);
  // Keeps the two zero codes apart: 0xFF decodes to 0 and 0x7F to -1.
  if (u & 0x80) return static_cast<int16_t>(t == 132 ? -1 : 132 - t);
  return static_cast<int16_t>(t - 132);
}

namespace {

int rateCode(uint32_t rate) {
  switch (rate) {
    case 8000: return 4;
    case 16000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    case 96000: return 11;
    default: return -1;
  }
}

// Sample tables: one lookup per input byte.
struct LinearTables {
  std::array<int16_t, 256> alaw, ulaw;
  LinearTables() {
    for (int i = 0; i < 256; ++i) {
      alaw[i] = AlawToLinear(static_cast<uint8_t>(i));
      ulaw[i] = UlawToLinear(static_cast<uint8_t>(i));
    }
  }
};
const LinearTables& tables() {
  // Built once, on the first call.
  static const LinearTables t;
  return t;
}

}  // namespace

// UTF-8 style coding extended to 36 bits; larger values wrap. For 0x80, n is 2 and the bytes are
// C2 80.
size_t PutFlacCodedNumber(uint8_t* out, uint64_t v) {
  v &= (uint64_t{1} << 36) - 1;
  if (v < 0x80) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  // n bytes carry 5n + 1 bits for n = 2..6 and 36 bits for 7.
  size_t n = 2;
  while (n < 7 && v >= (uint64_t{1} << (5 * n + 1))) ++n;
  for (size_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<uint8_t>(0x80 | (v & 0x3F));
    v >>= 6;
  }
  out[0] = n == 7 ? 0xFE : static_cast<uint8_t>((0xFF00 >> n) | v);
  return n;
}

std::array<uint8_t, 42> Flac::GetHeader(bool withMarker) const {
  std::array<uint8_t, 42> h{};
  // Without the marker its four bytes stay zero and the offsets do not change.
  if (withMarker) {
    h[0] = 'f', h[1] = 'L', h[2] = 'a', h[3] = 'C';
  }
  h[4] = 0x80;
  h[7] = 0x22;
  h[8] = 0x80, h[10] = 0x80;  // min and max block size 32768
  // The 20-bit rate spans three bytes: 8000 gives 01 F4 00. The zero bits after it and 0xF0
  // declare mono at 16 bits.
  h[18] = static_cast<uint8_t>(clockRate_ >> 12);
  h[19] = static_cast<uint8_t>(clockRate_ >> 4);
  h[20] = static_cast<uint8_t>(clockRate_ << 4);
  h[21] = 0xF0;
  return h;
}

std::vector<uint8_t> Flac::Encoder(std::span<const uint8_t> g711) {
  int rc = rateCode(clockRate_);
  // Rejected input returns before sampleNumber_ moves.
  if (rc < 0 || g711.empty() || g711.size() > kMaxFlacFrameSamples) return {};
  const std::array<int16_t, 256>* lut = nullptr;
  if (codecId_ == kCodecIdG711A) {
    lut = &tables().alaw;
  } else if (codecId_ == kCodecIdG711U) {
    lut = &tables().ulaw;
  } else {
    return {};
  }
  const size_t n = g711.size();
  // At most 17 bytes surround the samples, so 30 is ample.
  std::vector<uint8_t> out(2 * n + 30);
  uint8_t* p = out.data();
  size_t i = 0;
  p[i++] = 0xFF;
  // Selects variable block size, which makes the coded number a sample position.
  p[i++] = 0xF9;
  p[i++] = static_cast<uint8_t>(0x70 + rc);
  p[i++] = 0x08;
  i += PutFlacCodedNumber(p + i, sampleNumber_);
  p[i++] = static_cast<uint8_t>((n - 1) >> 8);
  p[i++] = static_cast<uint8_t>(n - 1);
  // Covers every header byte before it, so it must be computed last.
  p[i] = crc8::Checksum(std::span<const uint8_t>(p, i), crc8::Crc8Table());
  ++i;
  sampleNumber_ += n;
  // Marks a verbatim subframe.
  p[i++] = 0x02;
  for (uint8_t b : g711) {
    uint16_t s = static_cast<uint16_t>((*lut)[b]);
    p[i++] = static_cast<uint8_t>(s >> 8);
    p[i++] = static_cast<uint8_t>(s);
  }
  uint16_t crc = crc16::Checksum(std::span<const uint8_t>(p, i), crc16::BuypassTable());
  p[i++] = static_cast<uint8_t>(crc >> 8);
  p[i++] = static_cast<uint8_t>(crc);
  out.resize(i);
  return out;
}

}  // namespace pcm
