// Reads one HTTP-style message (RTSP requests and responses, the HTTP-FLV pull reply header):
// a first line of three items, header lines up to an empty line, and a Content-Length body.
// Every size that comes from the peer is bounded before anything is allocated for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vidadedav/utils/connection/connection.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace vornikhttp {

extern const vornikerrors::Error ErrReadHttpHeader;      // "vornikhttp: read http header failed"
extern const vornikerrors::Error ErrParseFirstLine;      // "vornikhttp: parse first line failed"
extern const vornikerrors::Error ErrLineTooLong;         // "vornikhttp: line too long"
extern const vornikerrors::Error ErrTooManyHeaders;      // "vornikhttp: too many header lines"
extern const vornikerrors::Error ErrBadContentLength;    // "vornikhttp: invalid content length"

inline constexpr size_t kMaxLineLen = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 256;
inline constexpr int64_t kMaxBodySize = 16 << 20;

using Headers = std::map<std::string, std::vector<std::string>>;

struct HttpReqMsgCtx {
  std::string Method;   // for a response: the protocol version
  std::string Uri;      // for a response: the status code
  std::string Version;  // for a response: the reason phrase
  vornikhttp::Headers Headers;
  std::vector<uint8_t> Body;
};

// First letter and each letter after a hyphen upper case; names with other characters stay.
std::string CanonicalHeaderKey(std::string_view s);

struct FirstLine {
  std::string item1, item2, item3;
  vornikerrors::Error err;
};
FirstLine ParseHttpRequestLine(std::string_view line);  // method, URI, version
FirstLine ParseHttpStatusLine(std::string_view line);   // version, status code, reason

// Go's hex.Dump layout: offset, sixteen bytes in hex, the printable characters.
std::string HexDump(std::span<const uint8_t> b);

struct HeaderResult {
  std::string firstLine;
  Headers headers;
  vornikerrors::Error err;
};
// The connection needs a read buffer (ReadBufSize above 0).
boost::asio::awaitable<HeaderResult> ReadHttpHeader(std::shared_ptr<connection::Connection> r);

struct MessageResult {
  HttpReqMsgCtx ctx;
  vornikerrors::Error err;
};
boost::asio::awaitable<MessageResult> ReadHttpMessage(std::shared_ptr<connection::Connection> r);
boost::asio::awaitable<MessageResult> ReadHttpRequestMessage(std::shared_ptr<connection::Connection> r);
boost::asio::awaitable<MessageResult> ReadHttpResponseMessage(std::shared_ptr<connection::Connection> r);

}  // namespace vornikhttp
