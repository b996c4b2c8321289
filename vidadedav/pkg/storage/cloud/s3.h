// The object-storage client of the recording side: static credentials, path-style
// addressing, AWS SigV4. Only what the upload workers use (PutObject).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vidadedav/utils/vornikerrors/error.h"

namespace cloud {

struct SessionConfig {
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string Endpoint;
  std::string Bucket;     // not used by the client
  std::string FenwoAddr;  // not used by the client
};

using Deadline = std::chrono::steady_clock::time_point;

class S3Client {
 public:
  virtual ~S3Client() = default;
  // Stores body as bucket/key; the attempt ends when the deadline passes.
  virtual vornikerrors::Error PutObject(Deadline deadline, const std::string& bucket, const std::string& key,
                                        std::span<const uint8_t> body) = 0;
  // The endpoint as a URL without a trailing "/" ("http://127.0.0.1:9000").
  virtual const std::string& EndpointURL() const = 0;
};

// The client for the settings. An endpoint without a scheme gets "https://"; an empty one is
// the provider's regional endpoint. An endpoint that cannot be parsed gives a client whose
// every call fails with that parse error (nothing aborts).
std::shared_ptr<S3Client> NewSession(const SessionConfig& c);

struct S3Mannager {
  std::shared_ptr<S3Client> client;
  std::string bucket;
  std::string FenwoAddr;

  // Key: prefix/deviceId/channelId joined with objectName, cleaned as a path. Returns the
  // object's address (endpoint/bucket/key) on success, "" and the error otherwise.
  std::pair<std::string, vornikerrors::Error> PutObject(Deadline deadline, std::string_view objectName,
                                                        std::span<const uint8_t> data, std::string_view deviceId,
                                                        std::string_view channelId, std::string_view prefix,
                                                        std::string_view ignored = {});
};

// Go's path.Clean: empty and "." parts fall away, ".." removes the part before it.
std::string CleanPath(std::string_view p);
// The object key that S3Mannager::PutObject stores under.
std::string ObjectKey(std::string_view prefix, std::string_view deviceId, std::string_view channelId,
                      std::string_view objectName);

}  // namespace cloud
