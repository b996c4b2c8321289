// Program-stream demuxer: turns an MPEG program stream (and the MPEG-1 system stream) fed in
// arbitrary pieces into elementary-stream frames: one NAL unit per call for H.264 and H.265,
// one PES payload per call for AAC and G.711.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/mpegps/ps_packet.h"

namespace vorniklog {
class Logger;
}

namespace mpegps {

using PsStreamType = int;
inline constexpr PsStreamType PsStreamAac = 0x0F;
inline constexpr PsStreamType PsStreamH264 = 0x1B;
inline constexpr PsStreamType PsStreamH265 = 0x24;
inline constexpr PsStreamType PsStreamG711A = 0x90;
inline constexpr PsStreamType PsStreamG711U = 0x91;
inline constexpr PsStreamType PsStreamUnknown = 0xFF;

// The most bytes held for one stream's unfinished NAL unit or access unit, and for the
// payloads gathered while a stream's codec is still being recognised. Beyond that the unit is
// dropped: a stream that never shows a start code cannot grow memory without bound.
inline constexpr size_t kMaxStreamBuffer = 8u << 20;
inline constexpr size_t kMaxVerifyBuffer = 2u << 20;

class PsDemuxer {
 public:
  // frame: one NAL unit with its start code (video) or one PES payload (audio); pts and dts in
  // milliseconds, rising on past the wrap of the 33-bit stream times. The bytes are the
  // receiver's to keep.
  using FrameFn = std::function<void(base::SharedBytes frame, PsStreamType cid, uint64_t pts, uint64_t dts)>;
  using PacketFn = std::function<void(const Display& record, Status err)>;

  PsDemuxer();
  ~PsDemuxer();
  PsDemuxer(const PsDemuxer&) = delete;
  PsDemuxer& operator=(const PsDemuxer&) = delete;

  // Parses the next piece; whatever cannot be parsed yet is kept for the next call. Returns
  // nullptr, &needmoreError (a tail was kept) or the error of a malformed element (that element
  // was skipped and parsing went on after its start code).
  Status Input(std::span<const uint8_t> piece);
  // Delivers what every stream still holds.
  void Flush();
  // The data breaks off after the last piece (lost packets): a video PES packet left
  // unfinished is taken as far as it goes, the video units still open end there, anything
  // else unfinished is dropped, and the next piece is parsed afresh from its first start code.
  void Cut();
  // Keeps the logger (the demuxer itself writes no lines); defined apart from the parsing core
  // so that the fuzz build needs no logging library.
  PsDemuxer& WithLog(const vorniklog::Logger& log);

  FrameFn OnFrame;
  PacketFn OnPacket;

  // Bytes kept from the last call (for tests and bounds checks).
  size_t CachedBytes() const { return cache_.size(); }

 private:
  struct Mark;
  struct psStream;

  Status route(const PesPacket& pes);
  uint64_t unwrap(uint64_t t33) const;
  void handToStream(psStream& t, std::span<const uint8_t> payload, bool has, uint64_t pts, uint64_t dts);
  void feedVideo(psStream& t, std::span<const uint8_t> payload, bool has, uint64_t pts, uint64_t dts);
  void splitUnits(psStream& t);
  void deliverUnit(psStream& t, std::span<const uint8_t> unit, uint64_t offset);
  void flushHeld(psStream& t);
  void endOpenUnit(psStream& t);
  void deliverAudio(psStream& t, std::span<const uint8_t> payload, bool has, uint64_t pts, uint64_t dts);
  void updateStreams(const ProgramStreamMap& psm);
  psStream& makeStream(uint8_t sid, PsStreamType cid);
  void guessMpeg1(psStream& t, std::span<const uint8_t> payload);
  void keep(std::span<const uint8_t> data, size_t from, bool dataIsCache);

  std::array<std::unique_ptr<psStream>, 256> streamMap_;
  PsPacket pkg_;
  bool mpeg1_ = false;
  std::vector<uint8_t> cache_;
  struct Verify {
    std::vector<uint8_t> buf;
    uint64_t pts = 0, dts = 0;
    bool has = false;
  };
  // Video stream ids 0xE0..0xEF without a map: payloads gathered until the codec is recognised.
  std::array<Verify, 16> verify_;
  bool firstAudioDemuxPes_ = true;
  // The last decode time of any stream, unwrapped (90 kHz); the reference for the next ones.
  bool haveTime_ = false;
  uint64_t lastTime_ = 0;
  std::shared_ptr<vorniklog::Logger> log_;  // none: the package's default logger
};

// Recognises the video kind of an Annex-B buffer: 1 H.264, 2 H.265, 3 H.266, 4 MPEG-4 visual
// object sequence, 0 unknown.
int mpegH26xVerify(std::span<const uint8_t> buf);
// True when the payload is exactly one ADTS frame.
bool IsSingleAdtsFrame(std::span<const uint8_t> payload);

}  // namespace mpegps
