// Recording storage settings: local folder, retention, disk limit, segment length and
// container, and the object store's credentials and upload tuning (release.vaz.toml).
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "lib/pkg/fn/reflect.h"

namespace storage {

// Where recordings go when the settings name no folder (beside the program).
inline constexpr const char* kDefaultPath = "./r";

struct Storage {
  std::string Path;
  int64_t Days = 0;
  float DiskUsageRatio = 0;
  int64_t FragmentDurationS = 0;
  std::string Format;
  bool EnabledCloudStorage = false;
  std::string Key;
  std::string Secret;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  int64_t Timeout = 0;  // ms per upload attempt
  int64_t Retry = 0;    // attempts per fragment, counting the first
  int64_t Concurrency = 0;
  int64_t QueueLength = 0;

  int64_t FragmentDurationMS() const { return FragmentDurationS * 1000; }
  // Fills empty or out-of-range fields with the values the stream server starts with.
  void ApplyStartDefaults();
  // A copy fit to be shown or logged: the access key and the secret are masked.
  Storage Masked() const;
};

// Writers that change a Storage record the upload workers use (the settings route) hold this
// lock while writing; the workers read the fields they need under it.
std::mutex& SettingsMutex();

// The record of release.vaz.toml.
struct Bootstrap {
  storage::Storage Storage;
};

// configs/release.vaz.toml under the working folder.
inline constexpr const char* kReleaseConfigFile = "configs/release.vaz.toml";

// Reads the file's Storage table; keys it does not hold keep their zero values.
std::expected<Bootstrap, std::string> DecodeReleaseConfig(std::string_view tomlText);
std::expected<Bootstrap, std::string> ReadReleaseConfig(const std::string& path);
// The file's text with its comments.
std::string EncodeReleaseConfig(const Bootstrap& b);
// Writes the file (0600, folders made as needed) through a temporary file and a rename.
std::expected<void, std::string> WriteReleaseConfig(const std::string& path, const Bootstrap& b);

}  // namespace storage

#define STORAGE_F(m, json, comment) OMB_FIELD(storage::Storage, m, #m, "json:\"" json "\" comment:\"" comment "\"")
OMB_REFLECT(storage::Storage, STORAGE_F(Path, "path", "存储路径，支持绝对路径和相对路径"),
            STORAGE_F(Days, "days", "存储天数"), STORAGE_F(DiskUsageRatio, "disk_usage_ratio", "存储使用率(%)"),
            STORAGE_F(FragmentDurationS, "fragment_duration_s", "分片时长，单位秒"),
            STORAGE_F(Format, "format", "录像文件格式"),
            STORAGE_F(EnabledCloudStorage, "enabled_cloud_storage", "开启第三方云服务对象存储"),
            STORAGE_F(Key, "key", "access key"), STORAGE_F(Secret, "secret", "secret key"),
            STORAGE_F(Endpoint, "endpoint", "endpoint"), STORAGE_F(Region, "region", "region"),
            STORAGE_F(Bucket, "bucket", "bucket"), STORAGE_F(Timeout, "timeout", "超时时间（毫秒）"),
            STORAGE_F(Retry, "retry", "重试次数"), STORAGE_F(Concurrency, "concurrency", "并发上传文件数"),
            STORAGE_F(QueueLength, "queue_length", "缓冲队列长度"));
#undef STORAGE_F
OMB_REFLECT(storage::Bootstrap, OMB_FIELD(storage::Bootstrap, Storage, "Storage", R"(comment:"录像")"));
