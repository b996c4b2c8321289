/*
 * Turns instants, held as Unix seconds plus nanoseconds and a zone, into calendar fields and text,
 * and parses such text back. Output adds the zone's offset to the seconds and splits the sum with
 * CivilFromUnix. Parsers gather digits into Fields, check them with Valid and pass them to Make,
 * which reaches the instant through Time::Date. Database text takes one more step:
 * ParseTimeToLayout derives a pattern from the text itself, and Layout::Parse reads the text with
 * it. The random string generator stands apart and holds the only mutable shared state, guarded by
 * a mutex.
 */
#include "lib/pkg/orm/time.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

#include "lib/pkg/orm/value.h"

namespace orm {
namespace {

constexpr std::int64_t kDay = 86400;

// Rounds toward minus infinity, where C++ division truncates toward zero. FloorDiv(-1, 86400) is
// -1, so the second before the epoch falls in day -1 and the remainder left over is never
// negative.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. The -3 wraps in unsigned arithmetic and still
  // yields m - 3. March 1 gives day 0, January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01, era 4 and day 135080 of it give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day, hour, minute, second, weekday;
};

// The inverse of DaysFromCivil plus the time of day. The argument is wall seconds, so callers add
// the zone offset first.
Civil CivilFromUnix(std::int64_t wall) {
  std::int64_t days = FloorDiv(wall, kDay);
  std::int64_t secs = wall - days * kDay;
  std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives a year from 0
  // to 399 even on a leap year's last day.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  // January and February were counted with the previous March-based year, so they get one year
  // back.
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // 11 is Thursday (4) plus 7, which keeps the sum positive for days before the epoch: day -1
  // gives 10 % 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return c;
}

// The month must be 1 to 12, since it indexes the table directly.
int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Expects 0 to 999999999. 120000000 prints as ".120000000" and is trimmed to ".12"; a nonzero
// digit stops the trimming before it reaches the dot.
std::string Frac(int nsec) {
  if (nsec == 0) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nsec);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string OffsetText(int off, bool z_for_utc) {
  if (off == 0 && z_for_utc) return "Z";
  char buf[16];
  // The sign is printed separately, so the hours and minutes must come from the magnitude: -12600
  // gives "-03:30".
  int a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

std::string DateTimeText(const Civil& c, char sep) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day, sep,
                c.hour, c.minute, c.second);
  return buf;
}

// Reads exactly n digits at s[i].
bool Digits(std::string_view s, std::size_t& i, int n, int& out) {
  // Checked before any character is read. On failure neither i nor out changes.
  if (i + n > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

// The defaults are midnight on the zero time's date, so a text with only a date yields 00:00:00.
struct Fields {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool has_offset = false;
  int offset = 0;
};

bool Valid(const Fields& f) {
  // The month test has to come before DaysIn, which indexes by month. Lower bounds for the time
  // parts are not needed, because Digits accepts no sign.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysIn(f.year, f.month) && f.hour < 24 &&
         f.minute < 60 && f.second < 60 && f.offset > -86400 && f.offset < 86400;
}

// Fraction digits after a '.', any count (beyond 9 are dropped).
bool Fraction(std::string_view s, std::size_t& i, int& nsec) {
  std::size_t start = i;
  long long v = 0;
  int n = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (n < 9) {
      v = v * 10 + (s[i] - '0');
      ++n;
    }
    ++i;
  }
  if (i == start) return false;
  // Scales to nanoseconds: ".5" reads v = 5 with n = 1 and ends as 500000000.
  for (; n < 9; ++n) v *= 10;
  nsec = static_cast<int>(v);
  return true;
}

// Reads a sign, two-digit hours, a colon and two-digit minutes: "+05:30" gives 19800. i may have
// moved on failure, but off is written only on success.
bool Offset(std::string_view s, std::size_t& i, int& off) {
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int h, m;
  if (!Digits(s, i, 2, h) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!Digits(s, i, 2, m) || h > 23 || m > 59) return false;
  off = sign * (h * 3600 + m * 60);
  return true;
}

// "2006-01-02?15:04:05" with the given separator, then an optional fraction.
bool DateAndTime(std::string_view s, std::size_t& i, char sep, Fields& f) {
  // Each s[i++] relies on the bounds test just before it, so the order of the chain matters.
  // Ranges and leftover text are not checked here; callers use Valid and compare i with the size.
  return Digits(s, i, 4, f.year) && i < s.size() && s[i++] == '-' && Digits(s, i, 2, f.month) && i < s.size() &&
         s[i++] == '-' && Digits(s, i, 2, f.day) && i < s.size() && s[i++] == sep && Digits(s, i, 2, f.hour) &&
         i < s.size() && s[i++] == ':' && Digits(s, i, 2, f.minute) && i < s.size() && s[i++] == ':' &&
         Digits(s, i, 2, f.second) && (i >= s.size() || s[i] != '.' || (++i, Fraction(s, i, f.nsec)));
}

// A parsed offset becomes the local zone when it matches the local offset at that instant.
Time Make(const Fields& f, Zone no_offset_zone) {
  if (!f.has_offset) return Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, no_offset_zone);
  Time t = Time::Date(f.year, f.month, f.day, f.hour, f.minute, f.second, f.nsec, Zone::Fixed(f.offset));
  // The offset is compared at the parsed instant, not at the present one. Where local time is
  // +01:00 in winter and +02:00 in summer, "+02:00" becomes local in July but stays a fixed zone
  // in January.
  if (Zone::Local().OffsetAt(t.Unix()) == f.offset) return t.In(Zone::Local());
  return t;
}

