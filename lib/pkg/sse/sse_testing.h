// Test helpers for event-stream servers: a raw HTTP/1.1 client that keeps what it read, and
// a wait for a condition (no time assertion on the code under test).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace ssetest {

// Waits until cond holds or 20 s pass.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class RawClient {
 public:
  RawClient(uint16_t port, const std::string& target, const std::string& extra = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        std::lock_guard lk(mu_);
        if (n <= 0) {
          ended_ = true;
          return;
        }
        got_.append(buf, n);
      }
    });
  }
  ~RawClient() {
    Close();
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
  }
  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // What came after the answer's head.
  std::string Body() {
    std::string g = Got();
    auto p = g.find("\r\n\r\n");
    return p == std::string::npos ? "" : g.substr(p + 4);
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
  bool ended_ = false;
};

}  // namespace ssetest
