// A raw HTTP/1.1 reader of one event stream, for the tests of the routes that hand streams out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/pkg/sse/sse_testing.h"

namespace api::testing {

class EventsReader : public ssetest::RawClient {
 public:
  using ssetest::RawClient::RawClient;

  // The status code of the answer; 0 before it came.
  int Status() {
    std::string g = Got();
    if (g.size() < 12 || !g.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(g.substr(9, 3));
  }
  // The data lines' JSON objects, with the id of each event.
  std::vector<std::pair<std::string, nlohmann::json>> Events() {
    std::string g = Got();
    std::vector<std::pair<std::string, nlohmann::json>> out;
    std::string id;
    for (std::size_t p = 0; (p = g.find('\n', p)) != std::string::npos;) {
      auto start = g.rfind('\n', p - 1);
      std::string line = g.substr(start == std::string::npos ? 0 : start + 1, p - (start == std::string::npos ? 0 : start + 1));
      if (line.starts_with("id: ")) id = line.substr(4);
      if (line.starts_with("data: ")) out.emplace_back(id, nlohmann::json::parse(line.substr(6), nullptr, false));
      ++p;
    }
    return out;
  }
};

}  // namespace api::testing
