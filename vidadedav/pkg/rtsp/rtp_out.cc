#include "vidadedav/pkg/rtsp/rtp_out.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "vidadedav/pkg/rtsp/message.h"

namespace rtsp {

namespace {

void PutFrameHeader(std::vector<uint8_t>& v, int channel, size_t n) {
  const uint8_t h[4] = {kInterleavedMagic, static_cast<uint8_t>(channel), static_cast<uint8_t>(n >> 8),
                        static_cast<uint8_t>(n)};
  v.insert(v.end(), h, h + 4);
}

connection::Block MakeForm(const base::SharedBytes& raw, int channel) {
  if (channel < 0) return connection::Block::Of(raw);
  auto v = std::make_shared<std::vector<uint8_t>>();
  v->reserve(4 + raw.size());
  PutFrameHeader(*v, channel, raw.size());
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

namespace {
// Recent runs per thread, not kept alive by this list: a run lives while its players build it
// and their writers hold its views.
struct RunCache {
  std::array<std::weak_ptr<PictureForm>, 16> runs;
  size_t next = 0;
};
}  // namespace

std::shared_ptr<PictureForm> PictureForm::Begin(const base::SharedBytes& raw, int channel) {
  thread_local RunCache cache;
  for (size_t k = 0; k < cache.runs.size(); ++k) {
    // Newest first: a live picture is met by every player in turn.
    auto& w = cache.runs[(cache.next + cache.runs.size() - 1 - k) % cache.runs.size()];
    auto r = w.lock();
    if (r && r->channel_ == channel && r->Is(0, raw)) return r;
  }
  auto r = std::make_shared<PictureForm>(Key{}, channel);
  r->Append(raw);
  cache.runs[cache.next++ % cache.runs.size()] = r;
  return r;
}

void PictureForm::Append(const base::SharedBytes& raw) {
  raws_.push_back(raw);
  PutFrameHeader(bytes_, channel_, raw.size());
  bytes_.insert(bytes_.end(), raw.begin(), raw.end());
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

connection::Block PictureForm::Prefix(size_t n) {
  if (!sealed_) {
    sealed_ = true;
    // The buffer never changes again: its spare room can go.
    bytes_.shrink_to_fit();
  }
  n = std::min(n, ends_.size());
  if (n == 0) return {};
  // The view keeps the run (and so its buffer) alive.
  return connection::Block(shared_from_this(), std::span<const uint8_t>(bytes_.data(), ends_[n - 1]));
}

bool IsFramedRun(std::span<const uint8_t> b) { return !b.empty() && b[0] == kInterleavedMagic; }

size_t SendDatagrams(int fd, const sockaddr* to, socklen_t toLen, std::span<const std::span<const uint8_t>> dgrams) {
  constexpr size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iov;
  size_t sent = 0;
  while (!dgrams.empty()) {
    const size_t n = std::min(dgrams.size(), kBatch);
    for (size_t i = 0; i < n; ++i) {
      iov[i].iov_base = const_cast<uint8_t*>(dgrams[i].data());
      iov[i].iov_len = dgrams[i].size();
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[i].msg_hdr.msg_namelen = toLen;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The first datagram not taken is the one refused: it is dropped and the rest go on.
    size_t took = r > 0 ? static_cast<size_t>(r) : 0;
    for (size_t i = 0; i < took; ++i) sent += dgrams[i].size();
    dgrams = dgrams.subspan(std::min(dgrams.size(), took < n ? took + 1 : took));
  }
  return sent;
}

}  // namespace rtsp
