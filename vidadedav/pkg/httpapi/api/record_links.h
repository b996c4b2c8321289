// Signed addresses of recording files: a segment address that the record list hands out
// carries its expiry and an HMAC-SHA-256 over the file's path and that expiry, made with a
// key of this process, so a browser anywhere can fetch exactly the listed files until then.
//
//   std::string q = SignRecordQuery("dev/ch/20261219/1766-20000.mp4", now + 24h);
//   RecordQueryValid("dev/ch/20261219/1766-20000.mp4", q, now);  // true until the expiry
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace api {

// Longest life a signed address may be given.
inline constexpr std::chrono::seconds kMaxRecordLinkLife{std::chrono::hours(7 * 24)};
// Life of an address when the list asks for none.
inline constexpr std::chrono::seconds kDefaultRecordLinkLife{std::chrono::hours(24)};

// "expires=<unix seconds>&sign=<hex>" for the path relative to the storage folder.
std::string SignRecordQuery(std::string_view relPath, std::chrono::system_clock::time_point expires);
// Whether the raw query holds an unexpired signature of relPath.
bool RecordQueryValid(std::string_view relPath, std::string_view rawQuery, std::chrono::system_clock::time_point now);

}  // namespace api
