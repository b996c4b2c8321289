// G.711 (A-law, mu-law) to FLAC: every input buffer becomes one FLAC frame with a single
// VERBATIM subframe of 16-bit linear PCM, so that fMP4 players can take G.711 sources.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace pcm {

inline constexpr uint8_t kCodecIdG711A = 7;  // FLV sound format
inline constexpr uint8_t kCodecIdG711U = 8;

// A frame holds at most this many samples: the block-size field has 16 bits and the
// frame buffer of 2n + 30 bytes must fit the count the format was built around.
inline constexpr size_t kMaxFlacFrameSamples = 32752;

int16_t AlawToLinear(uint8_t b);
int16_t UlawToLinear(uint8_t b);

class Flac {
 public:
  Flac(uint32_t clockRate, uint8_t codecId) : clockRate_(clockRate), codecId_(codecId) {}

  // The 42-byte stream header: "fLaC" (or four zero bytes, the dfLa version and flags) and
  // one STREAMINFO block flagged as the last one.
  std::array<uint8_t, 42> GetHeader(bool withMarker) const;

  // One FLAC frame for the G.711 bytes (one sample each). Empty when the rate has no FLAC
  // code, the codec is not G.711, or the input is empty or longer than kMaxFlacFrameSamples.
  std::vector<uint8_t> Encoder(std::span<const uint8_t> g711);

  uint32_t ClockRate() const { return clockRate_; }
  uint8_t CodecId() const { return codecId_; }
  uint64_t SampleNumber() const { return sampleNumber_; }

 private:
  uint32_t clockRate_;
  uint8_t codecId_;
  // 64 bits: the coded-number form reaches 36 bits, so a long-running track never wraps.
  uint64_t sampleNumber_ = 0;
};

// FLAC's coded number (the UTF-8 scheme extended to 36 bits); returns the byte count (1..7).
size_t PutFlacCodedNumber(uint8_t* out, uint64_t v);

}  // namespace pcm
