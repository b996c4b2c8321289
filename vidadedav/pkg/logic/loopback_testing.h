// Loopback TCP exchanges for the manager's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace logic::testing {

// A TCP connection to a loopback port with a 15 s read deadline, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a request and reads until n bytes arrived or the peer closed.
inline std::string Exchange(uint16_t port, const std::string& req, size_t n) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  (void)!::write(fd, req.data(), req.size());
  std::string in;
  char buf[8192];
  while (in.size() < n) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    in.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  return in;
}

}  // namespace logic::testing
