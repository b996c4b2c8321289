// Recordings in an S3-compatible bucket, or, with FenwoAddr set, behind a stream server's
// record routes: timelines, month strings, playback playlists, streaming a range, moving a
// channel's objects and uploads. Keys follow the folder layout of index.h:
//   <PrefixDir>/<DeviceID>/<ChannelID>/<YYYYMMDD>/<start>-<duration>.<ext>
// Every call blocks (one HTTP exchange at a time, 60 s each): run it on the blocking pool.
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

#include "vidadedav/pkg/storage/cloud/s3.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace cloud {

// One channel's recordings.
struct DeviceParamsInput {
  std::string DeviceID;
  std::string ChannelID;
  std::string PrefixDir;  // key prefix; not sent to the record service
  std::string SMSURL;     // the address the record service puts before its segment paths
};

// One recorded segment: JSON {"start": epoch ms, "duration": ms}.
struct FindTimelineOutput {
  int64_t start = 0;
  int64_t duration = 0;
};

// Replies of the stream server's record routes.
struct RespRecordsOutput {
  std::vector<std::string> items;
};
struct RespRecordsMonthOutput {
  std::string data;
};

// Receives a body piece by piece; an error text stops the copy.
using Writer = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// The client for the settings (the bucket and the address go into the S3Mannager, not the
// client). A client that cannot be made from the settings fails each of its calls instead.
std::shared_ptr<S3Client> NewSession(const std::string& accessKeyID, const std::string& secretAccessKey,
                                     const std::string& region, const std::string& endpoint,
                                     const std::string& bucket, const std::string& fenwoAddr);

struct S3Mannager {
  std::shared_ptr<S3Client> s3;
  std::string bucket;
  std::string FenwoAddr;  // "http://host:port" of a stream server; empty: ask the bucket

  // start and end are epoch ms in either order; over-long ranges (kMaxSpanMs) are refused.
  std::expected<std::vector<FindTimelineOutput>, std::string> FindTimeline(const DeviceParamsInput& in, int64_t start,
                                                                          int64_t end) const;
  std::expected<std::string, std::string> GetRecordByMonth(const DeviceParamsInput& in,
                                                           const std::string& month) const;
  // The playback playlist of the range; bucket segments get presigned addresses of lifetime.
  std::expected<std::string, std::string> GetM3u8(const DeviceParamsInput& in, int64_t start, int64_t end,
                                                  std::chrono::seconds lifetime) const;
  // The part of a playlist whose segments lie in the range.
  std::expected<std::string, std::string> CutM3u8(std::string_view playlist, int64_t start, int64_t end) const;
  // Writes the range's segment objects one after another into w.
  std::expected<void, std::string> DownloadFiles(const DeviceParamsInput& in, int64_t start, int64_t end,
                                                 const Writer& w) const;
  // Moves the channel's segment objects from PrefixDir to newPrefix.
  std::expected<void, std::string> MoveFiles(const DeviceParamsInput& in, const std::string& newPrefix) const;
  // Stores data under <PrefixDir>/<DeviceID>/<ChannelID>/<name> (cleaned); the object's
  // address. Device and channel must be plain names and the key must stay below them.
  std::expected<std::string, std::string> PutObject(Deadline deadline, const DeviceParamsInput& in,
                                                    std::string_view name, std::span<const uint8_t> data) const;
  // The upload workers' form: "" and the error on failure.
  std::pair<std::string, vornikerrors::Error> PutObject(Deadline deadline, std::string_view objectName,
                                                        std::span<const uint8_t> data, std::string_view deviceId,
                                                        std::string_view channelId, std::string_view prefix,
                                                        std::string_view ignored = {}) const;
  // Playable addresses of keys: unchanged with FenwoAddr, presigned GETs otherwise.
  std::vector<std::string> SetAuthToken(std::vector<std::string> paths, const std::string& bucket,
                                        std::chrono::seconds lifetime) const;

  // Listings; the S3Mannager's bucket unless one is given.
  std::expected<std::vector<std::string>, std::string> FindPrefixFiles(const std::string& prefix) const;
  std::expected<std::vector<std::string>, std::string> FindPrefixFile(const std::string& prefix) const;
  std::expected<std::vector<std::string>, std::string> GetBuckPrefixFileByNum2(const std::string& prefix) const;
  std::expected<std::vector<ObjectInfo>, std::string> QueryFileList(const std::string& bucket,
                                                                     const std::vector<std::string>& parts) const;
  std::expected<std::vector<ObjectInfo>, std::string> BucketFiles(const std::string& bucket) const;
  std::expected<std::vector<std::string>, std::string> GetBuckets() const;
  std::expected<void, std::string> CreateNewFoldWithExpericeTime(const std::string& name) const;

  // Segment keys (bucket) or addresses (record service) of the range, smaller time first.
  std::expected<std::vector<std::string>, std::string> getTsListByDay(const DeviceParamsInput& in, int64_t start,
                                                                      int64_t end) const;
};

// How long MoveFiles waits before its last listing (10 s; tests shorten it).
void SetMoveSettleForTest(std::chrono::milliseconds d);

}  // namespace cloud
