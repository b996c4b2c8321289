#include "platform/http/request.h"

#include <unistd.h>

#include "platform/http/response_writer.h"

#include <algorithm>

#include "lib/pkg/web/jsonx.h"

namespace http {

bool EqualFold(std::string_view a, std::string_view b) { return jsonx::detail::EqualFold(a, b); }

std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : kv_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : kv_)
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(kv_.begin(), kv_.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { kv_.emplace_back(std::string(name), std::string(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(kv_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

std::optional<std::string_view> Values::Get(std::string_view key) const {
  for (const auto& [k, v] : kv_)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : kv_)
    if (k == key) out.emplace_back(v);
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    v.Add(Unescape(key, true), Unescape(val, true));
  }
  return v;
}

HijackedConn& HijackedConn::operator=(HijackedConn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffered = std::move(o.buffered);
  }
  return *this;
}

HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace http