Result<Time> ParseDateTimeLocal(std::string_view s) {
  Fields f;
  std::size_t i = 0;
  if (!DateAndTime(s, i, ' ', f) || i != s.size() || !Valid(f))
    return Fail(Errc::kInvalid, "parsing time \"" + std::string(s) + "\" as \"2006-01-02 15:04:05\": cannot parse");
  return Make(f, Zone::Local());
}

Result<Time> ParseRFC3339(std::string_view s) {
  Fields f;
  std::size_t i = 0;
  bool ok = DateAndTime(s, i, 'T', f);
  if (ok && i < s.size() && s[i] == 'Z') {
    ++i;
    f.has_offset = true;
    f.offset = 0;
  } else if (ok) {
    // Offset fails at the end of the text, so this form cannot omit its zone.
    ok = Offset(s, i, f.offset);
    f.has_offset = true;
  }
  if (!ok || i != s.size() || !Valid(f))
    return Fail(Errc::kInvalid,
                "parsing time \"" + std::string(s) + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  // Make would return the local zone wherever local time has offset 0, so a 'Z' text is put back
  // into UTC explicitly. The instant stays the same.
  if (f.offset == 0 && s[i - 1] == 'Z') return Make(f, Zone::UTC()).In(Zone::UTC());
  return Make(f, Zone::UTC());
}

}  // namespace

int Zone::OffsetAt(std::int64_t unix_sec) const {
  switch (kind_) {
    case Kind::kUTC:
      return 0;
    case Kind::kFixed:
      return offset_;
    case Kind::kLocal: {
      std::time_t t = static_cast<std::time_t>(unix_sec);
      std::tm tm{};
      if (!localtime_r(&t, &tm)) return 0;
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

Time Time::Unix(std::int64_t sec, std::int64_t nsec, Zone zone) {
  // Moves whole seconds out of nsec, leaving 0 to 999999999. Unix(0, -1) becomes second -1 with
  // 999999999 ns. Comparison looks at seconds before nanoseconds and depends on this form.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.zone_ = zone;
  return t;
}

Time Time::UnixMilli(std::int64_t ms, Zone zone) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000, zone); }

Time Time::FromSys(std::chrono::system_clock::time_point tp, Zone zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns, zone);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, Zone zone) {
  std::int64_t y = year, m = month - 1;
  // Months outside 1 to 12 carry into the year, as DaysFromCivil needs a real month: 13 becomes
  // January of the next year, 0 December of the year before.
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Days are added as seconds from the first of the month, so day 32 simply runs into the next
  // month.
  std::int64_t wall = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) * kDay + (static_cast<std::int64_t>(day) - 1) * kDay +
                      static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(min) * 60 + sec;
  // The offset depends on the instant, which is not known yet, so the wall time stands in for it
  // and the offset is looked up again at the result. If local time goes from +1h to +2h at 01:00
  // UTC, wall 01:30 first gives 23:30 the day before; the offset there is +1h, which corrects it
  // to 00:30.
  std::int64_t utc = wall - zone.OffsetAt(wall);
  int off2 = zone.OffsetAt(utc);
  if (wall - off2 != utc) utc = wall - off2;
  return Unix(utc, nsec, zone);
}

