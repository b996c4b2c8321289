#include "vidadedav/pkg/rtprtcp/rtp_packet_list.h"

#include <algorithm>

#include <fmt/format.h>

namespace rtprtcp {

void RtpPacketList::Insert(RtpPacket pkt, ArrivalTime arrival) {
  const uint16_t seq = pkt.Header.Seq;
  long i = last_;
  while (i >= 0 && SeqAfter(items_[static_cast<size_t>(i)].Header.Seq, seq)) --i;
  if (i >= 0 && items_[static_cast<size_t>(i)].Header.Seq == seq) return;
  if (items_.empty()) oldest_ = arrival;
  else if (oldest_) oldest_ = std::min(*oldest_, arrival);
  items_.insert(items_.begin() + (i + 1), std::move(pkt));
  arrivals_.insert(arrivals_.begin() + (i + 1), arrival);
  last_ = static_cast<long>(items_.size()) - 1;
}

void RtpPacketList::InsertOrder(RtpPacket pkt) {
  items_.insert(items_.begin() + (last_ + 1), std::move(pkt));
  arrivals_.insert(arrivals_.begin() + (last_ + 1), ArrivalTime{});
  oldest_.reset();
  ++last_;
}

RtpPacketList::ArrivalTime RtpPacketList::OldestArrival() const {
  if (!oldest_) oldest_ = arrivals_.empty() ? ArrivalTime{} : *std::min_element(arrivals_.begin(), arrivals_.end());
  return *oldest_;
}

void RtpPacketList::dropArrivals(size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (oldest_ && arrivals_.front() == *oldest_) oldest_.reset();
    arrivals_.pop_front();
  }
}

int RtpPacketList::ListBodySize() const {
  size_t n = 0;
  for (const auto& p : items_) n += p.BodySpan().size();
  return static_cast<int>(n);
}

RtpPacket RtpPacketList::PopFirst() {
  RtpPacket p = std::move(items_.front());
  items_.pop_front();
  dropArrivals(1);
  if (last_ >= 0) --last_;
  return p;
}

void RtpPacketList::PopFront(size_t n) {
  n = std::min(n, items_.size());
  dropArrivals(n);
  items_.erase(items_.begin(), items_.begin() + static_cast<long>(n));
  last_ = last_ >= static_cast<long>(n) ? last_ - static_cast<long>(n) : -1;
}

bool RtpPacketList::IsFirstSequential() const {
  if (items_.empty()) return false;
  if (!doneSeqFlag_) return true;
  return SeqNext(items_.front().Header.Seq, doneSeq_);
}

void RtpPacketList::Reset() {
  doneSeqFlag_ = false;
  doneSeq_ = 0;
  items_.clear();
  arrivals_.clear();
  oldest_.reset();
  last_ = -1;
}

bool RtpPacketList::IsStale(uint16_t seq) const {
  if (!doneSeqFlag_) return false;
  return !SeqAfter(seq, doneSeq_);
}

std::string RtpPacketList::DebugString() const {
  std::string s = fmt::format("size={}, doneSeq={} [", items_.size(), doneSeq_);
  for (const auto& p : items_) s += fmt::format("{} ", p.Header.Seq);
  s += "]";
  return s;
}

}  // namespace rtprtcp
