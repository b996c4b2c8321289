// The forms in which RTP packets leave for players, made once per packet and shared by every
// player, and the gathered send of a player's queued datagrams.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/utils/connection/connection.h"

namespace rtsp {

// The packet as an interleaved frame on channel, or its bytes alone when channel < 0 (the
// writer of an RTSP-over-WebSocket player frames each one). The fan-out hands every player
// the same packet in turn on one thread: the first player of each form makes it, the others
// share it.
connection::Block SharedRtpForm(const base::SharedBytes& raw, int channel);

// The packets of one picture (a run of one track's packets that its players are handed
// together) as interleaved frames on one channel, back to back in one buffer that every
// player holding the same run shares: a player's writer gets the whole picture as one item.
// The first player to meet a packet appends it; the first view handed out seals the buffer
// (nothing is appended after), and a player that goes on past a sealed end continues in the
// run that begins there. Only the stream's fan-out touches a form before it is sealed.
class PictureForm : public std::enable_shared_from_this<PictureForm> {
 public:
  // The run on channel that begins with raw (made by another player of the stream on this
  // thread), or a new one that raw begins.
  static std::shared_ptr<PictureForm> Begin(const base::SharedBytes& raw, int channel);

  size_t Count() const { return raws_.size(); }
  bool Sealed() const { return sealed_; }
  // Whether the run's packet i is raw (the same bytes, not equal ones).
  bool Is(size_t i, const base::SharedBytes& raw) const {
    return i < raws_.size() && raws_[i].data() == raw.data() && raws_[i].size() == raw.size();
  }
  // Only while not sealed.
  void Append(const base::SharedBytes& raw);
  // The frames of the first n packets (1 <= n <= Count()); seals the run.
  connection::Block Prefix(size_t n);

 private:
  struct Key {};

 public:
  PictureForm(Key, int channel) : channel_(channel) {}

 private:
  int channel_;
  bool sealed_ = false;
  std::vector<base::SharedBytes> raws_;  // held, so that no other packet can take their address
  std::vector<uint32_t> ends_;           // where each packet's frame ends in bytes_
  std::vector<uint8_t> bytes_;
};

// A datagram item: one RTP packet, or a picture's packets as interleaved frames (a run's
// view); an RTP packet never begins with the interleaved magic.
bool IsFramedRun(std::span<const uint8_t> b);
// Calls f with each packet of a framed run.
template <class F>
void ForEachFramed(std::span<const uint8_t> b, F&& f) {
  while (b.size() >= 4) {
    const size_t n = (size_t{b[2]} << 8) | b[3];
    if (b.size() < 4 + n) return;
    f(b.subspan(4, n));
    b = b.subspan(4 + n);
  }
}

// Sends each span as one datagram to `to`, many per system call; a datagram the kernel refuses
// is dropped (UDP keeps no state). Answers the bytes sent.
size_t SendDatagrams(int fd, const sockaddr* to, socklen_t toLen, std::span<const std::span<const uint8_t>> dgrams);

}  // namespace rtsp
