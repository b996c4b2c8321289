// One request of the stream server's control API as an awaitable: the client works on its own
// loop, the caller resumes on ex.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace base {
class HttpClient;
}

namespace gosip {

struct HttpReply {
  int status = 0;
  std::string body;
};

// method is a base::HttpMethod; a transport failure gives its text.
boost::asio::awaitable<std::expected<HttpReply, std::string>> HttpDo(base::HttpClient& c,
                                                                    boost::asio::any_io_executor ex, int method,
                                                                    std::string url, std::string body);

}  // namespace gosip
