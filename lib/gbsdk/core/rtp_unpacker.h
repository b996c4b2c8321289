// The record download's media path without sockets: RTP packets put back in sequence order
// (RTPUnpacker), their payloads written to the file with the media time they reached
// (DownloadSink), and the helpers that name the file and summarise a month of records.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/gbsdk/pkg/gosip/ipc.h"

namespace core {

struct RtpPacket {
  uint16_t Seq = 0;
  uint32_t Timestamp = 0, Ssrc = 0;
  uint8_t PayloadType = 0;
  bool Marker = false;
  std::vector<uint8_t> raw;
  size_t payloadAt = 0, payloadLen = 0;
  std::span<const uint8_t> Payload() const { return {raw.data() + payloadAt, payloadLen}; }
};

// RFC 3550: version 2, CSRCs, header extension and padding stepped over.
std::expected<RtpPacket, std::string> ParseRtpPacket(std::span<const uint8_t> b);

inline const std::string ErrStalePacket = "过期数据";

class RTPUnpacker {
 public:
  using Handler = std::function<void(const RtpPacket&)>;
  explicit RTPUnpacker(Handler h, size_t capacity = 1024) : handler_(std::move(h)), capacity_(capacity) {}

  // Hands on every packet that is next in sequence; a gap waits until the list is full, then
  // the packets before the next pack start are given up.
  std::expected<void, std::string> Input(std::span<const uint8_t> bytes);
  // The end of the media: whatever still waits behind a gap goes out, in order.
  void Flush();
  void Close();
  uint64_t Fed() const { return fed_; }
  size_t Queued() const { return list_.size(); }

 private:
  void handOn(RtpPacket p);
  Handler handler_;
  size_t capacity_;
  std::deque<RtpPacket> list_;  // ascending by distance ahead of last_ (empty until one went out)
  uint16_t last_ = 0;
  bool handed_ = false;
  uint64_t fed_ = 0;
};

// The packet handler of a download: payloads go to the file (buffered), the media time is the
// packet's RTP time since the first packet on the 90 kHz clock. The first write failure is kept
// and nothing is written after it.
class DownloadSink {
 public:
  using Writer = std::function<std::expected<void, std::string>(std::string_view)>;
  explicit DownloadSink(Writer w, size_t bufferBytes = 256 * 1024) : write_(std::move(w)), limit_(bufferBytes) {}

  void Packet(const RtpPacket& p);
  // Writes what is buffered; the write error (also an earlier one).
  std::expected<void, std::string> Flush();

  int64_t DoneSeconds() const { return static_cast<int64_t>(ticks_ / 90000); }
  int64_t PrevSeconds() const { return static_cast<int64_t>(prevTicks_ / 90000); }
  uint32_t MediaTicks() const { return ticks_; }
  const std::string& WriteError() const { return err_; }
  uint64_t Bytes() const { return bytes_; }

 private:
  Writer write_;
  size_t limit_;
  std::string buf_;
  std::string err_;
  bool based_ = false;
  uint32_t base_ = 0, ticks_ = 0, prevTicks_ = 0;
  uint64_t bytes_ = 0;
};

// "<channel>_<start>_<end>.mp4", the times as YYYYMMDDhhmmss in local time; an error for a
// channel id that is not a device id (it must not shape a path).
std::expected<std::string, std::string> RecordFileName(const std::string& channel, gosip::Time start, gosip::Time end);

// A month text "YYYYMM" as year and month; false for anything else.
bool ParseMonth(const std::string& text, int& year, int& month);
// One character per day of the month: "1" when a record covers part of that day, else "0".
// Record times are the device's local "YYYY-MM-DDThh:mm:ss"; unreadable ones are passed over.
std::string MonthDays(int year, int month, const std::vector<gosip::Record>& records);

}  // namespace core
