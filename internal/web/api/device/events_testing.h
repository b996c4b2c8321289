// A raw HTTP/1.1 reader of one event stream, for the tests of the routes that hand streams out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace api::testing {

class EventsReader {
 public:
  EventsReader(uint16_t port, const std::string& target, const std::string& headers = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), 0), ssize_t(req.size()));
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
        std::lock_guard l(mu_);
        got_.append(buf, size_t(n));
      }
    });
  }
  ~EventsReader() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // The status code of the answer; 0 before it came.
  int Status() {
    std::lock_guard l(mu_);
    if (got_.size() < 12 || !got_.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(got_.substr(9, 3));
  }
  // The data lines' JSON objects, with the id of each event.
  std::vector<std::pair<std::string, nlohmann::json>> Events() {
    std::lock_guard l(mu_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    std::string id;
    for (std::size_t p = 0; (p = got_.find('\n', p)) != std::string::npos;) {
      auto start = got_.rfind('\n', p - 1);
      std::string line = got_.substr(start == std::string::npos ? 0 : start + 1, p - (start == std::string::npos ? 0 : start + 1));
      if (line.starts_with("id: ")) id = line.substr(4);
      if (line.starts_with("data: ")) out.emplace_back(id, nlohmann::json::parse(line.substr(6), nullptr, false));
      ++p;
    }
    return out;
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
};

}  // namespace api::testing
