// AWS Signature Version 4 for S3 requests (header form, signed payload hash).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace cloud {

std::string HexSha256(std::span<const uint8_t> data);
// RFC 3986 encoding of a path: unreserved characters and "/" kept, the rest %XX.
std::string UriEncodePath(std::string_view path);
// The same for a query name or value (keepSlash false: "/" becomes %2F).
std::string UriEncode(std::string_view text, bool keepSlash);

struct SignInput {
  std::string method;          // "PUT"
  std::string canonicalUri;    // already encoded: "/bucket/key"
  std::string canonicalQuery;  // already sorted and encoded ("" for none)
  std::map<std::string, std::string> headers;  // lower-case names; every one is signed
  std::string payloadHash;     // hex SHA-256 of the body
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::string service = "s3";
  std::string amzDate;         // "20130524T000000Z"
};

// The value of the Authorization header.
std::string SignV4(const SignInput& in);
// Its parts: the hex signature, "date/region/service/aws4_request", "host;x-amz-date".
std::string SignatureV4(const SignInput& in);
std::string CredentialScope(const SignInput& in);
std::string SignedHeaderNames(const SignInput& in);

}  // namespace cloud
