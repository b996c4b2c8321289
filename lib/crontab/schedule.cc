#include "lib/crontab/schedule.h"

#include <ctime>
#include <vector>

#include "internal/conf/duration.h"

namespace crontab {
namespace {

constexpr std::uint64_t kStarBit = 1ull << 63;

struct Bounds {
  int min, max;
  const char* const* names;  // lower-case, indexed from min
  int name_count;
};

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSeconds{0, 59, nullptr, 0};
const Bounds kMinutes{0, 59, nullptr, 0};
const Bounds kHours{0, 23, nullptr, 0};
const Bounds kDom{1, 31, nullptr, 0};
const Bounds kMonth{1, 12, kMonths, 12};
const Bounds kDow{0, 6, kDays, 7};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    auto j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

std::expected<int, std::string> ParseInt(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::unexpected("failed to parse int from " + std::string(s));
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("failed to parse int from " + std::string(s));
    v = v * 10 + (c - '0');
  }
  return v;
}

std::expected<int, std::string> ParseValue(std::string_view s, const Bounds& b) {
  if (b.names) {
    std::string l = Lower(s);
    for (int i = 0; i < b.name_count; ++i) {
      if (l == b.names[i]) return b.min + i;
    }
  }
  return ParseInt(s);
}

// One range: "*", "?", "a", "a-b", each with an optional "/step".
std::expected<std::uint64_t, std::string> ParseRange(std::string_view expr, const Bounds& b) {
  auto range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return std::unexpected("too many slashes: " + std::string(expr));
  auto low_high = Split(range_and_step[0], '-');
  bool single = low_high.size() == 1;
  int start, end;
  std::uint64_t extra = 0;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (!single) return std::unexpected("too many hyphens: " + std::string(expr));
    start = b.min;
    end = b.max;
    extra = kStarBit;
  } else {
    auto s = ParseValue(low_high[0], b);
    if (!s) return std::unexpected(s.error());
    start = *s;
    if (single) {
      end = start;
    } else if (low_high.size() == 2) {
      auto e = ParseValue(low_high[1], b);
      if (!e) return std::unexpected(e.error());
      end = *e;
    } else {
      return std::unexpected("too many hyphens: " + std::string(expr));
    }
  }
  int step = 1;
  if (range_and_step.size() == 2) {
    auto st = ParseInt(range_and_step[1]);
    if (!st) return std::unexpected(st.error());
    step = *st;
    if (single) end = b.max;  // "N/step" means N-max/step
    if (step > 1) extra = 0;
  }
  if (start < b.min) return std::unexpected("beginning of range (" + std::to_string(start) + ") below minimum (" + std::to_string(b.min) + "): " + std::string(expr));
  if (end > b.max) return std::unexpected("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) + "): " + std::string(expr));
  if (start > end) return std::unexpected("beginning of range (" + std::to_string(start) + ") beyond end of range (" + std::to_string(end) + "): " + std::string(expr));
  if (step <= 0) return std::unexpected("step of range should be a positive number: " + std::string(expr));
  std::uint64_t bits = 0;
  for (int i = start; i <= end; i += step) bits |= 1ull << i;
  return bits | extra;
}

std::expected<std::uint64_t, std::string> ParseField(std::string_view field, const Bounds& b) {
  std::uint64_t bits = 0;
  for (auto part : Split(field, ',')) {
    auto r = ParseRange(part, b);
    if (!r) return std::unexpected(r.error());
    bits |= *r;
  }
  return bits;
}

