#include "vidadedav/pkg/base/url_context.h"

#include "vidadedav/utils/vorniklog/logger.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace base {

const vornikerrors::Error ErrInvalidUrl = vornikerrors::Error::New("vaz.base: invalid url");

namespace {

vornikerrors::Error InvalidUrl(std::string_view raw) {
  return vornikerrors::Error::WithCause(ErrInvalidUrl.Text() + ". url=" + std::string(raw), ErrInvalidUrl);
}

int64_t DefaultPortOf(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "rtmp") return 1935;
  if (scheme == "rtmps") return 443;
  if (scheme == "rtsp") return 554;
  if (scheme == "rtsps") return 322;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

UrlParseResult ParseUrl(std::string_view raw, int64_t defaultPort) {
  UrlParseResult r;
  UrlContext& c = r.ctx;
  c.Url = std::string(raw);
  auto parsed = boost::urls::parse_uri_reference(raw);
  if (!parsed) {
    r.err = vornikerrors::Error::New("parse \"" + std::string(raw) + "\": " + parsed.error().message());
    return r;
  }
  const boost::urls::url_view& u = *parsed;
  if (!u.has_scheme() || u.scheme().empty()) {
    r.err = InvalidUrl(raw);
    return r;
  }
  c.Scheme = Lower(u.scheme());
  if (defaultPort == -1) defaultPort = DefaultPortOf(c.Scheme);
  c.StdHost = std::string(u.encoded_host_and_port());
  if (u.has_userinfo()) {
    c.Username = u.user();
    if (u.has_password()) c.Password = u.password();
  }
  bool v6 = u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture;
  if (u.has_port()) {
    std::string_view ps = u.port();
    int64_t port = 0;
    auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size()) {
      r.err = vornikerrors::Error::New("strconv.Atoi: parsing \"" + std::string(ps) + "\": invalid syntax");
      return r;
    }
    c.Port = port;
    c.Host = v6 ? std::string(u.host_address()) : std::string(u.encoded_host());
    c.HostWithPort = c.StdHost;
  } else {
    c.Host = c.StdHost;
    if (defaultPort == -1) {
      c.HostWithPort = c.StdHost;
    } else {
      c.Port = defaultPort;
      c.HostWithPort = (v6 ? "[" + std::string(u.host_address()) + "]" : c.Host) + ":" + std::to_string(defaultPort);
    }
  }
  std::string p = u.path();
  size_t i = p.rfind('/');
  if (i != std::string::npos && i > 0) {
    c.PathWithoutLastItem = p.substr(1, i - 1);
    c.LastItemOfPath = p.substr(i + 1);
  } else if (i == 0 && p != "/") {
    c.LastItemOfPath = p.substr(1);
  }
  c.Path = p;
  c.RawQuery = u.has_query() ? std::string(u.encoded_query()) : std::string();
  c.PathWithRawQuery = c.RawQuery.empty() ? p : p + "?" + c.RawQuery;
  c.RawUrlWithoutUserInfo = c.Scheme + "://" + c.StdHost + c.PathWithRawQuery;
  return r;
}

UrlParseResult ParseRtmpUrl(std::string_view raw) {
  UrlParseResult r = ParseUrl(raw, -1);
  if (r.err) return r;
  UrlContext& c = r.ctx;
  if ((c.Scheme != "rtmp" && c.Scheme != "rtmps") || c.Host.empty() || c.Path.empty()) {
    r.err = InvalidUrl(raw);
    return r;
  }
  if (c.PathWithoutLastItem.empty() && !c.LastItemOfPath.empty()) {
    c.PathWithoutLastItem = c.LastItemOfPath;
    c.LastItemOfPath.clear();
  }
  // The application part carries a query of its own: the queries belong to the names.
  const std::string& pq = c.PathWithRawQuery;
  size_t first = pq.find('?');
  if (first != std::string::npos && pq.find('?', first + 1) != std::string::npos) {
    c.Path = pq;
    size_t j = pq.rfind('/');
    if (j != std::string::npos && j > 0) {
      c.PathWithoutLastItem = pq.substr(1, j - 1);
      c.LastItemOfPath = pq.substr(j + 1);
    } else {
      // No "/" after the leading one: the whole text is the application name.
      c.PathWithoutLastItem = pq.size() > 1 ? pq.substr(1) : std::string();
      c.LastItemOfPath.clear();
    }
    c.RawQuery.clear();
  }
  return r;
}

UrlParseResult ParseRtspUrl(std::string_view raw) {
  UrlParseResult r = ParseUrl(raw, -1);
  if (r.err) return r;
  if ((r.ctx.Scheme != "rtsp" && r.ctx.Scheme != "rtsps") || r.ctx.Host.empty()) r.err = InvalidUrl(raw);
  return r;
}

UrlParseResult ParseHttpflvUrl(std::string_view raw) {
  static constexpr std::string_view kSuffix = ".flv";
  UrlParseResult r = ParseUrl(raw, -1);
  if (r.err) return r;
  const UrlContext& c = r.ctx;
  if ((c.Scheme != "http" && c.Scheme != "https") || c.Host.empty() || c.Path.empty() ||
      !c.LastItemOfPath.ends_with(kSuffix)) {
    r.err = InvalidUrl(raw);
  }
  return r;
}

UrlContext ParseSrtUrl(std::string_view raw, std::string_view streamName) {
  UrlContext c;
  c.Url = std::string(raw);
  c.Scheme = "srt";
  c.PathWithoutLastItem = std::string(streamName);
  return c;
}

std::string ParseHttpRequest(bool overTls, std::string_view host, std::string_view uri) {
  std::string s = overTls ? "https://" : "http://";
  s.append(host).append(uri);
  return s;
}

void UrlContext::SplitFilename() {
  if (!filenameWithoutType_.empty() && !fileType_.empty()) return;
  size_t dot = LastItemOfPath.rfind('.');
  if (dot == std::string::npos) {
    filenameWithoutType_.clear();
    fileType_.clear();
    return;
  }
  filenameWithoutType_ = LastItemOfPath.substr(0, dot);
  fileType_ = LastItemOfPath.substr(dot + 1);
}

std::string UrlContext::GetFilenameWithoutType() {
  SplitFilename();
  return filenameWithoutType_;
}

std::string UrlContext::GetFileType() {
  SplitFilename();
  return fileType_;
}

std::string RedactSecretParam(std::string_view rawQuery) { return vorniklog::RedactSecrets(rawQuery); }

std::string RedactUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t hostStart = scheme + 3;
  size_t end = url.find_first_of("/?#", hostStart);
  std::string_view authority = url.substr(hostStart, end == std::string_view::npos ? std::string_view::npos : end - hostStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + "***" + std::string(url.substr(hostStart + at));
}

std::string RedactSecretInUrl(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q + 1)) + RedactSecretParam(url.substr(q + 1));
}

}  // namespace base