Time Time::Add(Duration d) const { return Unix(sec_, nsec_ + d.count(), zone_); }
// The difference is counted in 64-bit nanoseconds, so the two instants must lie within about 292
// years of each other.
Time::Duration Time::Sub(const Time& o) const { return Duration((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_)); }
std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

int Time::Year() const { return static_cast<int>(CivilFromUnix(sec_ + Offset()).year); }
int Time::Month() const { return CivilFromUnix(sec_ + Offset()).month; }
int Time::Day() const { return CivilFromUnix(sec_ + Offset()).day; }
int Time::Hour() const { return CivilFromUnix(sec_ + Offset()).hour; }
int Time::Minute() const { return CivilFromUnix(sec_ + Offset()).minute; }
int Time::Second() const { return CivilFromUnix(sec_ + Offset()).second; }
int Time::Weekday() const { return CivilFromUnix(sec_ + Offset()).weekday; }

std::string Time::DateTime() const { return DateTimeText(CivilFromUnix(sec_ + Offset()), ' '); }

std::string Time::MarshalText() const {
  // Read once, so that the printed wall time and the printed offset agree.
  int off = Offset();
  return DateTimeText(CivilFromUnix(sec_ + off), 'T') + Frac(nsec_) + OffsetText(off, true);
}

Status Time::UnmarshalText(std::string_view s) {
  auto t = ParseRFC3339(s);
  if (!t) return std::unexpected(t.error());
  *this = *t;
  return {};
}

// UTC is written as "+00:00" rather than "Z", because ParseTimeToLayout recognises an offset by
// its sign when DbScan reads the text back.
std::string Time::DbText() const {
  int off = Offset();
  return DateTimeText(CivilFromUnix(sec_ + off), ' ') + Frac(nsec_) + OffsetText(off, false);
}

// Fraction and offset are left out; UnmarshalJSON reads this form as wall time of the local zone.
std::string Time::MarshalJSON() const { return "\"" + DateTime() + "\""; }

Status Time::UnmarshalJSON(std::string_view b) {
  // 1. Bare integers: 10 digits are Unix seconds, 13 digits Unix milliseconds.
  std::size_t start = (!b.empty() && (b[0] == '-' || b[0] == '+')) ? 1 : 0;
  bool is_int = b.size() > start;
  for (std::size_t i = start; i < b.size() && is_int; ++i) is_int = b[i] >= '0' && b[i] <= '9';
  if (is_int) {
    std::int64_t n = 0;
    // std::from_chars accepts a leading minus but not a plus.
    auto digits = b[0] == '+' ? b.substr(1) : b;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && p == digits.data() + digits.size()) {
      // The length includes any sign. Integers of other lengths fall through to the last step,
      // which rejects them for lack of quotes.
      if (b.size() == 10) {
        *this = Unix(n, 0, Zone::Local());
        return {};
      }
      if (b.size() == 13) {
        *this = UnixMilli(n, Zone::Local());
        return {};
      }
    }
  } else {
    // 2. The date-time form, as a wall time of the local zone.
    std::string_view s = b;
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // A failure here is not final: quoted RFC 3339 text also comes this way and is tried below.
    if (auto t = ParseDateTimeLocal(s)) {
      *this = *t;
      return {};
    }
  }
  // 3. The standard form: null or an RFC 3339 text.
  if (b == "null") return {};
  // The length test also keeps a lone quote, which is both front and back, from making size() - 2
  // wrap around.
  if (b.size() < 2 || b.front() != '"' || b.back() != '"')
    return Fail(Errc::kInvalid, "Time.UnmarshalJSON: input is not a JSON string");
  return UnmarshalText(b.substr(1, b.size() - 2));
}

// Pairs with FromValue, which turns NULL back into the zero time before DbScan is called.
Value Time::DbValue() const { return IsZero() ? Value() : Value(*this); }

Status Time::DbScan(const Value& v) {
  if (const auto* s = v.get<std::string>()) {
    Layout layout = ParseTimeToLayout(*s);
    auto t = layout.Parse(*s);
    if (!t) return Fail(Errc::kInvalid, "pkg: can not convert " + *s + " to timestamptz layout[" + layout.text() + "]");
    *this = *t;
    return {};
  }
  if (const auto* t = v.get<Time>()) {
    *this = *t;
    return {};
  }
  // NULL, numbers and other kinds end here, with the value unchanged.
  return Fail(Errc::kInvalid, "pkg: can not convert " + v.ToString() + " to timestamptz");
}

Time Now() { return Time::FromSys(std::chrono::system_clock::now(), Zone::Local()); }

