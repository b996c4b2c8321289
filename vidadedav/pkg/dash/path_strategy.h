// Every DASH folder and file name, and the mapping from a request URL back to its file. One
// strategy serves the whole process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "vidadedav/pkg/base/url_context.h"

namespace dash {

struct RequestInfo {
  std::string StreamName;
  std::string FileNameWithPath;
};

class IPathStrategy {
 public:
  virtual ~IPathStrategy() = default;
  virtual std::string GetAudioFileName(uint64_t id, const std::string& streamName) = 0;
  virtual std::string GetAudioInitFmp4FileName(const std::string& outPath, const std::string& streamName) = 0;
  virtual std::string GetFileNameWithPath(const std::string& outPath, const std::string& fileName) = 0;
  virtual std::string GetLiveMpdFileName(const std::string& streamName) = 0;
  virtual std::string GetLiveMpdFileNameWithPath(const std::string& outPath, const std::string& fileName) = 0;
  virtual std::string GetMuxerOutPath(const std::string& rootOutPath, const std::string& streamName) = 0;
  virtual RequestInfo GetRequestInfo(base::UrlContext& urlCtx, const std::string& rootOutPath) = 0;
  virtual std::string GetVideoFileName(uint64_t id, const std::string& streamName) = 0;
  virtual std::string GetVideoInitFmp4FileName(const std::string& outPath, const std::string& streamName) = 0;
};

// Stream folder = root joined with the stream name; "<stream>.mpd", "<stream>-init.m4v",
// "<stream>-<n>.m4v" and their ".m4a" counterparts inside it.
class DefaultPathStrategy final : public IPathStrategy {
 public:
  std::string GetAudioFileName(uint64_t id, const std::string& streamName) override;
  std::string GetAudioInitFmp4FileName(const std::string& outPath, const std::string& streamName) override;
  std::string GetFileNameWithPath(const std::string& outPath, const std::string& fileName) override;
  std::string GetLiveMpdFileName(const std::string& streamName) override;
  std::string GetLiveMpdFileNameWithPath(const std::string& outPath, const std::string& fileName) override;
  std::string GetMuxerOutPath(const std::string& rootOutPath, const std::string& streamName) override;
  RequestInfo GetRequestInfo(base::UrlContext& urlCtx, const std::string& rootOutPath) override;
  std::string GetVideoFileName(uint64_t id, const std::string& streamName) override;
  std::string GetVideoInitFmp4FileName(const std::string& outPath, const std::string& streamName) override;
};

IPathStrategy& PathStrategy();

// The pieces joined with "/" and cleaned: empty pieces dropped, repeated "/" collapsed, "."
// and ".." resolved, no trailing "/". Nothing at all gives "".
std::string JoinPath(std::initializer_list<std::string_view> pieces);
// True when the path, cleaned, lies strictly below the cleaned root.
bool IsPathInside(std::string_view root, std::string_view path);

}  // namespace dash
