// Text parsers: URIs, parameter lists, address values, header values and whole messages.
// Plain code over strings (no I/O, no logging), so the fuzz targets link only this and models.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/gbsdk/pkg/gosip/s/models.h"

namespace sip {

using ParseErr = std::string;

// URI, host/port, parameters, addresses.
std::expected<URIPtr, ParseErr> ParseURI(std::string_view text);
std::expected<void, ParseErr> ParseSipURI(std::string_view text, URI& uri);
std::expected<std::pair<std::string, Port>, ParseErr> ParseHostPort(std::string_view text);
struct ParamsResult {
  Params params;
  size_t consumed = 0;
};
// start/end 0 mean none.
std::expected<ParamsResult, ParseErr> ParseParams(std::string_view source, char start, char sep, char end,
                                                  bool quoteValues, bool permitSingletons);
struct AddressValue {
  MaybeString displayName;
  URIPtr uri;
  Params params;
};
std::expected<AddressValue, ParseErr> ParseAddressValue(std::string_view text);
std::expected<std::vector<AddressValue>, ParseErr> ParseAddressValues(std::string_view text);
std::vector<std::string> SplitByWhitespace(std::string_view text);

// Headers and start lines.
bool isRequest(std::string_view line);
bool isResponse(std::string_view line);
struct RequestLine {
  RequestMethod method;
  URIPtr recipient;
  std::string version;
};
std::expected<RequestLine, ParseErr> ParseRequestLine(std::string_view line);
struct StatusLine {
  std::string version;
  int code = 0;
  std::string reason;
};
std::expected<StatusLine, ParseErr> ParseStatusLine(std::string_view line);
std::expected<std::vector<HeaderPtr>, ParseErr> ParseHeader(std::string_view text);

// Bounds applied before anything is allocated for a message.
struct Limits {
  size_t maxMessage = 65507;  // bytes, start line to the end of the body
  size_t maxHeaders = 128;    // header lines (after unfolding)
};

// The result of parsing one packet. `msg` is set whenever a start line could be read, also
// when the message is invalid, so that a request can still be answered 400 (or 505).
struct ParseResult {
  MessagePtr msg;
  std::string error;  // empty: valid
  int status = 0;     // for an invalid request: the code to answer with (0: drop silently)
  bool ok() const { return error.empty() && msg; }
};
ParseResult ParseMessage(std::string_view data, const Limits& limits = {});

// Stream framing: the length of the first whole message in buf (leading CR LF keep-alives are
// counted in `skip`), nullopt when more bytes are needed, an error when the message cannot be
// framed (no or bad Content-Length on a stream, over the size bound).
struct Frame {
  size_t skip = 0;
  size_t length = 0;
};
std::expected<std::optional<Frame>, ParseErr> FrameStream(std::string_view buf, const Limits& limits = {});

}  // namespace sip
