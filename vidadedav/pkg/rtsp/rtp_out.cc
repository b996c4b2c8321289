#include "vidadedav/pkg/rtsp/rtp_out.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "vidadedav/pkg/rtsp/message.h"

namespace rtsp {

namespace {

connection::Block MakeForm(const base::SharedBytes& raw, int channel) {
  if (channel < 0) return connection::Block::Of(raw);
  auto v = std::make_shared<std::vector<uint8_t>>();
  v->reserve(4 + raw.size());
  const uint8_t h[4] = {kInterleavedMagic, static_cast<uint8_t>(channel), static_cast<uint8_t>(raw.size() >> 8),
                        static_cast<uint8_t>(raw.size())};
  v->insert(v->end(), h, h + 4);
  v->insert(v->end(), raw.begin(), raw.end());
  return connection::Block(std::shared_ptr<const std::vector<uint8_t>>(std::move(v)));
}

// A few recent forms per thread. An entry holds its packet's bytes, so their address cannot
// be taken by another packet while the entry lives: the same address means the same packet.
struct FormCache {
  struct Entry {
    base::SharedBytes raw;
    int channel = 0;
    connection::Block form;
  };
  std::array<Entry, 8> entries;
  size_t next = 0;
};

}  // namespace

connection::Block SharedRtpForm(const base::SharedBytes& raw, int channel) {
  thread_local FormCache cache;
  if (raw.empty()) return {};
  for (const auto& e : cache.entries) {
    if (e.raw.data() == raw.data() && e.raw.size() == raw.size() && e.channel == channel) return e.form;
  }
  auto& e = cache.entries[cache.next++ % cache.entries.size()];
  e.raw = raw;
  e.channel = channel;
  e.form = MakeForm(raw, channel);
  return e.form;
}

size_t SendDatagrams(int fd, const sockaddr* to, socklen_t toLen, std::span<const logic::SubItem> items) {
  constexpr size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  size_t sent = 0;
  while (!items.empty()) {
    const size_t n = std::min(items.size(), kBatch);
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<uint8_t*>(items[i].block.data());
      iov[i].iov_len = items[i].block.size();
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[i].msg_hdr.msg_namelen = toLen;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The first datagram not taken is the one refused: it is dropped and the rest go on.
    size_t took = r > 0 ? static_cast<size_t>(r) : 0;
    for (size_t i = 0; i < took; ++i) sent += items[i].block.size();
    items = items.subspan(std::min(items.size(), took < n ? took + 1 : took));
  }
  return sent;
}

}  // namespace rtsp