class SpecSchedule : public Schedule {
 public:
  std::uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  WallTime Next(WallTime t) const override {
    // Whole seconds from the next second on.
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    if (std::chrono::system_clock::from_time_t(s) > t) --s;  // to_time_t may round up
    s += 1;
    std::tm tm{};
    localtime_r(&s, &tm);
    bool added = false;
    int year_limit = tm.tm_year + 5;
  wrap:
    if (tm.tm_year > year_limit) return WallTime{};
    while (!(month & (1ull << (tm.tm_mon + 1)))) {
      if (!added) {
        added = true;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      }
      tm.tm_mon += 1;
      Normalize(tm);
      if (tm.tm_mon == 0) goto wrap;
    }
    while (!DayMatches(tm)) {
      if (!added) {
        added = true;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      }
      tm.tm_mday += 1;
      tm.tm_hour = 0;  // day steps land on midnight even across a DST change
      Normalize(tm);
      if (tm.tm_mday == 1) goto wrap;
    }
    while (!(hour & (1ull << tm.tm_hour))) {
      if (!added) {
        added = true;
        tm.tm_min = tm.tm_sec = 0;
      }
      AddSeconds(tm, 3600);
      if (tm.tm_hour == 0) goto wrap;
    }
    while (!(minute & (1ull << tm.tm_min))) {
      if (!added) {
        added = true;
        tm.tm_sec = 0;
      }
      AddSeconds(tm, 60);
      if (tm.tm_min == 0) goto wrap;
    }
    while (!(second & (1ull << tm.tm_sec))) {
      if (!added) added = true;
      AddSeconds(tm, 1);
      if (tm.tm_sec == 0) goto wrap;
    }
    std::tm copy = tm;
    copy.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&copy));
  }

 private:
  static void Normalize(std::tm& tm) {
    tm.tm_isdst = -1;
    std::time_t s = std::mktime(&tm);
    localtime_r(&s, &tm);
  }
  static void AddSeconds(std::tm& tm, int n) {
    std::tm copy = tm;
    copy.tm_isdst = -1;
    std::time_t s = std::mktime(&copy) + n;
    localtime_r(&s, &tm);
  }
  bool DayMatches(const std::tm& tm) const {
    bool dom_match = dom & (1ull << tm.tm_mday);
    bool dow_match = dow & (1ull << tm.tm_wday);
    if ((dom & kStarBit) || (dow & kStarBit)) return dom_match && dow_match;
    return dom_match || dow_match;
  }
};

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds d) : d_(d) {}
  // t plus the interval, on a whole second.
  WallTime Next(WallTime t) const override {
    auto whole = std::chrono::floor<std::chrono::seconds>(t);
    return whole + d_;
  }

 private:
  std::chrono::seconds d_;
};

std::unique_ptr<SpecSchedule> AllOf(std::uint64_t sec, std::uint64_t min, std::uint64_t hour, std::uint64_t dom,
                                    std::uint64_t month, std::uint64_t dow) {
  auto s = std::make_unique<SpecSchedule>();
  s->second = sec;
  s->minute = min;
  s->hour = hour;
  s->dom = dom;
  s->month = month;
  s->dow = dow;
  return s;
}

std::uint64_t All(const Bounds& b) {
  std::uint64_t bits = 0;
  for (int i = b.min; i <= b.max; ++i) bits |= 1ull << i;
  return bits | kStarBit;
}

std::expected<std::unique_ptr<Schedule>, std::string> ParseDescriptor(std::string_view spec) {
  std::string s = Lower(spec);
  std::uint64_t one = 1;
  if (s == "@yearly" || s == "@annually") return AllOf(one, one, one, one << 1, one << 1, All(kDow));
  if (s == "@monthly") return AllOf(one, one, one, one << 1, All(kMonth), All(kDow));
  if (s == "@weekly") return AllOf(one, one, one, All(kDom), All(kMonth), one);
  if (s == "@daily" || s == "@midnight") return AllOf(one, one, one, All(kDom), All(kMonth), All(kDow));
  if (s == "@hourly") return AllOf(one, one, All(kHours), All(kDom), All(kMonth), All(kDow));
  constexpr std::string_view kEvery = "@every ";
  if (spec.size() > kEvery.size() && Lower(spec.substr(0, kEvery.size())) == kEvery) {
    auto d = conf::ParseDuration(spec.substr(kEvery.size()));
    if (!d) return std::unexpected("failed to parse duration " + std::string(spec) + ": " + d.error());
    // Whole seconds, at least one.
    std::int64_t secs = *d / 1'000'000'000;
    if (*d % 1'000'000'000 > 0) ++secs;
    if (secs < 1) secs = 1;
    return std::make_unique<EverySchedule>(std::chrono::seconds(secs));
  }
  return std::unexpected("unrecognized descriptor: " + std::string(spec));
}

}  // namespace

std::expected<std::unique_ptr<Schedule>, std::string> ParseSchedule(std::string_view spec) {
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.front()))) spec.remove_prefix(1);
  while (!spec.empty() && std::isspace(static_cast<unsigned char>(spec.back()))) spec.remove_suffix(1);
  if (spec.empty()) return std::unexpected("empty spec string");
  if (spec.front() == '@') return ParseDescriptor(spec);
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    std::size_t j = i;
    while (j < spec.size() && !std::isspace(static_cast<unsigned char>(spec[j]))) ++j;
    if (j > i) fields.push_back(spec.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6) {
    return std::unexpected("expected exactly 6 fields, found " + std::to_string(fields.size()) + ": " + std::string(spec));
  }
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonth, &kDow};
  std::uint64_t bits[6];
  for (int f = 0; f < 6; ++f) {
    auto b = ParseField(fields[f], *bounds[f]);
    if (!b) return std::unexpected(b.error());
    bits[f] = *b;
  }
  return AllOf(bits[0], bits[1], bits[2], bits[3], bits[4], bits[5]);
}

}  // namespace crontab
