#include "vidadedav/pkg/hls/path_strategy.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace hls {

namespace {

// Splits at the first "_": (A, B, true), or (name, "", false) without one.
struct NameHalves {
  std::string_view a;
  std::string_view b;
  bool split = false;
};
NameHalves SplitStreamName(std::string_view name) {
  size_t i = name.find('_');
  if (i == std::string_view::npos) return {name, {}, false};
  return {name.substr(0, i), name.substr(i + 1), true};
}

std::string StreamNameBeforeSecondDash(std::string_view fileName) {
  int dashes = 0;
  for (size_t i = fileName.size(); i-- > 0;) {
    if (fileName[i] == '-' && ++dashes == 2) return std::string(fileName.substr(0, i));
  }
  return std::string(fileName);
}

// The file name split once at its last ".".
struct FileParts {
  std::string base;
  std::string type;
};
FileParts SplitFile(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(piece);
        ++dotdots;
      }
      continue;
    }
    out.push_back(piece);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r.append(out[k]);
  }
  if (r.empty()) return ".";
  return r;
}

std::string JoinPath(std::initializer_list<std::string_view> pieces) {
  std::string s;
  bool any = false;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (any) s += '/';
    s.append(p);
    any = true;
  }
  if (!any) return {};
  return CleanPath(s);
}

bool IsPathInside(std::string_view root, std::string_view path) {
  std::string r = CleanPath(root);
  std::string p = CleanPath(path);
  if (r == ".") return p != "." && p != ".." && !p.starts_with("/") && !p.starts_with("../");
  if (r == "/") return p.size() > 1 && p.front() == '/';
  return p.size() > r.size() + 1 && p.starts_with(r) && p[r.size()] == '/';
}

bool IsSafeStreamName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  auto dotty = [](std::string_view s) { return s == "." || s == ".."; };
  if (dotty(name)) return false;
  NameHalves h = SplitStreamName(name);
  return !(h.split && (dotty(h.a) || dotty(h.b)));
}

bool IsFixedPlaylistName(std::string_view f) {
  return f == kTsLivePlaylist || f == kTsRecordPlaylist || f == kFmp4LivePlaylist || f == kFmp4RecordPlaylist;
}

// ---- DefaultPathStrategy ----

// Live fMP4 media segments end in ".m4s" so that a request for one never resolves to the
// initialisation segment "<stream>.mp4" (the mapping reads every ".mp4" as that).
std::string DefaultPathStrategy::GetFmp4FileName(const std::string& streamName, int id, int64_t startMs) {
  return fmt::format("{}-{}-{}.m4s", streamName, startMs, id);
}
std::string DefaultPathStrategy::GetFmp4FileNameWithPath(const std::string& outPath, const std::string& fileName) {
  return JoinPath({outPath, fileName});
}
std::string DefaultPathStrategy::GetFmp4LiveM3u8FileName(const std::string& outPath, const std::string&) {
  return JoinPath({outPath, kFmp4LivePlaylist});
}
std::string DefaultPathStrategy::GetFmp4RecordM3u8FileName(const std::string& outPath, const std::string&) {
  return JoinPath({outPath, kFmp4RecordPlaylist});
}
std::string DefaultPathStrategy::GetInitFmp4FileName(const std::string& outPath, const std::string& streamName) {
  return outPath + "/" + streamName + ".mp4";
}
std::string DefaultPathStrategy::GetMuxerOutPath(const std::string& root, const std::string& streamName) {
  return JoinPath({root, streamName});
}
std::string DefaultPathStrategy::GetTsFileName(const std::string& streamName, int id, int64_t startMs) {
  return fmt::format("{}-{}-{}.ts", streamName, startMs, id);
}
std::string DefaultPathStrategy::GetTsFileNameWithPath(const std::string& outPath, const std::string& fileName) {
  return JoinPath({outPath, fileName});
}
std::string DefaultPathStrategy::GetTsLiveM3u8FileName(const std::string& outPath, const std::string&) {
  return JoinPath({outPath, kTsLivePlaylist});
}
std::string DefaultPathStrategy::GetTsRecordM3u8FileName(const std::string& outPath, const std::string&) {
  return JoinPath({outPath, kTsRecordPlaylist});
}
std::string DefaultPathStrategy::getStreamNameFromTsFileName(std::string_view f) {
  return StreamNameBeforeSecondDash(f);
}
std::string DefaultPathStrategy::getStreamNameFromFmp4FileName(std::string_view f) {
  return StreamNameBeforeSecondDash(f);
}

