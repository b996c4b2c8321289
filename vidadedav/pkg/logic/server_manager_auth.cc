#include "vidadedav/pkg/logic/server_manager_auth.h"

#include "vidadedav/pkg/base/url_context.h"

#include <openssl/crypto.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace logic {

const vornikerrors::Error ErrSimpleAuthParamNotFound =
    vornikerrors::Error::New("vaz.logic: simple auth failed since url param vaz_secret not found");
const vornikerrors::Error ErrSimpleAuthFailed =
    vornikerrors::Error::New("vaz.logic: simple auth failed since url param vaz_secret invalid");

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding as URL query parsers do it: '+' is a blank, a bad escape fails.
std::optional<std::string> Unescape(std::string_view s, std::string& err) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) {
        err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
        return std::nullopt;
      }
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) {
        err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
        return std::nullopt;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first value of name in a raw query; an error for a malformed query.
std::pair<std::optional<std::string>, std::string> FirstQueryValue(std::string_view raw, std::string_view name) {
  std::optional<std::string> found;
  std::string err;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (err.empty()) err = "invalid semicolon separator in query";
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string e;
    auto key = Unescape(k, e);
    if (!key) {
      if (err.empty()) err = e;
      continue;
    }
    auto val = Unescape(v, e);
    if (!val) {
      if (err.empty()) err = e;
      continue;
    }
    if (!found && *key == name) found = std::move(*val);
  }
  return {found, err};
}

// Constant time over equal lengths, so a guess learns nothing from the timing.
bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

vornikerrors::Error SimpleAuthCtx::OnPubStart(const base::PubStartInfo& info) {
  const auto& c = info.SessionEventCommonInfo;
  // WebRTC and SRT have no switch of their own: they are checked whenever publishers of
  // another protocol are, so that they are no way around the check.
  bool unswitched = c.Protocol == base::SessionProtocolRtcStr || c.Protocol == base::SessionProtocolSrtStr;
  if ((c.Protocol == base::SessionProtocolRtmpStr && s_.PubRtmpEnable) ||
      (c.Protocol == base::SessionProtocolRtspStr && s_.PubRtspEnable) ||
      (unswitched && (s_.PubRtmpEnable || s_.PubRtspEnable))) {
    return check(c.EventCommonInfo.StreamName, c.UrlParam);
  }
  return {};
}

vornikerrors::Error SimpleAuthCtx::OnSubStart(const base::SubStartInfo& info) {
  const auto& c = info.SessionEventCommonInfo;
  // Players of the protocols without a switch (WebRTC, SRT, HTTP- and WebSocket-fMP4) get the
  // same media as the others: they are checked whenever players of any protocol are.
  bool unswitched = c.Protocol == base::SessionProtocolRtcStr || c.Protocol == base::SessionProtocolSrtStr ||
                    c.Protocol == base::SessionProtocolFmp4Str;
  if ((c.Protocol == base::SessionProtocolRtmpStr && s_.SubRtmpEnable) ||
      (c.Protocol == base::SessionProtocolFlvStr && s_.SubHttpflvEnable) ||
      (c.Protocol == base::SessionProtocolTsStr && s_.SubHttptsEnable) ||
      (c.Protocol == base::SessionProtocolRtspStr && s_.SubRtspEnable) ||
      (unswitched && (s_.SubRtmpEnable || s_.SubHttpflvEnable || s_.SubHttptsEnable || s_.SubRtspEnable))) {
    return check(c.EventCommonInfo.StreamName, c.UrlParam);
  }
  return {};
}

vornikerrors::Error SimpleAuthCtx::OnHls(const std::string& streamName, const std::string& urlParam) {
  if (s_.HlsM3u8Enable) return check(streamName, urlParam);
  return {};
}

bool SimpleAuthCtx::DashChecked() const {
  return s_.HlsM3u8Enable || s_.SubRtmpEnable || s_.SubHttpflvEnable || s_.SubHttptsEnable || s_.SubRtspEnable;
}

vornikerrors::Error SimpleAuthCtx::OnDash(const std::string& streamName, const std::string& urlParam) {
  if (DashChecked()) return check(streamName, urlParam);
  return {};
}

vornikerrors::Error SimpleAuthCtx::CheckToken(const std::string& streamName, const std::string& urlParam,
                                              bool keyed) const {
  auto [value, perr] = FirstQueryValue(urlParam, "vaz_secret");
  if (!perr.empty()) return vornikerrors::Error::New(perr);
  if (!value || value->empty()) return ErrSimpleAuthParamNotFound;
  std::string v = std::move(*value);
  for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!s_.DangerousMorvoSecret.empty() && SecretEqual(s_.DangerousMorvoSecret, v)) return {};
  if ((!keyed || !s_.Key.empty()) && SecretEqual(vornikmd5::Md5(s_.Key + streamName), v)) return {};
  // A wrong value may still be close to a real secret (another case of the master token):
  // it never reaches the log.
  base::Log().Warnf("check auth failed. ctx={}, streamName={}, secret=***, urlParam={}", static_cast<const void*>(this),
                    streamName, base::RedactSecretParam(urlParam));
  return ErrSimpleAuthFailed;
}

}  // namespace logic
