// Playlist readers and the playback playlist of a list of segment addresses.
#include <charconv>

#include <fmt/format.h>

#include "lib/pkg/logger/slog.h"
#include "lib/recording/cloud/index.h"
#include "lib/recording/m3u8/m3u8.h"

namespace cloud {

namespace {

bool ParseInt(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

template <typename F>
void ForEachLine(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return;  // text after the last line feed is no line
    f(text.substr(at, nl - at + 1));
    at = nl + 1;
  }
}

// The last path element of an address, its query cut off.
std::string_view LastElement(std::string_view addr) {
  addr = addr.substr(0, addr.find('?'));
  size_t slash = addr.rfind('/');
  return slash == std::string_view::npos ? addr : addr.substr(slash + 1);
}

}  // namespace

std::vector<std::string> GetTsListByM3u8(std::string_view playlist) {
  std::vector<std::string> out;
  ForEachLine(playlist, [&](std::string_view line) {
    if (!line.starts_with('#')) out.emplace_back(line);
  });
  return out;
}

std::vector<std::string> GetLinksByM3u8(std::string_view playlist) {
  std::vector<std::string> out;
  ForEachLine(playlist, [&](std::string_view line) {
    if (!line.starts_with('#')) out.emplace_back(line.substr(0, line.size() - 1));
  });
  return out;
}

std::vector<std::string> GetTsListByInterval(const std::vector<std::string>& paths, int64_t start, int64_t end) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
    if (name.size() < 13) continue;
    int64_t s = 0;
    if (!ParseInt(name.substr(0, 13), s)) s = 0;
    int64_t before = start - s;
    if ((before > 0 && before < kLeadMs) || (s >= start && s <= end)) out.push_back(p);
  }
  return out;
}

std::expected<std::string, std::string> GeneranM3u8(const std::vector<std::string>& datas) {
  std::vector<std::string_view> views(datas.begin(), datas.end());
  return GeneranM3u8Views(views);
}

std::expected<std::string, std::string> GeneranM3u8Views(std::span<const std::string_view> datas) {
  m3u8::MediaPlaylist pl;
  pl.Reserve(datas.size());
  bool have = false;
  int64_t prevEnd = 0;
  std::string_view prevExt;
  for (std::string_view addr : datas) {
    // The segment's name is looked for in the last path element only: a host or folder
    // holding ".ts" or ".mp4" is no segment name.
    std::string_view last = LastElement(addr);
    size_t at = last.find(".mp4");
    if (at == std::string_view::npos) at = last.find(".ts");
    if (at == std::string_view::npos) at = last.find(".m4s");
    if (at == std::string_view::npos) continue;
    std::string_view name = last.substr(0, at);
    size_t dash = name.find('-');
    if (dash == std::string_view::npos) continue;
    std::string_view second = name.substr(dash + 1);
    second = second.substr(0, second.find('-'));
    int64_t start = 0, dur = 0;
    if (!ParseInt(name.substr(0, dash), start) || !ParseInt(second, dur)) {
      slog::Error("strconv.ParseInt failed,GeneranM3u8(datas)",
                  slog::Err(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", name)));
      continue;
    }
    size_t dot = last.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : last.substr(dot);
    bool disc = have && (start > prevEnd + 2000 || ext != prevExt);
    have = true;
    prevEnd = start + dur;
    prevExt = ext;
    pl.Append(addr, static_cast<double>(dur) / 1000.0, disc);
  }
  return pl.Encode();
}

}  // namespace cloud