Layout ParseTimeToLayout(std::string_view s) {
  using E = Layout::E;
  Layout l;
  auto add = [&](E k, char c = 0) { l.elems_.push_back({k, c}); };
  // Shorter texts leave the layout empty, which Parse rejects. The two date separators are copied
  // from the sample, so "2024/05/06" works as well as dashes.
  if (s.size() >= 8) {
    add(E::kYear);
    add(E::kLit, s[4]);
    add(E::kMonth);
    add(E::kLit, s[7]);
    add(E::kDay);
  }
  if (s.size() > 18) {
    add(E::kLit, ' ');
    add(E::kHour);
    add(E::kLit, ':');
    add(E::kMinute);
    add(E::kLit, ':');
    add(E::kSecond);
  }
  if (s.size() < 20) return l;
  // Index 19 is the first character after the seconds. "2024-05-06 07:08:09.12+02:00" adds a dot,
  // two fraction digits and an offset, and the offset element covers the rest. Any other character
  // counts as a fraction digit and is left for Parse to refuse.
  for (std::size_t i = 19; i < s.size(); ++i) {
    if (s[i] == '+' || s[i] == '-') {
      add(E::kOffset);
      break;
    }
    if (s[i] == '.')
      add(E::kLit, '.');
    else
      add(E::kFrac);
  }
  return l;
}

std::string Layout::text() const {
  std::string out;
  for (const auto& e : elems_) {
    switch (e.kind) {
      case E::kYear: out += "2006"; break;
      case E::kMonth: out += "01"; break;
      case E::kDay: out += "02"; break;
      case E::kHour: out += "15"; break;
      case E::kMinute: out += "04"; break;
      case E::kSecond: out += "05"; break;
      case E::kLit: out += e.lit; break;
      case E::kOffset: out += "-07:00"; break;
      case E::kFrac: out += '0'; break;
    }
  }
  return out;
}

Result<Time> Layout::Parse(std::string_view s) const {
  Fields f;
  std::size_t i = 0;
  int frac_digits = 0;
  long long frac = 0;
  bool ok = !elems_.empty();
  for (std::size_t k = 0; k < elems_.size() && ok; ++k) {
    const Elem& e = elems_[k];
    switch (e.kind) {
      case E::kYear: ok = Digits(s, i, 4, f.year); break;
      case E::kMonth: ok = Digits(s, i, 2, f.month); break;
      case E::kDay: ok = Digits(s, i, 2, f.day); break;
      case E::kHour: ok = Digits(s, i, 2, f.hour); break;
      case E::kMinute: ok = Digits(s, i, 2, f.minute); break;
      case E::kSecond: ok = Digits(s, i, 2, f.second); break;
      case E::kLit: ok = i < s.size() && s[i++] == e.lit; break;
      case E::kOffset: ok = Offset(s, i, f.offset); f.has_offset = true; break;
      case E::kFrac: {
        // A fraction digit only follows a '.' or another fraction digit.
        bool after_dot = k > 0 && ((elems_[k - 1].kind == E::kLit && elems_[k - 1].lit == '.') || elems_[k - 1].kind == E::kFrac);
        int d;
        ok = after_dot && Digits(s, i, 1, d);
        // Digits past the ninth are consumed but dropped, so frac stays below one second.
        if (ok && frac_digits < 9) {
          frac = frac * 10 + d;
          ++frac_digits;
        }
        break;
      }
    }
  }
  // The whole text must be used up: a date followed by a partial time fails here, as its layout
  // covers only the first ten characters.
  if (!ok || i != s.size() || !Valid(f)) return Fail(Errc::kInvalid, "cannot parse \"" + std::string(s) + "\" as \"" + text() + "\"");
  for (int n = frac_digits; n < 9; ++n) frac *= 10;
  f.nsec = static_cast<int>(frac);
  return Make(f, Zone::UTC());
}

std::string GenerateRandomString(int n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  static std::mutex mu;
  // Seeded once, on the first call; initialisation of a local static is thread-safe.
  static std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::string out;
  if (n <= 0) return out;
  out.resize(static_cast<std::size_t>(n));
  // The upper bound is inclusive, hence the - 1.
  std::uniform_int_distribution<std::size_t> dist(0, kAlphabet.size() - 1);
  // Each draw changes the shared generator, so concurrent callers take turns for a whole string.
  std::lock_guard lock(mu);
  for (auto& c : out) c = kAlphabet[dist(rng)];
  return out;
}

}  // namespace orm
