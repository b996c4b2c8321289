#include "vidadedav/pkg/rtsp/stream_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rtsp {

namespace {
constexpr size_t kReadBufInit = 4096;
constexpr size_t kLeanBufSize = 256;
constexpr size_t kReadBufMax = kMaxHeadBytes + kMaxBodyLen + 16;
}  // namespace

boost::asio::awaitable<Error> StreamReader::Next(std::shared_ptr<connection::Connection> conn, StreamItem& out,
                                                 std::optional<std::chrono::milliseconds> itemLimit,
                                                 std::optional<std::chrono::milliseconds> messageLimit) {
  using Clock = std::chrono::steady_clock;
  if (lean_ && len_ == 0 && buf_.size() != kLeanBufSize) std::vector<uint8_t>(kLeanBufSize).swap(buf_);
  if (buf_.empty()) buf_.resize(kReadBufInit);
  std::optional<Clock::time_point> itemDeadline, messageDeadline;
  if (itemLimit) itemDeadline = Clock::now() + *itemLimit;
  for (;;) {
    std::span<const uint8_t> data(buf_.data(), len_);
    const size_t skip = SkipCrlf(data);
    data = data.subspan(skip);
    size_t used = skip;
    bool got = false;
    if (!data.empty() && messageLimit && !messageDeadline) messageDeadline = Clock::now() + *messageLimit;
    if (!data.empty() && data[0] == kInterleavedMagic) {
      auto f = ParseInterleaved(data);
      if (f.status == Parse::kDone) {
        out.interleaved = true;
        out.channel = f.channel;
        out.payload.assign(f.payload.begin(), f.payload.end());
        used += f.consumed;
        got = true;
      }
    } else if (!data.empty()) {
      auto r = ParseMessage(data);
      if (r.status == Parse::kError) co_return r.err;
      if (r.status == Parse::kDone) {
        out.interleaved = false;
        out.msg = std::move(r.msg);
        used += r.consumed;
        got = true;
      }
    }
    if (used > 0) {
      std::memmove(buf_.data(), buf_.data() + used, len_ - used);
      len_ -= used;
    }
    if (got) co_return Error{};
    if (pending_) co_return std::exchange(pending_, Error{});
    if (len_ == buf_.size()) {
      if (buf_.size() >= kReadBufMax) co_return ErrMessageTooLarge;
      buf_.resize(std::min(buf_.size() * 2, kReadBufMax));
    }
    std::optional<Clock::time_point> deadline = itemDeadline;
    if (messageDeadline && (!deadline || *messageDeadline < *deadline)) deadline = messageDeadline;
    (void)conn->SetReadDeadline(deadline);
    auto rr = co_await conn->Read(std::span<uint8_t>(buf_.data() + len_, buf_.size() - len_));
    if (rr.err) co_return rr.err;
    len_ += rr.n;
  }
}

void StreamReader::Feed(std::span<const uint8_t> b) {
  if (b.empty()) return;
  if (buf_.size() - len_ < b.size()) buf_.resize(std::max(len_ + b.size(), lean_ ? kLeanBufSize : kReadBufInit));
  std::memcpy(buf_.data() + len_, b.data(), b.size());
  len_ += b.size();
}

void StreamReader::Release() {
  if (len_ == 0) std::vector<uint8_t>().swap(buf_);
}

}  // namespace rtsp
