#include "vidadedav/pkg/rtc/ice_lite.h"

#include <openssl/rand.h>

namespace rtc {

namespace {

std::string RandomText(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  std::string s(n, 'a');
  for (size_t i = 0; i < n; i++) s[i] = kAlphabet[b[i] % 64];
  return s;
}

}  // namespace

IceCredentials IceCredentials::Random() { return {RandomText(8), RandomText(24)}; }

std::string_view LocalUfragOf(const StunMessage& m) {
  std::string_view u = m.Username();
  size_t c = u.find(':');
  return c == std::string_view::npos ? std::string_view{} : u.substr(0, c);
}

IceCheckResult IceLiteAgent::OnStun(const StunMessage& m, const StunAddress& from) const {
  IceCheckResult r;
  if (m.type != kStunBindingRequest) return r;  // indications and answers need no reply
  std::string_view u = m.Username();
  size_t c = u.find(':');
  bool userOk = c != std::string_view::npos && u.substr(0, c) == local_.ufrag &&
                (remoteUfrag_.empty() || u.substr(c + 1) == remoteUfrag_);
  if (!m.Has(kStunAttrMessageIntegrity) || !userOk || m.CheckIntegrity(local_.pwd)) {
    // 401: the sender cannot prove it holds the offer's credentials.
    StunWriter w(kStunBindingError, m.tid);
    w.AddErrorCode(401, "Unauthorized");
    r.reply = w.Finish(std::nullopt);
    return r;
  }
  StunWriter w(kStunBindingSuccess, m.tid);
  w.AddXorAddress(from);
  r.reply = w.Finish(std::string_view(local_.pwd));
  r.passed = true;
  r.nominated = m.Has(kStunAttrUseCandidate);
  return r;
}

}  // namespace rtc

namespace rtc {

std::span<uint8_t> TcpFramer::Space() {
  if (buf_.empty()) buf_.resize(kBuffer);
  if (start_ > 0) {
    std::copy(buf_.begin() + static_cast<long>(start_), buf_.begin() + static_cast<long>(end_), buf_.begin());
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  return std::span<uint8_t>(buf_).subspan(end_);
}

bool TcpFramer::Commit(size_t n) {
  end_ += std::min(n, buf_.size() - end_);
  while (!bad_ && scan_ + 2 <= end_) {
    size_t len = size_t{buf_[scan_]} << 8 | buf_[scan_ + 1];
    if (len > kMaxFrame) bad_ = true;
    scan_ += 2 + len;
  }
  return !bad_;
}

bool TcpFramer::Feed(std::span<const uint8_t> in) {
  auto room = Space();
  if (in.size() > room.size()) return false;
  std::copy(in.begin(), in.end(), room.begin());
  return Commit(in.size());
}

std::optional<std::span<const uint8_t>> TcpFramer::Next() {
  while (end_ - start_ >= 2) {
    size_t len = size_t{buf_[start_]} << 8 | buf_[start_ + 1];
    if (len > kMaxFrame || end_ - start_ < 2 + len) break;
    std::span<const uint8_t> f(buf_.data() + start_ + 2, len);
    start_ += 2 + len;
    if (len > 0) return f;
  }
  return std::nullopt;
}

std::vector<uint8_t> TcpFramer::Frame(std::span<const uint8_t> d) {
  std::vector<uint8_t> f{static_cast<uint8_t>(d.size() >> 8), static_cast<uint8_t>(d.size())};
  f.insert(f.end(), d.begin(), d.end());
  return f;
}

}  // namespace rtc
