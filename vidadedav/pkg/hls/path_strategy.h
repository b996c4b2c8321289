// Every HLS folder and file name, the recording layout, and the mapping from a request URL back
// to the file that answers it. One strategy serves the whole process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vidadedav/pkg/base/url_context.h"

namespace hls {

struct RequestInfo {
  std::string StreamName;
  std::string FileNameWithPath;  // both empty when the request is not an HLS file
};

class IPathStrategy {
 public:
  virtual ~IPathStrategy() = default;
  virtual std::string GetFmp4FileName(const std::string& streamName, int id, int64_t startMs) = 0;
  virtual std::string GetFmp4FileNameWithPath(const std::string& outPath, const std::string& fileName) = 0;
  virtual std::string GetFmp4LiveM3u8FileName(const std::string& outPath, const std::string& streamName) = 0;
  virtual std::string GetFmp4RecordM3u8FileName(const std::string& outPath, const std::string& streamName) = 0;
  virtual std::string GetInitFmp4FileName(const std::string& outPath, const std::string& streamName) = 0;
  virtual std::string GetMuxerOutPath(const std::string& rootOutPath, const std::string& streamName) = 0;
  virtual RequestInfo GetRequestInfo(base::UrlContext& urlCtx, const std::string& rootOutPath) = 0;
  virtual std::string GetTsFileName(const std::string& streamName, int id, int64_t startMs) = 0;
  virtual std::string GetTsFileNameWithPath(const std::string& outPath, const std::string& fileName) = 0;
  virtual std::string GetTsLiveM3u8FileName(const std::string& outPath, const std::string& streamName) = 0;
  virtual std::string GetTsRecordM3u8FileName(const std::string& outPath, const std::string& streamName) = 0;
};

// Stream folder = root joined with the whole stream name.
class DefaultPathStrategy : public IPathStrategy {
 public:
  std::string GetFmp4FileName(const std::string& streamName, int id, int64_t startMs) override;
  std::string GetFmp4FileNameWithPath(const std::string& outPath, const std::string& fileName) override;
  std::string GetFmp4LiveM3u8FileName(const std::string& outPath, const std::string& streamName) override;
  std::string GetFmp4RecordM3u8FileName(const std::string& outPath, const std::string& streamName) override;
  std::string GetInitFmp4FileName(const std::string& outPath, const std::string& streamName) override;
  std::string GetMuxerOutPath(const std::string& rootOutPath, const std::string& streamName) override;
  RequestInfo GetRequestInfo(base::UrlContext& urlCtx, const std::string& rootOutPath) override;
  std::string GetTsFileName(const std::string& streamName, int id, int64_t startMs) override;
  std::string GetTsFileNameWithPath(const std::string& outPath, const std::string& fileName) override;
  std::string GetTsLiveM3u8FileName(const std::string& outPath, const std::string& streamName) override;
  std::string GetTsRecordM3u8FileName(const std::string& outPath, const std::string& streamName) override;

  // Segment file name -> stream name: everything before the second "-" counted from the end.
  static std::string getStreamNameFromTsFileName(std::string_view fileName);
  static std::string getStreamNameFromFmp4FileName(std::string_view fileName);
};

// Live stream folder = root/<whole stream name>: a folder per stream, never inside another
// stream's folder (removing one stream's folder must leave the others alone).
class KorvanePathStrategy final : public DefaultPathStrategy {
 public:
  RequestInfo GetRequestInfo(base::UrlContext& urlCtx, const std::string& rootOutPath) override;
};

// Folder of a record muxer's open segments: root/<device>/<channel> for "<device>_<channel>"
// (next to the day folders of the recording layout), root/<name> otherwise.
std::string RecordMuxerOutPath(const std::string& rootOutPath, const std::string& streamName);

// The process's one strategy (a KorvanePathStrategy).
IPathStrategy& PathStrategy();

inline constexpr const char* kTsLivePlaylist = "ts-playlist.m3u8";
inline constexpr const char* kTsRecordPlaylist = "ts-record.m3u8";
inline constexpr const char* kFmp4LivePlaylist = "fmp4-playlist.m3u8";
inline constexpr const char* kFmp4RecordPlaylist = "fmp4-record.m3u8";
bool IsFixedPlaylistName(std::string_view fileName);

// Path helpers: join drops empty pieces and cleans the result ("." removed, ".." resolved,
// repeated "/" collapsed); clean of "" is ".".
std::string CleanPath(std::string_view p);
std::string JoinPath(std::initializer_list<std::string_view> pieces);

// True when the cleaned path lies strictly below the cleaned root.
bool IsPathInside(std::string_view root, std::string_view path);
// A stream name usable as folder pieces: not empty, no separator or control byte, and neither
// it nor its two "_" halves is "." or "..".
bool IsSafeStreamName(std::string_view streamName);

// Recording layout: <root>/<A>/<B>/<YYYYMMDD local>/<startMs>-<durationMs>.<ext> for a stream
// "A_B"; empty when the name has no "_".
std::string RecordSegmentPath(const std::string& root, const std::string& streamName, int64_t startMs,
                              double durationSec, std::string_view ext);
// Local calendar day of a Unix-millisecond instant as eight digits.
std::string LocalDay(int64_t unixMs);

}  // namespace hls
