// MPEG-2 transport stream reader: learns the elementary streams from the first PMT and hands
// out every PES of them with its stream type and 90 kHz time stamps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Only declared here: the parsing core stays free of the error library (the fuzz build compiles
// it alone); Run lives in ts_demuxer_run.cc.
namespace vornikerrors {
class Error;
}

namespace mpegts {

struct PMTStream {
  uint8_t StreamType = 0;
  uint16_t ElementaryPID = 0;
};

// The most bytes one PES may gather before it is dropped (a PES without a length ends only at
// the next unit start, which a broken stream may never send).
inline constexpr size_t kMaxPesSize = 8u << 20;

// Reads the next bytes of the stream into buf; returns how many were read (0 only at the end,
// together with an error such as vornikerrors::ErrEOF).
using ByteReader = std::function<size_t(std::span<uint8_t> buf, vornikerrors::Error& err)>;

class Demuxer {
 public:
  using FrameFn = std::function<void(uint8_t streamType, int64_t pts, int64_t dts, std::span<const uint8_t> data)>;

  Demuxer() = default;
  explicit Demuxer(ByteReader r) : reader_(std::move(r)) {}

  // Reads until the reader fails and returns its error (end of input included); pending PES
  // that are complete by then are delivered first.
  vornikerrors::Error Run();

  // The push form of the same reader: any split of the stream gives the same frames.
  void Feed(std::span<const uint8_t> data);
  // Delivers the PES still being gathered (end of input).
  void Flush();

  // Receives each PES payload (valid only during the call).
  FrameFn OnFrame;

  bool FoundPmt() const { return findPMT_; }
  const std::vector<PMTStream>& Streams() const { return streams_; }

 private:
  struct Section {
    std::vector<uint8_t> buf;
    bool started = false;
    uint8_t cc = 0xFF;
  };
  struct Pes {
    std::vector<uint8_t> buf;
    bool started = false;
    uint8_t cc = 0xFF;
  };

  void packet(const uint8_t* p);
  void psiPayload(uint16_t pid, bool pusi, std::span<const uint8_t> payload);
  void section(uint16_t pid, std::span<const uint8_t> sec);
  void pesPayload(uint16_t pid, bool pusi, std::span<const uint8_t> payload);
  void finishPes(uint16_t pid, Pes& pes);
  Pes* pesFor(uint16_t pid);

  ByteReader reader_;
  std::vector<uint8_t> pend_;  // bytes not yet taken as packets (less than two packets' worth)
  bool inSync_ = false;
  uint16_t pmtPid_ = 0xFFFF;
  Section pat_;
  Section pmtSec_;
  bool findPMT_ = false;
  std::vector<PMTStream> streams_;
  std::vector<std::pair<uint16_t, Pes>> pes_;  // one per distinct PID of the PMT
};

// An AAC PES (ADTS) may carry several frames: fn receives each whole frame, header included,
// with its own time (frame i at pts + i * 1024 samples, 90 kHz). Whatever follows the last
// whole frame (a cut frame, no sync word) is dropped.
using AdtsFrameFn = std::function<void(std::span<const uint8_t> frame, int64_t pts, int64_t dts)>;
void SplitAdtsFrames(std::span<const uint8_t> pes, int64_t pts, int64_t dts, const AdtsFrameFn& fn);

// A demuxer over the reader (the connection, buffered); set OnFrame, then call Run.
inline Demuxer NewDemuxer(ByteReader r) { return Demuxer(std::move(r)); }

}  // namespace mpegts
