#include "vidadedav/pkg/httpapi/api/record_files.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "vidadedav/pkg/httpapi/api/response.h"

namespace api {

namespace fs = std::filesystem;

namespace {

// A segment that began this long before the range start still covers it.
constexpr int64_t kLeadMs = 30'000;
// The longest day folder scan: a range of more than a year is cut there.
constexpr int kMaxDays = 400;

std::string DayText(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Local midnight of the day holding secs.
std::time_t DayStart(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::time_t NextDay(std::time_t day) {
  std::tm tm{};
  localtime_r(&day, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::vector<std::string> SortedFiles(const fs::path& dir, std::error_code& ec) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (it->is_regular_file(fec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The start of a segment file, or nullopt (logged) for a name that does not carry one.
std::optional<int64_t> SegmentStart(const std::string& name) {
  auto dash = name.find('-');
  if (dash == std::string::npos || name.find('-', dash + 1) != std::string::npos) {
    Log().Errorf("分割文件出错 file={}", name);
    return std::nullopt;
  }
  int64_t v = 0;
  auto [p, err] = std::from_chars(name.data(), name.data() + dash, v);
  if (err != std::errc() || p != name.data() + dash) {
    Log().Errorf("解析时间出错 file={}", name);
    return std::nullopt;
  }
  return v;
}

// Appends the day folder's segments whose start lies in [from, to].
void ListDay(const fs::path& chan, const std::string& rel, const std::string& day, int64_t from, int64_t to,
             std::vector<std::string>& out, std::error_code& ec) {
  for (const auto& name : SortedFiles(chan / day, ec)) {
    if (name.size() <= 12) continue;
    auto s = SegmentStart(name);
    if (s && *s >= from && *s <= to) out.push_back(rel + "/" + day + "/" + name);
  }
}

}  // namespace

std::expected<std::string, std::string> GetRecordByMonth(const std::string& device, const std::string& channel,
                                                         const std::string& storage, const std::string&,
                                                         const std::string& yyyymm) {
  if (yyyymm.size() != 6) return std::unexpected("月份有误");
  int year = 0, month = 0;
  auto [p, err] = std::from_chars(yyyymm.data(), yyyymm.data() + 4, year);
  if (err != std::errc() || p != yyyymm.data() + 4)
    return std::unexpected(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", yyyymm.substr(0, 4)));
  auto [p2, err2] = std::from_chars(yyyymm.data() + 4, yyyymm.data() + 6, month);
  if (err2 != std::errc() || p2 != yyyymm.data() + 6 || month < 1 || month > 12) return std::string();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1];
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) days = 29;
  fs::path chan = fs::path(storage) / device / channel;
  std::string out;
  for (int d = 1; d <= days; ++d) {
    std::error_code ec;
    out += fs::is_directory(chan / fmt::format("{}{:02}", yyyymm, d), ec) ? '1' : '0';
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> GetTsListByDay(const std::string& device,
                                                                    const std::string& channel,
                                                                    const std::string& storage, const std::string&,
                                                                    int64_t start_ms, int64_t end_ms) {
  std::vector<std::string> out;
  if (end_ms < start_ms) return out;
  fs::path chan = fs::path(storage) / device / channel;
  std::string rel = device + "/" + channel;
  int64_t from = start_ms - kLeadMs;
  std::time_t first = DayStart(static_cast<std::time_t>(start_ms / 1000));
  // A range that starts within the lead time after midnight may begin in yesterday's last segment.
  if (from / 1000 < first) {
    std::error_code ec;
    std::time_t prev = DayStart(first - 1);
    ListDay(chan, rel, DayText(prev), from, end_ms, out, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  }
  std::time_t last = DayStart(static_cast<std::time_t>(end_ms / 1000));
  int n = 0;
  for (std::time_t day = first; day <= last && n < kMaxDays; day = NextDay(day), ++n) {
    std::error_code ec;
    ListDay(chan, rel, DayText(day), from, end_ms, out, ec);
  }
  return out;
}

}  // namespace api
