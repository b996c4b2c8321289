/*
 * Lists a channel's recorded segments for a time range and marks the days of a month that hold
 * some, from file names alone; no segment is opened. A range is checked and split into local days,
 * and each day's listing comes from a process-wide cache that walks the folder again when its
 * mtime no longer matches. Cached listings are immutable and shared, so a caller reads one without
 * the lock while the cache replaces or drops it. A recorder must take the folder's mtime, move its
 * segment in and then report it, in that order, for a listing to grow without a walk.
 */
#include "lib/recording/cloud/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/pkg/logger/slog.h"

namespace cloud {

namespace {

// Bounds of the day-folder cache: about 40 bytes a segment, so some 40 MB at most.
constexpr size_t kMaxCachedEntries = 1'000'000;
// A folder without entries adds nothing to the entry count, so the number of folders needs its own
// bound.
constexpr size_t kMaxCachedFolders = 4096;
// A folder changed this recently may change again within one mtime tick: not trusted.
constexpr int64_t kSettleNs = 1'000'000'000;
// 600 is widened first because the product does not fit an int. A told listing serves for less
// than these 600 s after its last walk.
constexpr int64_t kRewalkNs = int64_t{600} * 1'000'000'000;
constexpr size_t kMinNameLen = 13;  // names of 12 characters or fewer are not segments

// localtime_r fills a struct of our own, so concurrent listings do not share the static buffer of
// localtime.
std::tm LocalTm(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Rounds down for negative values too, where plain division rounds towards zero: -1500 by 1000
// gives -1, one more is taken off for the remainder, and the result is -2. Instants before 1970
// thus land in the right second.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string DayText(const std::tm& tm) {
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Local midnight (epoch s) of the day holding secs.
int64_t Midnight(int64_t secs) {
  std::tm tm = LocalTm(secs);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out daylight saving for midnight itself; the flag of the given instant can
  // be wrong there on a day the clocks change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be one number that fits: trailing characters, an empty text and overflow
// fail. A leading minus is accepted, so parseStart checks AllDigits first.
bool ParseInt(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Gives 0 for a month outside 1 to 12, which GetRecordByMonth takes as the sign of an unusable
// month. Century years are leap only when divisible by 400: 2000 has a 29 February, 2100 has not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A folder below dirfd, links refused: a recording folder never leads elsewhere.
int OpenDirAt(int dirfd, const std::string& name) {
  // O_NOFOLLOW covers just the last element of a path, so name must be a single element and each
  // level is opened from its parent's descriptor.
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Owns one descriptor and closes it on every way out of the scope; -1 means none. Copying is
// deleted because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The channel folder <root>/<device>/<channel>, or -1.
int OpenChannel(const std::string& root, const std::string& device, const std::string& channel) {
  // The root itself may be a link; the refusal begins with the device folder. The two outer
  // descriptors close on return, while the channel's stays usable without them and is the caller's
  // to close.
  Fd r(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (r.fd < 0) return -1;
  Fd d(OpenDirAt(r.fd, device));
  if (d.fd < 0) return -1;
  return OpenDirAt(d.fd, channel);
}

// d_type saves a stat per name. Where the file system leaves it unknown the inode is asked,
// without following links, so a link to a file does not count either way.
bool IsFileEntry(int dirfd, const dirent* e) {
  if (e->d_type == DT_REG) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// One day folder's segments in name order; names that do not read are logged once, when the
// folder is read.
struct DayFolder {
  // start is in epoch ms; off and len locate the name in blob. Offsets, unlike pointers, stay
  // right when the folder is copied or blob grows.
  struct Entry {
    int64_t start;
    uint32_t off;
    uint32_t len;
  };
  int64_t mtimeNs = 0;
  int64_t walkedNs = 0;  // when the folder was last read
  // Set when the mtime was already more than kSettleNs old as the walk began.
  bool settled = false;
  bool told = false;  // names added in place since the walk
  std::string blob;   // every name, back to back
  std::vector<Entry> entries;
  std::string_view Name(const Entry& e) const { return std::string_view(blob).substr(e.off, e.len); }
};

// Wall-clock time, because the result is compared with file mtimes; a monotonic clock counts from
// another zero.
int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int64_t MtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

// Accepts a name with exactly one hyphen and a readable start before it. The part after the hyphen
// is not examined here; YesterdayFile parses the duration when it needs it.
std::optional<int64_t> SegmentStart(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    slog::Error("分割文件出错", slog::Err(fmt::format("len(arr) != 2 {}", name)));
    return std::nullopt;
  }
  auto s = parseStart(name.substr(0, dash));
  if (!s) {
    slog::Error("解析时间出错", slog::Err(s.error()));
    return std::nullopt;
  }
  return *s;
}

// mtimeNs must be taken before the walk: a name added meanwhile then gives the folder a later
// mtime, and this listing no longer matches it.
std::shared_ptr<const DayFolder> ScanDay(int fd, int64_t mtimeNs) {
  auto f = std::make_shared<DayFolder>();
  f->mtimeNs = mtimeNs;
  f->walkedNs = NowNs();
  f->settled = mtimeNs < f->walkedNs - kSettleNs;
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and fd stays
  // open for IsFileEntry and the caller. Both share one read position, so fd must not have been
  // read from before.
  int dup = ::dup(fd);
  if (dup < 0) return f;
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return f;
  }
  // Names go straight into one blob; only the entry records are sorted, by their first 16
  // bytes as two numbers (the folder gives them in hash order, and a day's names share their
  // first eight bytes) and by the whole name only when those are equal.
  struct Raw {
    uint64_t head[2];
    uint32_t off, len;
  };
  std::string blob;
  std::vector<Raw> raw;
  while (dirent* e = ::readdir(dir)) {
    size_t n = std::char_traits<char>::length(e->d_name);
    // The length test also drops "." and "..".
    if (n < kMinNameLen || !IsFileEntry(fd, e)) continue;
    Raw r{{0, 0}, static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(n)};
    for (size_t i = 0; i < 16; ++i)  // big-endian, short names padded with zeros: name order
      r.head[i / 8] = (r.head[i / 8] << 8) | (i < n ? static_cast<unsigned char>(e->d_name[i]) : 0u);
    raw.push_back(r);
    blob.append(e->d_name, n);
  }
  ::closedir(dir);
  std::string_view all(blob);
  std::sort(raw.begin(), raw.end(), [&](const Raw& x, const Raw& y) {
    if (x.head[0] != y.head[0]) return x.head[0] < y.head[0];
    if (x.head[1] != y.head[1]) return x.head[1] < y.head[1];
    // Reached by names such as 1700000000000-4000.mp4 and 1700000000000-40000.mp4, alike up to
    // "-40". They part at "." against "0", and "." is the smaller byte, so the 4000 one comes
    // first.
    return all.substr(x.off, x.len) < all.substr(y.off, y.len);
  });
  f->blob.reserve(blob.size());
  f->entries.reserve(raw.size());
  // Offsets in raw refer to the first blob. The names that parse are copied to a second one in
  // sorted order, and each entry gets its new offset.
  for (const auto& r : raw) {
    std::string_view name = all.substr(r.off, r.len);
    auto s = SegmentStart(name);
    if (!s) continue;
    f->entries.push_back(DayFolder::Entry{*s, static_cast<uint32_t>(f->blob.size()), r.len});
    f->blob.append(name);
  }
  return f;
}

// A copy of f with one more name, in name order, describing the folder at mtimeNs.
std::shared_ptr<const DayFolder> WithName(const DayFolder& f, std::string_view name, int64_t mtimeNs) {
  auto g = std::make_shared<DayFolder>(f);
  g->mtimeNs = mtimeNs;
  g->told = true;
  auto at = std::lower_bound(g->entries.begin(), g->entries.end(), name,
                             [&](const DayFolder::Entry& e, std::string_view n) { return g->Name(e) < n; });
  // Already listed: the new mtime and the told mark are all that changes.
  if (at != g->entries.end() && g->Name(*at) == name) return g;
  auto start = SegmentStart(name);
  if (!start) return g;
  // The name goes to the end of blob and its entry to its sorted place, so from here on only
  // entries is in name order.
  DayFolder::Entry e{*start, static_cast<uint32_t>(g->blob.size()), static_cast<uint32_t>(name.size())};
  g->blob.append(name);
  g->entries.insert(at, e);
  return g;
}

// Day folders by identity (device, inode), checked against their mtime on every use; least
// recently used folders go first when the bounds are reached.
class DayIndex {
 public:
  std::shared_ptr<const DayFolder> Get(int chanFd, const std::string& day) {
    Fd fd(OpenDirAt(chanFd, day));
    if (fd.fd < 0) return nullptr;
    struct stat st {};
    // Asking the open descriptor ties identity, mtime and walk to one folder, even if the path is
    // replaced meanwhile.
    if (::fstat(fd.fd, &st) != 0) return nullptr;
    Key key{st.st_dev, st.st_ino};
    int64_t mtimeNs = MtimeNs(st);
    {
      std::lock_guard lk(mu_);
      auto it = map_.find(key);
      if (it != map_.end() && Trusted(*it->second.folder, mtimeNs)) {
        // splice relinks the node without copying it, so the slot's pos stays valid.
        lru_.splice(lru_.begin(), lru_, it->second.pos);
        ++hits_;
        return it->second.folder;
      }
    }
    // The walk runs without the lock so that other lookups need not wait. Two threads may walk the
    // same folder at once; the later Put replaces the earlier result.
    auto f = ScanDay(fd.fd, mtimeNs);
    std::lock_guard lk(mu_);
    ++scans_;
    // An unsettled listing is stored too, but Trusted refuses it, so a folder that has just
    // changed is walked on each use until its mtime is old enough.
    Put(key, f);
    return f;
  }

  // With a listing cached at mtime 100 and a move that takes the folder from 100 to 105, the name
  // is added and the listing now stands for 105. Had another program already brought it to 103,
  // mtimeBeforeNs would be 103, not 100, and the listing would be left to the next walk.
  void Told(const std::string& dayDir, std::string_view name, int64_t mtimeBeforeNs) {
    if (name.size() < kMinNameLen || !ValidPathElement(name)) return;
    struct stat st {};
    if (::stat(dayDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::lock_guard lk(mu_);
    auto it = map_.find(Key{st.st_dev, st.st_ino});
    // Only a listing that was complete just before the move is carried on; any other is
    // walked again at its next use, as the mtime says.
    if (it == map_.end() || !Trusted(*it->second.folder, mtimeBeforeNs)) return;
    auto g = WithName(*it->second.folder, name, MtimeNs(st));
    // Grows by 1 for a new name, by 0 for one already listed or not readable.
    entries_ += g->entries.size() - it->second.folder->entries.size();
    it->second.folder = std::move(g);
    ++told_;
  }

  IndexStats Stats() {
    std::lock_guard lk(mu_);
    return {hits_, scans_, map_.size(), entries_, told_};
  }

  // The hit, scan and told counters keep running, so readers must compare differences. A listing a
  // caller still holds lives on through its shared_ptr.
  void Reset() {
    std::lock_guard lk(mu_);
    map_.clear();
    lru_.clear();
    entries_ = 0;
  }

 private:
  // Identity instead of path lets Told, which has a full path, find the slot that Get filled
  // through a channel descriptor.
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(uint64_t(k.ino) * 31 + uint64_t(k.dev)); }
  };
  // pos is this key's node in lru_. map_ and lru_ hold the same keys and must change together.
  struct Slot {
    std::shared_ptr<const DayFolder> folder;
    std::list<Key>::iterator pos;
  };

  // A listing that was told of names is walked again now and then: another program's change
  // within the same mtime tick as a told move leaves no trace in the mtime.
  static bool Trusted(const DayFolder& f, int64_t mtimeNs) {
    return f.settled && f.mtimeNs == mtimeNs && (!f.told || NowNs() - f.walkedNs < kRewalkNs);
  }

  // Needs mu_ held. An older listing of the folder is taken out first, so its entries are not
  // counted twice.
  void Put(const Key& key, std::shared_ptr<const DayFolder> f) {
    auto it = map_.find(key);
    if (it != map_.end()) {
      entries_ -= it->second.folder->entries.size();
      lru_.erase(it->second.pos);
      map_.erase(it);
    }
    // Without this return the loop below would empty the whole cache and still not make room. The
    // caller gets the listing all the same.
    if (f->entries.size() > kMaxCachedEntries) return;
    while (!lru_.empty() && (entries_ + f->entries.size() > kMaxCachedEntries || map_.size() >= kMaxCachedFolders)) {
      auto old = map_.find(lru_.back());
      entries_ -= old->second.folder->entries.size();
      map_.erase(old);
      lru_.pop_back();
    }
    lru_.push_front(key);
    entries_ += f->entries.size();
    // f is moved away here, so its size is counted before; the key is pushed first so that begin()
    // is its node.
    map_.emplace(key, Slot{std::move(f), lru_.begin()});
  }

  std::mutex mu_;
  std::unordered_map<Key, Slot, KeyHash> map_;
  std::list<Key> lru_;
  size_t entries_ = 0;
  uint64_t hits_ = 0, scans_ = 0, told_ = 0;
};

DayIndex& Index() {
  static DayIndex* i = new DayIndex();  // lives with the process
  return *i;
}

// The recording that started in the last 30 s of the day before the range and runs into the
// range's first day, as "<device>/<channel>/<earlier day>/<name>".
std::optional<std::string> YesterdayFile(const File& f, int chanFd, int64_t startMs, const std::string& earlier,
                                         const std::string& firstDay) {
  auto folder = Index().Get(chanFd, earlier);
  if (!folder) return std::nullopt;
  int64_t midnight = Midnight(FloorDiv(startMs, 1000));
  for (int k = 1; k <= 3; ++k) {
    // Each round covers ten seconds by their common nine digits. For midnight 1772755200, k = 1
    // gives 1772755190 and the prefix 177275519, which fits starts in seconds or ms from 23:59:50
    // to 23:59:59; k = 2 and 3 step further back.
    std::string digits = std::to_string(midnight - 10 * k);
    if (digits.size() < 9) return std::nullopt;
    std::string_view window = std::string_view(digits).substr(0, 9);
    const DayFolder::Entry* last = nullptr;
    for (const auto& e : folder->entries)
      if (folder->Name(e).starts_with(window)) last = &e;
    if (!last) continue;
    std::string_view name = folder->Name(*last);
    size_t dash = name.find('-');
    std::string_view rest = name.substr(dash + 1);
    size_t dot = rest.find('.');
    int64_t dur = 0;
    if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos ||
        !ParseInt(rest.substr(0, dot), dur)) {
      slog::Error("分割文件出错", slog::Err(fmt::format("len(arr) != 2 {}", name)));
      continue;
    }
    // The latest segment found decides: if it ended before midnight, the search stops without
    // trying earlier ones.
    if (DayOf(last->start + dur) != firstDay) return std::nullopt;
    return fmt::format("{}/{}/{}/{}", f.DeviceID, f.ChannelID, earlier, name);
  }
  return std::nullopt;
}

}  // namespace

bool ValidPathElement(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a view made from the literal alone would end
  // before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string DayOf(int64_t ms) { return DayText(LocalTm(FloorDiv(ms, 1000))); }

std::vector<std::string> DateRange(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  if (b < a) std::swap(a, b);
  int64_t as = std::chrono::duration_cast<std::chrono::seconds>(a.time_since_epoch()).count();
  int64_t bs = std::chrono::duration_cast<std::chrono::seconds>(b.time_since_epoch()).count();
  std::vector<std::string> out;
  std::tm tm = LocalTm(Midnight(as));
  for (int guard = 0; guard < 100'000; ++guard) {
    std::tm day = tm;
    // Steps by calendar day, not by 86,400 s, as a local day can have 23 or 25 hours. mktime also
    // carries an overrun day over: 32 March becomes 1 April.
    day.tm_isdst = -1;
    int64_t midnight = static_cast<int64_t>(std::mktime(&day));
    // Only a later midnight ends the loop, so a range ending exactly at midnight still includes
    // that day.
    if (midnight > bs) break;
    out.push_back(DayText(day));
    tm = day;
    tm.tm_mday += 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  }
  return out;
}

std::expected<int64_t, std::string> parseStart(std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format("起始时间格式错误:time = {}", text)); };
  if (!AllDigits(text)) return bad();
  int64_t v = 0;
  // The length alone picks the form: 1700000000 has 10 digits and becomes 1700000000000.
  if (text.size() == 10) return ParseInt(text, v) ? std::expected<int64_t, std::string>(v * 1000) : bad();
  if (text.size() == 13) return ParseInt(text, v) ? std::expected<int64_t, std::string>(v) : bad();
  if (text.size() != 14) return bad();
  int64_t y, mo, d, h, mi, s;
  if (!ParseInt(text.substr(0, 4), y) || !ParseInt(text.substr(4, 2), mo) || !ParseInt(text.substr(6, 2), d) ||
      !ParseInt(text.substr(8, 2), h) || !ParseInt(text.substr(10, 2), mi) || !ParseInt(text.substr(12, 2), s))
    return bad();
  // mktime would quietly turn 30 February into a day in March, so impossible dates are refused
  // first. Hours, minutes and seconds need no lower bound because AllDigits has ruled out a sign.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(static_cast<int>(y), static_cast<int>(mo)) || h > 23 || mi > 59 ||
      s > 59)
    return bad();
  std::tm tm{};
  tm.tm_year = static_cast<int>(y) - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(h);
  tm.tm_min = static_cast<int>(mi);
  tm.tm_sec = static_cast<int>(s);
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

std::expected<void, std::string> CheckSpan(int64_t start, int64_t end) {
  // An empty span (start equal to end) passes, and so does one of exactly kMaxSpanMs.
  if (end < start) return std::unexpected(std::string(kErrSpanReversed));
  if (end - start > kMaxSpanMs) return std::unexpected(std::string(kErrSpanTooLong));
  return {};
}

std::expected<std::vector<std::string>, std::string> File::GetTsListByDay(int64_t start, int64_t end) const {
  std::vector<std::string> out;
  auto r = ForEachTsByDay(start, end, [&](std::string_view p) { out.emplace_back(p); });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> File::ForEachTsByDay(int64_t start, int64_t end,
                                                      const std::function<void(std::string_view)>& visit) const {
  if (auto ok = CheckSpan(start, end); !ok) return std::unexpected(ok.error());
  if (!ValidPathElement(DeviceID) || !ValidPathElement(ChannelID)) return std::unexpected(std::string(kErrBadName));
  Fd chan(OpenChannel(PrefixDir, DeviceID, ChannelID));
  if (chan.fd < 0) return {};  // no folder: no recordings
  auto days = DateRange(std::chrono::system_clock::time_point(std::chrono::milliseconds(start)),
                        std::chrono::system_clock::time_point(std::chrono::milliseconds(end)));
  std::string prefix = fmt::format("{}/{}/", DeviceID, ChannelID);
  // Reused for the paths of the range, which is why a view is valid only during its visit.
  std::string p;
  bool first = true;
  for (const auto& day : days) {
    auto folder = Index().Get(chan.fd, day);
    if (!folder) continue;
    for (const auto& e : folder->entries) {
      // Yesterday's file is considered once, ahead of the first segment found, so that the paths
      // stay in time order.
      if (first) {
        first = false;
        std::string lead = DayOf(start - kLeadMs);
        // The day differs only when start lies less than 30 s after midnight, and a segment of
        // today starting at or before start makes the earlier one needless.
        if (lead != days.front() && start < e.start) {
          if (auto y = YesterdayFile(*this, chan.fd, start, lead, days.front())) visit(*y);
        }
      }
      // A segment 20,000 ms before start is taken as still running, one 30,000 ms before is not:
      // the bound is strict.
      int64_t before = start - e.start;
      if ((before > 0 && before < kLeadMs) || (e.start >= start && e.start <= end)) {
        p.assign(prefix).append(day).append(1, '/').append(folder->Name(e));
        visit(p);
      }
    }
  }
  return {};
}

std::expected<std::string, std::string> File::GetRecordByMonth(const std::string& month) const {
  if (month.size() != 6) return std::unexpected(std::string(kErrMonth));
  int64_t year = 0;
  if (!ParseInt(std::string_view(month).substr(0, 4), year))
    return std::unexpected(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", month.substr(0, 4)));
  int64_t mon = 0;
  int days = 0;
  if (AllDigits(std::string_view(month).substr(4)) && ParseInt(std::string_view(month).substr(4), mon))
    days = DaysIn(static_cast<int>(year), static_cast<int>(mon));
  if (days == 0) return std::string();
  if (!ValidPathElement(DeviceID) || !ValidPathElement(ChannelID)) return std::unexpected(std::string(kErrBadName));
  // Days count as empty until a segment is seen, so a missing channel or day folder needs no
  // special case.
  std::string out(static_cast<size_t>(days), '0');
  Fd chan(OpenChannel(PrefixDir, DeviceID, ChannelID));
  if (chan.fd < 0) return out;
  for (int d = 1; d <= days; ++d) {
    // A day folder the retention emptied is no recording day.
    Fd day(OpenDirAt(chan.fd, fmt::format("{}{:02}", month, d)));
    if (day.fd < 0) continue;
    int dup = ::dup(day.fd);
    DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!dir) {
      if (dup >= 0) ::close(dup);
      continue;
    }
    while (dirent* e = ::readdir(dir)) {
      // Reads the folder directly, past the cache, and stops at the first hit. Length and type
      // suffice here; the start is not parsed.
      if (std::char_traits<char>::length(e->d_name) >= kMinNameLen && IsFileEntry(day.fd, e)) {
        out[static_cast<size_t>(d - 1)] = '1';
        break;
      }
    }
    ::closedir(dir);
  }
  return out;
}

// The -1 of an unreadable folder matches no ordinary cached mtime, so a report made with it leaves
// the cache as it is.
int64_t DayFolderMtime(const std::string& dayDir) {
  struct stat st {};
  return ::stat(dayDir.c_str(), &st) == 0 ? MtimeNs(st) : -1;
}

void SegmentAdded(const std::string& dayDir, std::string_view name, int64_t mtimeBeforeNs) {
  Index().Told(dayDir, name, mtimeBeforeNs);
}

IndexStats DefaultIndexStats() { return Index().Stats(); }
void ResetDefaultIndex() { Index().Reset(); }

}  // namespace cloud
