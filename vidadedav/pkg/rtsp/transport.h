// The answers the RTSP server writes and the number pairs of a Transport header.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "vidadedav/pkg/rtsp/message.h"

namespace rtsp {

// The Session header value of every answer that carries one.
inline constexpr std::string_view kSessionId = "604872315";

// The two numbers of the parameter `key` ("client_port", "server_port", "interleaved") of a
// Transport value. A later matching part overrides an earlier one. A number that is not
// decimal or lies beyond 65535 is an error (a port is never taken modulo 65536).
std::expected<std::pair<uint16_t, uint16_t>, Error> ParseTransport(std::string_view transport, std::string_view key);

// Local time as in RFC 1123 with the zone's abbreviation ("Tue, 10 Dec 2024 08:00:00 CST").
std::string DateText();

std::string PackResponseOptions(std::string_view cseq);
std::string PackResponseDescribe(std::string_view cseq, std::string_view sdp);
std::string PackResponseSetup(std::string_view cseq, std::string_view transport);
std::string PackResponsePlay(std::string_view cseq);
std::string PackResponseAuthorized(std::string_view cseq, std::string_view authenticate);
// ANNOUNCE and TEARDOWN.
std::string PackResponseSimple(std::string_view cseq);
std::string PackResponseRecord(std::string_view cseq);
// GET_PARAMETER and PAUSE: answered so that keep-alives of players and cameras get a reply.
std::string PackResponseOk(std::string_view cseq);

}  // namespace rtsp
