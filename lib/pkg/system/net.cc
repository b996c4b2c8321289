#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>
#include <iconv.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/pkg/system/http_get.h"
#include "lib/pkg/system/system.h"

namespace sys {
namespace {

std::mutex& ServicesMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
Services& ServicesRef() {
  static auto* s = new Services();
  return *s;
}

// The last IPv4 address of the interfaces that is neither loopback, multicast nor link-local.
std::string InterfaceIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (auto* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    in_addr a{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      std::memcpy(&a, &a6->s6_addr[12], 4);
    } else {
      continue;
    }
    std::uint32_t h = ntohl(a.s_addr);
    bool loopback = (h >> 24) == 127;
    bool multicast = (h >> 28) == 0xE;
    bool link_local = (h >> 16) == 0xA9FE;  // 169.254/16
    if (loopback || multicast || link_local || h == 0) continue;
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf)) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

bool ListenCheck(bool tcp, int port, std::string& err) {
  int type = tcp ? SOCK_STREAM : SOCK_DGRAM;
  int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return false;
  }
  int one = 1, zero = 0;
  if (tcp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as a server listener does
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<std::uint16_t>(port));
    sa.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc == 0 && tcp) rc = ::listen(fd, 1);
  if (rc != 0) err = std::string(tcp ? "listen tcp :" : "listen udp :") + std::to_string(port) + ": bind: " +
                     std::strerror(errno);
  ::close(fd);
  return rc == 0;
}

bool PrivateOrLoopback(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::uint32_t h = ntohl(a4.s_addr);
    return (h >> 24) == 127 || (h >> 24) == 10 || (h >> 20) == (172u << 4 | 1) || (h >> 16) == (192u << 8 | 168);
  }
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if ((a6.s6_addr[0] & 0xFE) == 0xFC) return true;  // fc00::/7
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
      return PrivateOrLoopback(buf);
    }
  }
  return false;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::expected<std::string, std::string> FromGB18030(std::string_view in) {
  iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::unexpected("iconv: GB18030 not available");
  std::string out(in.size() * 2 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  while (src_left > 0) {
    if (::iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        std::size_t used = static_cast<std::size_t>(dst - out.data());
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      ::iconv_close(cd);
      return std::unexpected("gb18030: invalid input");
    }
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string LocalIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string ip;
  if (fd >= 0) {
    // Connecting a UDP socket only picks the route; nothing goes out.
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(53);
    ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      char buf[INET_ADDRSTRLEN];
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0 &&
          ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) {
        ip = buf;
      }
    }
    ::close(fd);
  }
  if (ip.empty()) ip = InterfaceIPv4();
  return ip;
}

bool PortUsed(std::string_view protocol, std::int64_t port) {
  if (port > 65535 || port < 0) return true;
  std::string p(protocol);
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string err;
  bool tcp = p == "tcp";
  if (ListenCheck(tcp, static_cast<int>(port), err)) return false;
  if (!tcp) std::printf("%s\n", err.c_str());
  return true;
}

void SetServices(Services s) {
  std::lock_guard lk(ServicesMu());
  ServicesRef() = std::move(s);
}

Services GetServices() {
  std::lock_guard lk(ServicesMu());
  return ServicesRef();
}

std::expected<std::string, std::string> ExternalIP() {
  std::string host = GetServices().external_ip_host;
  if (host.empty()) return std::unexpected("public-address lookup is off");
  auto reply = HttpGet(true, host, "/client/v1/Ip/getInfoNew", std::chrono::seconds(5));
  if (!reply) return std::unexpected(reply.error());
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("invalid character in public-address reply");
  std::string addr;
  if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    if (auto a = d->find("addr"); a != d->end() && a->is_string()) addr = a->get<std::string>();
  }
  return addr;
}

std::expected<void, std::string> DecodeIPInfo(std::string_view gb18030_body, Info& info) {
  info = Info{};
  auto text = FromGB18030(gb18030_body);
  if (!text) return std::unexpected(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("invalid location reply");
  Info out;
  auto get = [&](const char* key, std::string& dst) {
    // Keys are matched without regard to case, as the reply's decoder does.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (strcasecmp(it.key().c_str(), key) == 0 && it->is_string()) {
        dst = it->get<std::string>();
        return;
      }
    }
  };
  get("ip", out.IP);
  get("pro", out.Pro);
  get("proCode", out.ProCode);
  get("city", out.City);
  get("cityCode", out.CityCode);
  get("region", out.Region);
  get("regionCode", out.RegionCode);
  get("addr", out.Addr);
  get("regionNames", out.RegionNames);
  get("err", out.Err);
  info = std::move(out);
  return {};
}

std::string InfoJSON(const Info& i) {
  nlohmann::ordered_json j;
  j["ip"] = i.IP;
  j["pro"] = i.Pro;
  j["proCode"] = i.ProCode;
  j["city"] = i.City;
  j["cityCode"] = i.CityCode;
  j["region"] = i.Region;
  j["regionCode"] = i.RegionCode;
  j["addr"] = i.Addr;
  j["regionNames"] = i.RegionNames;
  j["err"] = i.Err;
  return j.dump();
}

std::expected<void, std::string> IP2Info(std::string_view addr, Info& info) {
  if (PrivateOrLoopback(addr)) {
    info = Info{};
    info.IP = std::string(addr);
    info.Addr = "内网 IP";
    return {};
  }
  std::string host = GetServices().ip_location_host;
  if (host.empty()) {
    info = Info{};
    return std::unexpected("address location lookup is off");
  }
  // The address is escaped: it comes from devices and must not reshape the query.
  auto reply = HttpGet(false, host, "/ipJson.jsp?json=true&ip=" + QueryEscape(addr), std::chrono::seconds(5));
  if (!reply) {
    info = Info{};
    return std::unexpected(reply.error());
  }
  if (reply->status != 200) {
    info = Info{};
    return std::unexpected(reply->status_text);
  }
  Info out;
  auto r = DecodeIPInfo(reply->body, out);
  info = out;
  return r;
}

}  // namespace sys
