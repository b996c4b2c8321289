// RTP packets of one track ordered by sequence number (16-bit, with wrap), with the last
// sequence number handed on and the size at which waiting for a missing packet ends. Each
// packet keeps its arrival time, so that a receiver can also bound the wait for a gap in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace rtprtcp {

class RtpPacketList {
 public:
  using ArrivalTime = std::chrono::system_clock::time_point;

  // Ordered insert from the tail; a packet whose number is already listed is dropped.
  void Insert(RtpPacket pkt, ArrivalTime arrival = {});
  // Appends right after Last without comparing.
  void InsertOrder(RtpPacket pkt);
  // The earliest arrival among the listed packets: how long the oldest one has waited. Only
  // on a list that holds packets.
  ArrivalTime OldestArrival() const;
  // Last goes back to the front sentinel; the packets stay.
  void SetLastEmpty() { last_ = -1; }
  int ListBodySize() const;
  // Both need a list that holds packets.
  RtpPacket PopFirst();
  const RtpPacket& PeekFirst() const { return items_.front(); }
  RtpPacket& PeekFirst() { return items_.front(); }
  const RtpPacket& At(size_t i) const { return items_[i]; }
  RtpPacket& At(size_t i) { return items_[i]; }
  // Removes the first n packets.
  void PopFront(size_t n);

  void InitMaxSize(int n) { maxSize_ = n; }
  int MaxSize() const { return maxSize_; }
  bool Full() const { return Len() >= maxSize_; }
  int Len() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  // The packet at Last; only when Last is not the sentinel.
  bool HasLast() const { return last_ >= 0; }
  const RtpPacket& LastPacket() const { return items_[static_cast<size_t>(last_)]; }

  bool IsFirstSequential() const;
  void SetDoneSeq(uint16_t seq) {
    doneSeq_ = seq;
    doneSeqFlag_ = true;
  }
  bool HasDoneSeq() const { return doneSeqFlag_; }
  uint16_t DoneSeq() const { return doneSeq_; }
  void Reset();
  // Not after the done sequence number (equal or before it).
  bool IsStale(uint16_t seq) const;
  std::string DebugString() const;

 private:
  void dropArrivals(size_t n);

  std::deque<RtpPacket> items_;
  std::deque<ArrivalTime> arrivals_;  // beside items_, one for one
  mutable std::optional<ArrivalTime> oldest_;  // none: to be worked out again
  long last_ = -1;  // index of Last; -1 is the sentinel
  bool doneSeqFlag_ = false;
  uint16_t doneSeq_ = 0;
  int maxSize_ = 0;
};

}  // namespace rtprtcp
