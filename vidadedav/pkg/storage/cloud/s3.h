// The object-storage client of the recording side: static credentials, path-style
// addressing, AWS SigV4. Blocking calls, each with its deadline (run them off the loops).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  std::string LastModified;
};

// One page of ListObjects (version 1).
struct ListPage {
  std::vector<ObjectInfo> Contents;
  bool IsTruncated = false;
  std::string NextMarker;  // the page's own marker, or empty
};

// Receives a response body piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// A reply's status and, for a non-2xx reply of a signed request, the service's error.
struct Reply {
  int status = 0;
};

class S3Client {
 public:
  virtual ~S3Client() = default;
  // Stores body as bucket/key; the attempt ends when the deadline passes.
  virtual vornikerrors::Error PutObject(Deadline deadline, const std::string& bucket, const std::string& key,
                                        std::span<const uint8_t> body) = 0;
  // The endpoint as a URL without a trailing "/" ("http://127.0.0.1:9000").
  virtual const std::string& EndpointURL() const = 0;
  // At most maxKeys keys under prefix that sort after marker.
  virtual std::expected<ListPage, vornikerrors::Error> ListObjects(Deadline deadline, const std::string& bucket,
                                                                   const std::string& prefix,
                                                                   const std::string& marker, int maxKeys) = 0;
  // Streams the object's body into sink (2xx replies only).
  virtual vornikerrors::Error GetObject(Deadline deadline, const std::string& bucket, const std::string& key,
                                        const BodySink& sink) = 0;
  virtual vornikerrors::Error CopyObject(Deadline deadline, const std::string& bucket, const std::string& source,
                                         const std::string& key) = 0;
  virtual vornikerrors::Error DeleteObject(Deadline deadline, const std::string& bucket, const std::string& key) = 0;
  virtual std::expected<std::vector<std::string>, vornikerrors::Error> ListBuckets(Deadline deadline) = 0;
  // A presigned GET address of the object, valid for lifetime (1 s to 7 days).
  virtual std::expected<std::string, vornikerrors::Error> PresignGet(const std::string& bucket, const std::string& key,
                                                                     std::chrono::seconds lifetime) = 0;
};

// The client for the settings. An endpoint without a scheme gets "https://"; an empty one is
// the provider's regional endpoint. An endpoint that cannot be parsed gives a client whose
// every call fails with that parse error (nothing aborts).
std::shared_ptr<S3Client> NewSession(const SessionConfig& c);

// A plain GET of url (http or https) whose body, whatever the status, goes into sink. The
// transfer ends at the deadline.
std::expected<Reply, vornikerrors::Error> HttpGet(Deadline deadline, std::string_view url, const BodySink& sink);

// Go's path.Clean: empty and "." parts fall away, ".." removes the part before it.
std::string CleanPath(std::string_view p);
// The object key that S3Mannager::PutObject stores under.
std::string ObjectKey(std::string_view prefix, std::string_view deviceId, std::string_view channelId,
                      std::string_view objectName);

}  // namespace cloud
