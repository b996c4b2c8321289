// The segment index over the recording folders:
//   <root>/<device id>/<channel id>/<YYYYMMDD>/<start>-<duration ms>.<ts|mp4|m4s>
// Listings of a range, month strings, the playlist readers and the playback playlist.
//
// Day folders are cached by their modification time, so a listing costs one folder walk per
// change (a retention delete, a file copied in) instead of one per request; the recorder tells
// the index of each segment it moves in, and the cached listing takes it without a walk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cloud {

// A segment that began up to this long before the range start still covers it.
inline constexpr int64_t kLeadMs = 30'000;
// Room reserved for a listing's reply text so that a day of segments (21,600 addresses take
// about 2.3 MB) is written without regrowing; room never written costs no memory.
inline constexpr size_t kListingReplyRoom = size_t{4} << 20;
// The longest range one listing, playlist or download may span.
inline constexpr int64_t kMaxSpanMs = int64_t{7} * 24 * 3600 * 1000;

// Error texts of the index.
inline constexpr std::string_view kErrMonth = "月份有误";
inline constexpr std::string_view kErrSpanReversed = "结束时间早于开始时间";
inline constexpr std::string_view kErrSpanTooLong = "时间范围超过7天";
inline constexpr std::string_view kErrBadName = "设备或通道名称有误";

// One channel's recordings below a storage root.
struct File {
  std::string DeviceID;
  std::string ChannelID;
  std::string PrefixDir;  // the storage root, absolute
  std::string SMSURL;     // not used by the local index

  // Segment paths of [start, end] (epoch ms) and the one running at start, relative to
  // PrefixDir: "<device>/<channel>/<YYYYMMDD>/<name>". A reversed or over-long range and a
  // device or channel that is not one plain folder name are refused.
  std::expected<std::vector<std::string>, std::string> GetTsListByDay(int64_t start, int64_t end) const;
  // The same paths handed to visit in turn, each view valid during its call: no list is made.
  std::expected<void, std::string> ForEachTsByDay(int64_t start, int64_t end,
                                                  const std::function<void(std::string_view)>& visit) const;
  // One character per day of the month "YYYYMM": '1' when its day folder exists.
  std::expected<std::string, std::string> GetRecordByMonth(const std::string& month) const;
};

// True for a name that is one plain path element: not empty, not "." or "..", no "/", "\\"
// or NUL, at most 255 bytes.
bool ValidPathElement(std::string_view name);

// Local dates "YYYYMMDD" from the earlier time's day to the later one's, both included.
std::vector<std::string> DateRange(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b);
// Local date "YYYYMMDD" of an epoch-ms instant.
std::string DayOf(int64_t ms);

// Epoch ms of a segment name's start: 10 digits (s), 13 digits (ms) or YYYYMMDDhhmmss (local).
std::expected<int64_t, std::string> parseStart(std::string_view text);

// The playlist's lines that do not begin with "#", each with its "\n".
std::vector<std::string> GetTsListByM3u8(std::string_view playlist);
// The same lines without their "\n".
std::vector<std::string> GetLinksByM3u8(std::string_view playlist);
// The paths whose start (13 digits after the last "/") lies in [start, end] or less than
// kLeadMs before start, in input order. Shorter names are skipped.
std::vector<std::string> GetTsListByInterval(const std::vector<std::string>& paths, int64_t start, int64_t end);

// The playback playlist of the segment addresses (see m3u8::MediaPlaylist); addresses that
// do not name a segment are skipped. Never fails.
std::expected<std::string, std::string> GeneranM3u8(const std::vector<std::string>& datas);
// The same over views of the addresses.
std::expected<std::string, std::string> GeneranM3u8Views(std::span<const std::string_view> datas);

// Checks a requested range: refused when reversed or longer than kMaxSpanMs.
std::expected<void, std::string> CheckSpan(int64_t start, int64_t end);

// The day folder's mtime in ns, -1 when it cannot be read: taken just before a segment is
// moved in, for SegmentAdded.
int64_t DayFolderMtime(const std::string& dayDir);
// The recorder moved the segment `name` into dayDir, whose mtime was mtimeBeforeNs just
// before: a cached listing that was complete then takes the name in place.
void SegmentAdded(const std::string& dayDir, std::string_view name, int64_t mtimeBeforeNs);

// Cache statistics of the day-folder index (benchmarks and tests).
struct IndexStats {
  uint64_t hits = 0;
  uint64_t scans = 0;
  size_t folders = 0;
  size_t entries = 0;
  uint64_t told = 0;  // segments taken in place
};
IndexStats DefaultIndexStats();
// Drops every cached folder (tests).
void ResetDefaultIndex();

}  // namespace cloud