RequestInfo DefaultPathStrategy::GetRequestInfo(base::UrlContext& urlCtx, const std::string& root) {
  RequestInfo ri;
  const std::string& fileName = urlCtx.LastItemOfPath;
  FileParts fp = SplitFile(fileName);
  if (fp.type == "m3u8") {
    ri.StreamName = fp.base;
    ri.FileNameWithPath = JoinPath({root, fp.base, fileName});
  } else if (fp.type == "ts" || fp.type == "m4s") {
    ri.StreamName = StreamNameBeforeSecondDash(fileName);
    ri.FileNameWithPath = JoinPath({root, ri.StreamName, fileName});
  } else if (fp.type == "mp4") {
    ri.StreamName = fp.base;
    ri.FileNameWithPath = JoinPath({root, fp.base, fileName});
  }
  return ri;
}

// ---- KorvanePathStrategy ----

std::string RecordMuxerOutPath(const std::string& root, const std::string& streamName) {
  NameHalves h = SplitStreamName(streamName);
  if (h.split) return JoinPath({root, h.a, h.b});
  return JoinPath({root, streamName});
}

RequestInfo KorvanePathStrategy::GetRequestInfo(base::UrlContext& urlCtx, const std::string& root) {
  RequestInfo ri;
  const std::string& fileName = urlCtx.LastItemOfPath;
  FileParts fp = SplitFile(fileName);
  const std::string& folder = urlCtx.PathWithoutLastItem;
  size_t slash = folder.rfind('/');
  std::string parent = slash == std::string::npos ? "ts" : folder.substr(slash + 1);

  auto resolve = [&](std::string stream, const std::string& file) {
    ri.FileNameWithPath = JoinPath({GetMuxerOutPath(root, stream), file});
    ri.StreamName = std::move(stream);
  };
  if (fp.type == "m3u8") {
    if (IsFixedPlaylistName(fileName)) {
      const std::string& path = urlCtx.Path;
      size_t last = path.rfind('/');
      std::string stream;
      if (last != std::string::npos && last > 0) {
        size_t prev = path.rfind('/', last - 1);
        stream = path.substr(prev == std::string::npos ? 0 : prev + 1, last - (prev == std::string::npos ? 0 : prev + 1));
      }
      resolve(stream, fileName);
    } else if (parent == "ts") {
      resolve(fp.base, kTsLivePlaylist);
    } else {
      resolve(fp.base, kFmp4LivePlaylist);
    }
  } else if (fp.type == "ts" || fp.type == "m4s") {
    resolve(StreamNameBeforeSecondDash(fileName), fileName);
  } else if (fp.type == "mp4") {
    resolve(fp.base, fileName);
  }
  return ri;
}

IPathStrategy& PathStrategy() {
  static KorvanePathStrategy s;
  return s;
}

// ---- recording layout ----

std::string LocalDay(int64_t unixMs) {
  std::time_t secs = static_cast<std::time_t>(unixMs / 1000);
  if (unixMs % 1000 < 0) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string RecordSegmentPath(const std::string& root, const std::string& streamName, int64_t startMs,
                              double durationSec, std::string_view ext) {
  NameHalves h = SplitStreamName(streamName);
  if (!h.split) return {};
  // printf's %.0f rounds to nearest, ties to even, as the recording readers expect.
  char ms[64];
  std::snprintf(ms, sizeof ms, "%.0f", durationSec * 1000);
  std::string file = fmt::format("{}-{}.{}", startMs, ms, ext);
  return JoinPath({root, h.a, h.b, LocalDay(startMs), file});
}

}  // namespace hls
