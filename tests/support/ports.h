// Ports for the servers a test starts. A port the kernel picks (bind to port 0) comes from its
// ephemeral range, which every outgoing connection on the host draws from too, so in a parallel
// run it can be taken between the pick and the server's bind. These come from below that range,
// free for TCP and UDP on every address when handed out, and each is claimed for the process's
// life by an abstract socket name, so that no two test processes (C++ or the Python e2e tests,
// which claim the same names) hand out the same one. Test code only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr uint32_t kPortClaimFirst = 10000, kPortClaimEnd = 25000;  // as tests/e2e/conftest.py

namespace ports_detail {

// The stream server's shipped RTMP and HTTPS ports lie inside the range; tests that run the
// shipped configuration bind them.
inline constexpr uint16_t kShippedRtmp = 21935, kShippedHttps = 24433;  // as tests/e2e/conftest.py

inline bool Bindable(uint16_t port) {
  for (int kind : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // every address: some servers listen on all of them
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

// The claim's descriptor, or -1 when another process (or this one) holds it or the port is in use.
inline int Claim(uint16_t port) {
  if (port == kShippedRtmp || port == kShippedHttps) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name = "ombrino-e2e-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || !Bindable(port)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace ports_detail

// The first of count consecutive free ports, all claimed until the process ends; 0 when none are.
inline uint16_t ClaimPorts(uint32_t count) {
  static std::mutex mu;
  static std::vector<int> held;  // never closed: the claims last as long as the process
  static std::mt19937 rng{std::random_device{}()};
  if (count == 0 || count > kPortClaimEnd - kPortClaimFirst) return 0;
  std::lock_guard l(mu);
  std::uniform_int_distribution<uint32_t> pick(kPortClaimFirst, kPortClaimEnd - count);
  for (int attempt = 0; attempt < 5000; ++attempt) {
    auto start = pick(rng);
    std::vector<int> got;
    for (uint32_t p = start; p < start + count; ++p) {
      int fd = ports_detail::Claim(static_cast<uint16_t>(p));
      if (fd < 0) break;
      got.push_back(fd);
    }
    if (got.size() == count) {
      held.insert(held.end(), got.begin(), got.end());
      return static_cast<uint16_t>(start);
    }
    for (int fd : got) ::close(fd);
  }
  std::fprintf(stderr, "no %u consecutive free ports in %u..%u\n", count, kPortClaimFirst, kPortClaimEnd - 1);
  return 0;
}

inline uint16_t ClaimPort() { return ClaimPorts(1); }

}  // namespace testsupport
