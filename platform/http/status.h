// Reason phrases of HTTP status codes, shared by the server and the clients.
#pragma once

#include <string_view>

namespace http {

// "Not Found" for 404; "" when unknown.
std::string_view StatusText(int status);

}  // namespace http
