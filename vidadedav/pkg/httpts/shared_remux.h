// The TS form of one stream, made once for all of its HTTP-TS players: one remuxer, its PAT and
// PMT, and the packets since the latest start point (a video key frame; an audio run while the
// stream shows no video). Every block is shared and immutable. The continuity counters run on
// in one sequence per PID and each player takes a gapless run of that sequence from a start
// point on, PAT and PMT first, so its decoder meets every PID's counter first at that PID's
// first packet and never sees a jump.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"
#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace httpts {

class SharedRemux final : private remux::IRtmp2MpegtsRemuxerObserver {
 public:
  // A run from the latest start point that grows past this (a stream without key frames) is
  // dropped: players that come meanwhile wait for the next start point.
  static constexpr size_t kMaxCachedBytes = 32u << 20;

  explicit SharedRemux(const vorniklog::Logger& log);
  SharedRemux(const SharedRemux&) = delete;
  SharedRemux& operator=(const SharedRemux&) = delete;

  // Remuxes one message; Out then holds what it produced, in order.
  void Feed(const base::RtmpMsg& msg);
  const std::vector<connection::Block>& Out() const { return out_; }
  // Out for a player that started with run number `run`: one that started at the latest start
  // point does not take the late sound of the pictures before it (see Start).
  const std::vector<connection::Block>& OutFor(uint64_t run) const { return run == runId_ ? outFresh_ : out_; }
  // The number of the run from the latest start point (what Start gives now).
  uint64_t Run() const { return runId_; }
  // Whether a player can start now (PAT and PMT made, a start point cached).
  bool CanStart() const { return patpmt_ && !run_.empty(); }
  // What a player that starts now takes: PAT and PMT, then the run from the latest start point
  // (the last Feed's blocks included): the key frame, the sound of its time that came just
  // before it, and what followed it but the late sound older than the key frame. Then OutFor
  // after each Feed.
  std::vector<connection::Block> Start() const;

 private:
  void OnPatPmt(std::vector<uint8_t> b) override;
  void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) override;

  struct runBlock {
    connection::Block b;
    bool audio;
    uint64_t pts;  // 90 kHz
    bool late;     // sound older than the start point, before any sound of its time
  };

  std::unique_ptr<remux::Rtmp2MpegtsRemuxer> remuxer_;
  std::optional<connection::Block> patpmt_;
  std::vector<runBlock> run_;  // from the latest start point on
  uint64_t startDts_ = 0;      // of the key frame the run starts with
  uint64_t runId_ = 0;
  bool soundOfRun_ = false;    // sound of the run's own time came
  size_t runBytes_ = 0;
  bool sawVideo_ = false;
  std::vector<connection::Block> out_;
  std::vector<connection::Block> outFresh_;  // out_ without late sound
};

}  // namespace httpts
