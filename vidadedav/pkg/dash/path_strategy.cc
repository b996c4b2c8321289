/*
 * Builds the names of a stream's folder and files, and turns a requested file name back into
 * stream and path. The work is on text alone and never touches the disk, so symbolic links are not
 * followed. JoinPath and IsPathInside share the same cleaning, which makes their results
 * comparable.
 */
#include "vidadedav/pkg/dash/path_strategy.h"

#include <filesystem>

#include <fmt/format.h>

namespace dash {

namespace fs = std::filesystem;

namespace {

std::string Clean(std::string_view p) {
  // lexically_normal keeps a trailing "/", which the loop below strips; the size check there
  // leaves the root "/" whole.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    // A later piece that starts with "/" does not replace what came before, as it would with
    // fs::path: "/a" and "/b" give "/a/b".
    if (!s.empty()) s += '/';
    s.append(p);
  }
  // An empty result returns early because Clean would turn it into ".".
  return s.empty() ? s : Clean(s);
}

bool IsPathInside(std::string_view root, std::string_view path) {
  fs::path rel = fs::path(Clean(path)).lexically_relative(Clean(root));
  // Empty means there is no relative form, such as an absolute path against a relative root; "."
  // means the path is the root itself.
  if (rel.empty() || rel == ".") return false;
  // Compares whole components: "/ab/x" against "/a" gives "../ab/x" and is outside, though the
  // text begins alike, while a name like "..b" still counts as inside.
  return *rel.begin() != "..";
}

std::string DefaultPathStrategy::GetAudioFileName(uint64_t id, const std::string& streamName) {
  return fmt::format("{}-{}{}", streamName, id, ".m4a");
}
std::string DefaultPathStrategy::GetAudioInitFmp4FileName(const std::string& outPath, const std::string& streamName) {
  // Formatted without JoinPath, so it relies on outPath being clean already, as GetMuxerOutPath
  // returns it.
  return fmt::format("{}/{}-init{}", outPath, streamName, ".m4a");
}
std::string DefaultPathStrategy::GetFileNameWithPath(const std::string& outPath, const std::string& fileName) {
  return JoinPath({outPath, fileName});
}
std::string DefaultPathStrategy::GetLiveMpdFileName(const std::string& streamName) {
  return fmt::format("{}.mpd", streamName);
}
std::string DefaultPathStrategy::GetLiveMpdFileNameWithPath(const std::string& outPath, const std::string& fileName) {
  return JoinPath({outPath, fileName});
}
std::string DefaultPathStrategy::GetMuxerOutPath(const std::string& rootOutPath, const std::string& streamName) {
  return JoinPath({rootOutPath, streamName});
}
std::string DefaultPathStrategy::GetVideoFileName(uint64_t id, const std::string& streamName) {
  return fmt::format("{}-{}{}", streamName, id, ".m4v");
}
std::string DefaultPathStrategy::GetVideoInitFmp4FileName(const std::string& outPath, const std::string& streamName) {
  return fmt::format("{}/{}-init{}", outPath, streamName, ".m4v");
}

RequestInfo DefaultPathStrategy::GetRequestInfo(base::UrlContext& urlCtx, const std::string& rootOutPath) {
  RequestInfo ri;
  const std::string& fileName = urlCtx.LastItemOfPath;
  size_t dot = fileName.rfind('.');
  // A name without a dot returns both fields empty.
  if (dot == std::string::npos) return ri;
  std::string_view type = std::string_view(fileName).substr(dot + 1);
  if (type == "mpd") {
    ri.StreamName = fileName.substr(0, dot);
  } else {
    // The stream name ends at the first "-": "cam1-12.m4v" gives "cam1". Without one, find returns
    // npos and the whole file name is taken.
    ri.StreamName = fileName.substr(0, fileName.find('-'));
  }
  ri.FileNameWithPath = JoinPath({rootOutPath, ri.StreamName, fileName});
  return ri;
}

IPathStrategy& PathStrategy() {
  static DefaultPathStrategy s;
  return s;
}

}  // namespace dash
