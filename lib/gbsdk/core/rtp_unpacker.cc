/*
 * Puts RTP packets back in sequence order and helps store and list recordings. Input parses a
 * datagram, sorts it into a waiting list and hands packets to the handler as long as their numbers
 * follow on; a gap holds the rest back until it is filled or the list reaches its capacity.
 * DownloadSink gathers payloads into blocks for its writer and stops collecting after the first
 * failed write. The free functions at the end build a record's file name and mark the days of a
 * month that have records.
 */
#include "lib/gbsdk/core/rtp_unpacker.h"

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "lib/pkg/logger/slog.h"

namespace core {

namespace {

bool StartsPack(const RtpPacket& p) {
  auto pl = p.Payload();
  return pl.size() > 4 && pl[0] == 0 && pl[1] == 0 && pl[2] == 1;
}

}  // namespace

std::expected<RtpPacket, std::string> ParseRtpPacket(std::span<const uint8_t> b) {
  if (b.size() < 12) return std::unexpected(std::string("rtp packet too short"));
  if ((b[0] >> 6) != 2) return std::unexpected(std::string("rtp version is not 2"));
  RtpPacket p;
  p.Marker = (b[1] & 0x80) != 0;
  p.PayloadType = b[1] & 0x7F;
  p.Seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
  p.Timestamp = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
  p.Ssrc = (uint32_t(b[8]) << 24) | (uint32_t(b[9]) << 16) | (uint32_t(b[10]) << 8) | b[11];
  // The low four bits count 4-byte CSRC entries: a first byte of 0x82 puts the payload at 12 + 8 =
  // 20 at the earliest.
  size_t at = 12 + 4 * size_t(b[0] & 0x0F);
  if (at > b.size()) return std::unexpected(std::string("rtp csrc list beyond the packet"));
  if (b[0] & 0x10) {
    if (at + 4 > b.size()) return std::unexpected(std::string("rtp extension beyond the packet"));
    // The extension length counts 32-bit words without its own 4-byte header, so a length of 2
    // skips 12 bytes.
    at += 4 + 4 * ((size_t(b[at + 2]) << 8) | b[at + 3]);
    if (at > b.size()) return std::unexpected(std::string("rtp extension beyond the packet"));
  }
  size_t end = b.size();
  if (b[0] & 0x20) {
    const size_t pad = b.back();
    // The last byte counts the padding including itself, so 0 is invalid. Padding may fill the
    // whole payload, which leaves it empty.
    if (pad == 0 || pad > end - at) return std::unexpected(std::string("rtp padding beyond the payload"));
    end -= pad;
  }
  p.raw.assign(b.begin(), b.end());
  p.payloadAt = at;
  p.payloadLen = end - at;
  return p;
}

void RTPUnpacker::handOn(RtpPacket p) {
  last_ = p.Seq;
  handed_ = true;
  if (handler_) handler_(p);
}

std::expected<void, std::string> RTPUnpacker::Input(std::span<const uint8_t> bytes) {
  ++fed_;
  auto p = ParseRtpPacket(bytes);
  if (!p) {
    slog::Error("PsUnpacker ParseRtpPacket failed.", "err", p.error());
    return std::unexpected(p.error());
  }
  // "after" is up to half the number space ahead of the last one handed on; waiting packets are
  // ordered by that distance, a total order even when they spread over the space
  auto ahead = [this](uint16_t seq) { return static_cast<uint16_t>(seq - last_); };
  // The 16-bit distance survives the wrap: with last_ at 65534, number 1 is 3 ahead, while 65530
  // is 65532 ahead and so stale. Before the first hand-on there is nothing to compare with, and
  // any number is accepted.
  if (handed_ && (ahead(p->Seq) == 0 || ahead(p->Seq) >= 0x8000)) return std::unexpected(ErrStalePacket);
  // from the back: packets mostly come in order
  auto it = list_.end();
  while (it != list_.begin() && ahead(p->Seq) < ahead(std::prev(it)->Seq)) --it;
  if (it != list_.begin() && std::prev(it)->Seq == p->Seq) return {};  // a copy of a waiting packet
  list_.insert(it, std::move(*p));
  while (!list_.empty()) {
    if (handed_ && list_.front().Seq != static_cast<uint16_t>(last_ + 1)) {
      if (list_.size() < capacity_) return {};  // the missing packet may still come
      // full: the missing ones are lost; give up packets until a gap or a pack start
      uint16_t dropped = list_.front().Seq;
      // With capacity 4, last_ 10 and 12, 13, 14, 16 waiting: 12 goes, 13 goes if it starts no
      // pack, and if 14 does, it is handed on next while 16 waits for 15.
      list_.pop_front();
      while (!list_.empty()) {
        if (list_.front().Seq != static_cast<uint16_t>(dropped + 1)) {
          slog::Debug("PsUnpacker exit drop !sequential.");
          break;
        }
        if (StartsPack(list_.front())) {
          slog::Debug("PsUnpacker exit drop start.");
          break;
        }
        dropped = list_.front().Seq;
        list_.pop_front();
        slog::Debug("PsUnpacker NOTICE drop.");
      }
      // Makes the front count as the next in order, so the loop hands it on and the lost numbers
      // before it become stale.
      if (!list_.empty()) last_ = static_cast<uint16_t>(list_.front().Seq - 1);
      continue;
    }
    auto next = std::move(list_.front());
    list_.pop_front();
    handOn(std::move(next));
  }
  return {};
}

// Hands on what waits in order, across gaps; missing packets that arrive afterwards are stale.
void RTPUnpacker::Flush() {
  while (!list_.empty()) {
    auto next = std::move(list_.front());
    list_.pop_front();
    handOn(std::move(next));
  }
}

// Drops waiting packets without handing them on, so Flush must come first if they matter. The next
// packet may then start at any number.
void RTPUnpacker::Close() {
  list_.clear();
  handed_ = false;
  last_ = 0;
}

void DownloadSink::Packet(const RtpPacket& p) {
  if (!based_) {
    based_ = true;
    base_ = p.Timestamp;
  }
  prevTicks_ = ticks_;
  // Time keeps advancing after a write error, although payloads are no longer collected.
  ticks_ = p.Timestamp - base_;
  if (!err_.empty()) return;
  auto pl = p.Payload();
  buf_.append(reinterpret_cast<const char*>(pl.data()), pl.size());
  // The result can be ignored because err_ keeps the failure for the next Flush.
  if (buf_.size() >= limit_) (void)Flush();
}

// Must also be called at the end, to write a remainder below limit_. A failed block is discarded,
// not retried, and an empty error text is replaced because an empty err_ means no failure.
std::expected<void, std::string> DownloadSink::Flush() {
  if (err_.empty() && !buf_.empty()) {
    if (auto w = write_(buf_); !w) err_ = w.error().empty() ? std::string("write failed") : w.error();
    else bytes_ += buf_.size();
    buf_.clear();
  }
  if (!err_.empty()) return std::unexpected(err_);
  return {};
}

std::expected<std::string, std::string> RecordFileName(const std::string& channel, gosip::Time start,
                                                       gosip::Time end) {
  bool ok = channel.size() >= 12 && channel.size() <= 64;
  // Letters and digits only, so the channel cannot bring a path separator into the file name.
  for (unsigned char c : channel) ok = ok && std::isalnum(c);
  if (!ok) return std::unexpected(std::string("通道编号不合法"));
  auto stamp = [](gosip::Time t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return std::string(buf);
  };
  return channel + "_" + stamp(start) + "_" + stamp(end) + ".mp4";
}

bool ParseMonth(const std::string& text, int& year, int& month) {
  if (text.size() != 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Six digits are certain here, so stoi cannot throw. The outputs are set even when the range
  // check fails: "202413" leaves month at 13 and returns false.
  year = std::stoi(text.substr(0, 4));
  month = std::stoi(text.substr(4, 2));
  return year >= 1 && month >= 1 && month <= 12;
}

std::string MonthDays(int year, int month, const std::vector<gosip::Record>& records) {
  using namespace std::chrono;
  const year_month ym{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month))};
  const sys_days first = ym / 1;
  const sys_days last = ym / std::chrono::last;
  // One character per day, index 0 being the first: February 2024 gives 29 zeros.
  std::string out(static_cast<size_t>((last - first).count() + 1), '0');
  auto day = [](const std::string& t, sys_days& d) {
    int y = 0, m = 0, dd = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d", &y, &m, &dd) != 3) return false;
    const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                             std::chrono::day(static_cast<unsigned>(dd))};
    if (!ymd.ok()) return false;
    d = ymd;
    return true;
  };
  for (const auto& r : records) {
    sys_days from, to;
    if (!day(r.StartTime, from) || !day(r.EndTime, to) || to < from) continue;
    // a record ending exactly at midnight does not cover the new day
    if (to > from && r.EndTime.size() >= 19 && r.EndTime.compare(11, 8, "00:00:00") == 0) to -= days(1);
    // Clips the record to the month: January 30 to February 2 marks only indexes 0 and 1 of
    // February.
    for (sys_days d = std::max(from, first); d <= std::min(to, last); d += days(1))
      out[static_cast<size_t>((d - first).count())] = '1';
  }
  return out;
}

}  // namespace core
