// The receive side of RTP: a container reorders the packets of one track and hands them to a
// codec unpacker, which turns them into AvPackets (H.264/H.265 units 4-byte length prefixed,
// raw AAC access units, raw G.711/Opus frames). Times handed on are milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet_list.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtprtcp {

using OnAvPacket = std::function<void(base::AvPacket)>;

extern const Error ErrRtpUnpacker;  // "vaz.rtprtcp: fxxk"

class IRtpUnpackerProtocol {
 public:
  virtual ~IRtpUnpackerProtocol() = default;
  virtual void CalcPositionIfNeeded(RtpPacket& pkt) = 0;
  // Removes what it used from the front; (handed on, sequence number of the last packet used).
  virtual std::pair<bool, uint16_t> TryUnpackOne(RtpPacketList& list) = 0;
  virtual void WithLog(vorniklog::Logger log) = 0;
  // The container gave up on lost packets right after the last one used.
  virtual void OnLoss() {}
};

// How long a gap in the sequence is waited for at most besides the list filling up: a 50
// packet/s G.711 track would otherwise stall for seconds behind one lost packet.
inline constexpr std::chrono::milliseconds kRtpGapMaxWait{300};

class IRtpUnpacker {
 public:
  virtual ~IRtpUnpacker() = default;
  // Feed with the arrival time of now.
  virtual void Feed(RtpPacket pkt) = 0;
  virtual void FeedAt(RtpPacket pkt, RtpPacketList::ArrivalTime arrival) = 0;
  // When packets wait behind a gap: the time at which the gap is given up. The receiver's
  // timer calls CheckGap then, in case no packet comes to do it.
  virtual std::optional<RtpPacketList::ArrivalTime> GapDeadline() const = 0;
  virtual void CheckGap(RtpPacketList::ArrivalTime now) = 0;
  virtual void WithLog(vorniklog::Logger log) = 0;
};

class RtpUnpackContainer : public IRtpUnpacker {
 public:
  RtpUnpackContainer(std::unique_ptr<IRtpUnpackerProtocol> protocol, int maxSize);
  void Feed(RtpPacket pkt) override;
  void FeedAt(RtpPacket pkt, RtpPacketList::ArrivalTime arrival) override;
  std::optional<RtpPacketList::ArrivalTime> GapDeadline() const override;
  void CheckGap(RtpPacketList::ArrivalTime now) override;
  void WithLog(vorniklog::Logger log) override { log_ = std::move(log); }
  const RtpPacketList& List() const { return list_; }

 private:
  bool tryUnpackOneSequential();
  bool tryUnpackOne();
  bool frontFollows() const;
  // Takes the front as the next packet, so that what follows it is handed on.
  void skipGap();

  std::unique_ptr<IRtpUnpackerProtocol> unpackerProtocol_;
  RtpPacketList list_;
  vorniklog::Logger log_;
};

// Milliseconds of an RTP timestamp on a clock of clockRate ticks per second (clockRate > 0).
inline int64_t RtpTimestampToMs(uint32_t ts, int clockRate) {
  return static_cast<int64_t>(uint64_t{ts} * 1000 / static_cast<uint64_t>(clockRate));
}

// A track's 32-bit RTP timestamps as one continuous count of ticks: each step is taken as the
// signed 32-bit difference to the previous one, so the count runs on through a wrap (and back
// over reordered pictures). The first timestamp counts as itself.
class RtpTimestampUnwrapper {
 public:
  int64_t Unwrap(uint32_t ts);
  // Milliseconds of the unwrapped count (rounded down).
  int64_t UnwrapMs(uint32_t ts, int clockRate);

 private:
  bool started_ = false;
  uint32_t last_ = 0;
  int64_t ext_ = 0;
};

class RtpUnpackerBase : public IRtpUnpackerProtocol {
 public:
  RtpUnpackerBase(base::AvPacketPt payloadType, int clockRate, OnAvPacket onAvPacket)
      : payloadType_(payloadType), clockRate_(clockRate), onAvPacket_(std::move(onAvPacket)) {}
  void WithLog(vorniklog::Logger log) override { log_ = std::move(log); }

 protected:
  void emit(base::SharedBytes payload, int64_t timestampMs);
  int64_t toMs(uint32_t ts) { return unwrapper_.UnwrapMs(ts, clockRate_); }
  // A frame leaves the list once a packet of a later frame has arrived.
  static bool frameComplete(const RtpPacketList& list);

  base::AvPacketPt payloadType_;
  int clockRate_;
  OnAvPacket onAvPacket_;
  vorniklog::Logger log_ = Log();
  RtpTimestampUnwrapper unwrapper_;
};

class RtpUnpackerRaw : public RtpUnpackerBase {
 public:
  using RtpUnpackerBase::RtpUnpackerBase;
  void CalcPositionIfNeeded(RtpPacket&) override {}
  std::pair<bool, uint16_t> TryUnpackOne(RtpPacketList& list) override;
};

class RtpUnpackerAvcHevc : public RtpUnpackerBase {
 public:
  using RtpUnpackerBase::RtpUnpackerBase;
  void CalcPositionIfNeeded(RtpPacket& pkt) override;
  // Hands on one access unit per RTP timestamp: every NAL unit of one picture (slices,
  // parameter sets, SEI) in one AvPacket, so that the next stage sees one picture, not one
  // slice, per packet.
  std::pair<bool, uint16_t> TryUnpackOne(RtpPacketList& list) override;
  // A picture with lost parts would be decoded wrong, and so would every picture that refers
  // to it: the picture under way and those after it are dropped up to the next key frame.
  void OnLoss() override;

 private:
  std::pair<bool, uint16_t> unpackUnit(RtpPacketList& list);
  std::pair<bool, uint16_t> unpackAggregate(RtpPacketList& list);
  std::pair<bool, uint16_t> unpackFu(RtpPacketList& list);
  // Adds length-prefixed units of the picture at RTP time ts.
  void addUnits(std::span<const uint8_t> units, uint32_t ts, bool mark);
  void flushAu();

  bool auKey() const;

  std::vector<uint8_t> au_;
  uint32_t auTs_ = 0;
  uint16_t auSeq_ = 0;  // the last packet used
  bool auMark_ = false;  // that packet's marker: the picture is whole
  bool waitKey_ = false;      // after a loss, until a key frame
  uint64_t dropped_ = 0;      // pictures dropped since that loss
};

struct au {
  uint32_t size = 0;
  uint32_t pos = 0;
};
// RFC 3640 AAC-hbr AU headers (13-bit size, 3-bit index). Units that run past the body are
// left out.
std::vector<au> parseAu(std::span<const uint8_t> b, vorniklog::Logger& log);

class RtpUnpackerAac : public RtpUnpackerBase {
 public:
  using RtpUnpackerBase::RtpUnpackerBase;
  void CalcPositionIfNeeded(RtpPacket&) override {}
  std::pair<bool, uint16_t> TryUnpackOne(RtpPacketList& list) override;

 private:
  std::pair<bool, uint16_t> unpackFragmented(RtpPacketList& list, const au& first);
};

// One container per track. An unsupported payload type, or a clock rate of 0 or less for a
// codec that needs one, is an error for that track.
std::expected<std::unique_ptr<IRtpUnpacker>, Error> DefaultRtpUnpackerFactory(base::AvPacketPt payloadType,
                                                                              int clockRate, int maxSize,
                                                                              OnAvPacket onAvPacket,
                                                                              vorniklog::Logger log = Log());

}  // namespace rtprtcp
