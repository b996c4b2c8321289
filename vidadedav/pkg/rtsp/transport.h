// The answers the RTSP server writes and the number pairs of a Transport header.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "vidadedav/pkg/rtsp/message.h"

namespace rtsp {

// A new session id: 16 hexadecimal digits from the system's secure random source, so that
// no two sessions (of one process or of several) share one and none can be guessed.
std::string NewSessionId();
// The same as a number (never 0), and its text.
uint64_t NewSessionNumber();
std::string SessionIdText(uint64_t id);

// The base URL a player resolves the SDP's relative controls against: the request URI
// without user information and query, ending with "/".
std::string ContentBase(std::string_view requestUri);

// The two numbers of the parameter `key` ("client_port", "server_port", "interleaved") of a
// Transport value. A later matching part overrides an earlier one. A number that is not
// decimal or lies beyond 65535 is an error (a port is never taken modulo 65536).
std::expected<std::pair<uint16_t, uint16_t>, Error> ParseTransport(std::string_view transport, std::string_view key);

// Local time as in RFC 1123 with the zone's abbreviation ("Tue, 10 Dec 2024 08:00:00 CST").
std::string DateText();

std::string PackResponseOptions(std::string_view cseq);
std::string PackResponseDescribe(std::string_view cseq, std::string_view sdp, std::string_view contentBase);
std::string PackResponseSetup(std::string_view cseq, std::string_view transport, std::string_view session);
// PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER, RECORD and TEARDOWN: the Session header only once
// the connection has one.
std::string PackResponseSession(std::string_view cseq, std::string_view session);
std::string PackResponseAuthorized(std::string_view cseq, std::string_view authenticate);
// ANNOUNCE.
std::string PackResponseSimple(std::string_view cseq);
// A refused request, status being code and reason ("455 Method Not Valid in This State").
std::string PackResponseError(std::string_view cseq, std::string_view status);

}  // namespace rtsp
