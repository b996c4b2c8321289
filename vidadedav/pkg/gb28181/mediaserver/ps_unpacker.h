// Turns the RTP packets of one GB28181 stream (MPEG program stream over RTP) into
// elementary-stream packets: reorders over UDP, gathers one program-stream unit at a time for
// the demuxer, gathers the NAL units of one picture into one AvPacket and keeps the latest IDR
// picture of the stream in the snapshot cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/pkg/queue/cir_queue.h"
#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/log_limit.h"
#include "vidadedav/pkg/mpegps/ps_demuxer.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet_list.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"
#include "vidadedav/utils/mock/clock.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace mediaserver {

using vornikerrors::Error;

extern const Error ErrGb28181;  // "morvo.gb28181: fxxk": a stale packet

using OnAvPacketFunc = std::function<void(base::AvPacket)>;
// (2-byte big-endian length of the raw packet, the raw packet)
using RelayFunc = std::function<void(std::span<const uint8_t>, std::span<const uint8_t>)>;

inline constexpr int kPsReorderMaxSize = 1024;
// How long a gap in the sequence is waited for at most (besides the list filling up): a
// reordered packet comes within a few milliseconds, a lost one never.
inline constexpr std::chrono::milliseconds kPsGapMaxWait{300};
// Unparsable packets: this many lines at once, then one line per interval.
inline constexpr int kPsBadPacketLogBurst = 5;
inline constexpr std::chrono::seconds kPsBadPacketLogEvery{10};
// The most packets gathered for one program-stream unit, and the most bytes gathered for one
// picture: a stream that never starts a new unit or picture cannot grow memory without bound.
inline constexpr int kPsUnitMaxPackets = 1024;
inline constexpr size_t kPsPictureMaxBytes = 16u << 20;

class PsUnpacker {
 public:
  explicit PsUnpacker(std::string streamName);
  PsUnpacker(const PsUnpacker&) = delete;
  PsUnpacker& operator=(const PsUnpacker&) = delete;

  void SetNetwork(std::string network);
  PsUnpacker& WithLog(vorniklog::Logger log);
  PsUnpacker& WithOnAvPacket(OnAvPacketFunc onAvPacket);
  PsUnpacker& WithWaitKeyFrame(bool wait);
  // Snapshots go to the process-wide cache unless another sink is given.
  using SnapshotSink = std::function<void(const std::string& streamName, base::SharedBytes snapshot)>;
  PsUnpacker& WithSnapshotSink(SnapshotSink sink);
  // The clock that times the wait for a missing packet and the log limit (default: the real one).
  PsUnpacker& WithClock(mock::Clock& clock);
  // Replay pacing: video frames are delayed so their PTS advances no faster than the clock.
  void SetTest();
  bool IsTest() const { return isTest_; }

  Error FeedRtpPacket(std::span<const uint8_t> b, const RelayFunc& relay);
  // UDP: when packets wait behind a gap, the time at which the gap is given up.
  std::optional<mock::Time> GapDeadline() const;
  // UDP: gives up a gap that has been waited for long enough and passes on what follows it
  // (the session's timer calls it when no packet comes to do so).
  void CheckGap(const RelayFunc& relay);
  Error FeedRtpBody(const rtprtcp::RtpPacket& pkt);
  void OnFrame(base::SharedBytes frame, mpegps::PsStreamType cid, uint64_t pts, uint64_t dts);
  void Dispose();

  // Statistics, safe from another task.
  uint32_t Count() const { return count_.load(); }
  std::vector<int> LossWindow() const;
  struct Times {
    std::chrono::system_clock::time_point firstKeyFrameServerTime, currentKeyFrameServerTime, currentServerTime;
    uint32_t firstRTPTime = 0;
  };
  Times GetTimes() const;

  const rtprtcp::RtpPacketList& List() const { return list_; }
  int64_t GapsSkipped() const { return gapsSkipped_; }
  size_t OrderListLen() const { return static_cast<size_t>(orderList_.Len()); }

 private:
  void deliver(const RelayFunc& relay, mock::Time now);
  void skipGap();
  std::vector<uint8_t> takeGathered();
  void logBadPacket(std::span<const uint8_t> b, const Error& err);
  void passOn(rtprtcp::RtpPacket pkt, const RelayFunc& relay);
  void relayOn(const rtprtcp::RtpPacket& pkt, const RelayFunc& relay);
  // The loss window, the count and the times of a packet taken in order.
  void countTaken(const rtprtcp::RtpPacket& pkt);
  // onePacket: the payload is one unit behind a start code (else several, each behind its own).
  void avPacket(base::AvPacketPt pt, base::SharedBytes payload, int64_t pts, int64_t dts, bool onePacket = true);
  bool waitKeyFrame(base::AvPacketPt pt, const base::SharedBytes& frame, uint64_t pts, uint64_t dts);
  void onVideo(base::AvPacketPt pt, base::SharedBytes frame, uint64_t pts);
  void emitPicture(base::AvPacketPt pt);
  void snapshot(base::AvPacketPt pt);
  void pace(uint64_t pts);

  std::string streamName_;
  rtprtcp::RtpPacketList list_;
  std::string network_;
  rtprtcp::RtpPacketList orderList_;
  mpegps::PsDemuxer demuxer_;
  base::SharedBytes sps_, pps_, vps_;
  bool isWaitKeyFrame_ = false;
  // The RTP clock (90 kHz) of the last packet taken, run on past the 32-bit wrap.
  rtprtcp::RtpTimestampUnwrapper rtpClock_;
  int64_t rtpPts_ = 0;
  int64_t psPtsZeroTimes_ = 0;
  uint64_t prePts_ = 0;
  OnAvPacketFunc onAvPacket_;
  std::vector<uint8_t> videoBuf_;
  int64_t feedPacketCount_ = 0, feedBodyCount_ = 0, onAvPacketCount_ = 0;
  vorniklog::Logger log_;
  SnapshotSink snapshotSink_;
  mock::Clock* clock_;
  // After a gap the packets up to the next unit start still go to the demuxer, which finds
  // the next element start inside them.
  bool afterGap_ = false;
  int64_t gapsSkipped_ = 0;
  base::LogLimit badPacketLog_;  // unparsable packets

  mutable std::mutex statMu_;  // the loss window and the times
  queue::CirQueue<int> pack_{100};
  Times times_;
  std::atomic<uint32_t> count_{0};

  bool isTest_ = false;
  bool testStarted_ = false;
  std::chrono::steady_clock::time_point startRealTime_;
  uint64_t startPTS_ = 0;
};

std::unique_ptr<PsUnpacker> NewPsUnpacker(std::string streamName);

}  // namespace mediaserver
