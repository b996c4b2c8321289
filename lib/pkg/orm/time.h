// The record time type: an instant with the zone it is expressed in (UTC, the process's local
// zone, or a fixed offset). JSON form "2006-01-02 15:04:05" in the value's own zone; reads also
// take 10-digit Unix seconds, 13-digit Unix milliseconds and RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/orm/error.h"

namespace orm {

struct Value;

class Zone {
 public:
  enum class Kind : std::uint8_t { kUTC, kLocal, kFixed };
  static Zone UTC() { return Zone(Kind::kUTC, 0); }
  static Zone Local() { return Zone(Kind::kLocal, 0); }
  static Zone Fixed(int offset_seconds) { return Zone(Kind::kFixed, offset_seconds); }
  Kind kind() const { return kind_; }
  // Seconds east of UTC at the given instant (Unix seconds).
  int OffsetAt(std::int64_t unix_sec) const;
  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  Zone(Kind k, int off) : kind_(k), offset_(off) {}
  Kind kind_ = Kind::kUTC;
  int offset_ = 0;
};

class Time {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC

  Time() = default;  // the zero time, 0001-01-01 00:00:00 UTC
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0, Zone zone = Zone::Local());
  static Time UnixMilli(std::int64_t ms, Zone zone = Zone::Local());
  static Time FromSys(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());
  // Wall time in a zone (Local: the process's zone rules). Fields are not range-checked.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone);

  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  std::int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int Nanosecond() const { return nsec_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  const Zone& zone() const { return zone_; }
  int Offset() const { return zone_.OffsetAt(sec_); }  // seconds east of UTC

  Time In(Zone z) const { Time t = *this; t.zone_ = z; return t; }
  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }
  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;
  std::chrono::system_clock::time_point ToSys() const;

  // Calendar fields in the value's zone.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday

  // Instant comparison (zones do not matter).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // "2006-01-02 15:04:05" in the value's zone.
  std::string DateTime() const;
  // RFC 3339 with trimmed fractional seconds ("2006-01-02T15:04:05.999999999Z07:00").
  std::string MarshalText() const;
  Status UnmarshalText(std::string_view s);
  // "2006-01-02 15:04:05.999999999-07:00": the database text form.
  std::string DbText() const;

  std::string MarshalJSON() const;  // with the double quotes
  Status UnmarshalJSON(std::string_view raw);

  Value DbValue() const;
  Status DbScan(const Value& v);

 private:
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  Zone zone_ = Zone::UTC();
};

Time Now();

// A reading pattern for texts shaped like the sample (date, optional time, fraction, offset).
class Layout {
 public:
  std::string text() const;  // in Go's reference notation, e.g. "2006-01-02 15:04:05.000-07:00"
  // Reads s; a text without offset is UTC.
  Result<Time> Parse(std::string_view s) const;
  bool empty() const { return elems_.empty(); }

 private:
  friend Layout ParseTimeToLayout(std::string_view sample);
  enum class E : std::uint8_t { kYear, kMonth, kDay, kHour, kMinute, kSecond, kLit, kOffset, kFrac };
  struct Elem {
    E kind;
    char lit;
  };
  std::vector<Elem> elems_;
};
Layout ParseTimeToLayout(std::string_view sample);

// n characters drawn from "a-zA-Z1234567890" with a process-wide, unpredictably seeded source.
std::string GenerateRandomString(int n);

}  // namespace orm
