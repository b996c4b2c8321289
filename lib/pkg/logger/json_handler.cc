// The JSON-line handler: level filter, sampling, encoding, destinations.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "lib/pkg/logger/json_text.h"
#include "lib/pkg/logger/logger.h"

namespace logger {

// ---------- level ----------

namespace {
// The threshold on the -1 to 5 scale; it starts at 0, so info entries pass before SetLevel is
// called. Relaxed order is enough because the number stands alone and publishes no other data.
std::atomic<int> g_level{0};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// A text that is not recognised does not keep the old level: it sets 0, so "fatal" and "" both
// mean info.
void SetLevel(std::string_view text) {
  std::string t;
  for (char c : text) t += Lower(c);
  int v = 0;
  if (t == "debug") v = -1;
  else if (t == "warn") v = 1;
  else if (t == "error") v = 2;
  g_level.store(v, std::memory_order_relaxed);
}

void SetLevelValue(int level) { g_level.store(level, std::memory_order_relaxed); }
int LevelValue() { return g_level.load(std::memory_order_relaxed); }

// Turns an entry's level into a band: 2 gives 0, 6 gives 1, 12 gives 2. The result stops at 2, so
// a threshold of 3 or more silences every entry.
int LevelOf(slog::Level l) {
  int v = static_cast<int>(l);
  if (v < 0) return -1;
  if (v < 4) return 0;
  if (v < 8) return 1;
  return 2;
}

std::string_view LevelName(slog::Level l) {
  switch (LevelOf(l)) {
    case -1: return "debug";
    case 0: return "info";
    case 1: return "warn";
    default: return "error";
  }
}

// Names the threshold, not an entry's level. 3 to 5 can come only from SetLevelValue, and a number
// off the scale reads "info".
std::string_view LevelText() {
  switch (LevelValue()) {
    case -1: return "debug";
    case 1: return "warn";
    case 2: return "error";
    case 3: return "dpanic";
    case 4: return "panic";
    case 5: return "fatal";
    default: return "info";
  }
}

// ---------- JSON text ----------

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  // Each round takes one ASCII byte, one whole valid UTF-8 sequence, or one bad byte.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // validate one UTF-8 sequence
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // n is 0 for a stray continuation byte and for 0xC0 and 0xC1, which could only start overlong
    // forms. The length test must come before the loop below, which reads up to n - 1 bytes ahead.
    bool ok = n != 0 && c < 0xF5 && i + n <= s.size();
    if (ok) {
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
    }
    if (ok && n == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;  // overlong, surrogate
    }
    if (ok && n == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xF0 a small second byte is an overlong form; after 0xF4 a large one passes
      // U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) ok = false;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      // Only the bad byte is skipped, so the next one is judged afresh: a cut-off E4 B8 gives two
      // replacement characters, and a quote after a broken lead byte is still escaped.
      ++i;
    }
  }
  out += '"';
}

namespace {

// JSON has no literal for NaN or the infinities, so they go out as strings.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  // Fixed form never uses an exponent, so the largest and smallest doubles take over 300
  // characters; 400 holds them with sign and point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

std::string FormatTS(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long long rem = ns % 1'000'000'000;
  // Before 1970 the division rounds towards zero: -1 ns gives second 0 and remainder -1, which
  // becomes second -1 and 999999999, printed as .999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[48];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03lld", rem / 1'000'000);
  return buf;
}

// Durations are nanoseconds, so 1500000000 gives 1.5. JSON text is copied as it is, so the line is
// valid only if that text is; an empty one becomes null to keep the member complete.
void AppendJSONValue(std::string& out, const slog::Value& v) {
  using K = slog::Value::Kind;
  switch (v.kind()) {
    case K::kString: AppendJSONString(out, v.str()); break;
    case K::kInt: out += std::to_string(v.int_value()); break;
    case K::kUint: out += std::to_string(v.uint_value()); break;
    case K::kFloat: AppendFloat(out, v.float_value()); break;
    case K::kBool: out += v.bool_value() ? "true" : "false"; break;
    case K::kDuration: AppendFloat(out, static_cast<double>(v.int_value()) / 1e9); break;
    case K::kTime:
      AppendJSONString(out, FormatTS(std::chrono::system_clock::time_point(
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::nanoseconds(v.int_value())))));
      break;
    case K::kJson: out += v.str().empty() ? std::string_view("null") : std::string_view(v.str()); break;
    case K::kGroup:
      out += '{';
      {
        // Encoded apart because AppendAttrs puts a comma before the first member too; a group with
        // no members stays {}.
        std::string inner;
        AppendAttrs(inner, v.group());
        if (!inner.empty()) out.append(inner, 1);  // drop the leading comma
      }
      out += '}';
      break;
  }
}

void AppendAttrs(std::string& out, std::span<const slog::Attr> attrs) {
  for (const auto& a : attrs) {
    out += ',';
    AppendJSONString(out, a.key);
    out += ':';
    AppendJSONValue(out, a.value);
  }
}

namespace {

// Per level and message: the first 5 entries of each one-second window, then every 5th.
class Sampler {
 public:
  // The window opens with the first entry of a key, not on a whole second. Within it entries 1 to
  // 5 pass, then the 10th, the 15th and so on.
  bool Allow(int level, std::string_view msg, std::chrono::system_clock::time_point t) {
    constexpr int kFirst = 5, kThereafter = 5;
    std::string key;
    key.reserve(msg.size() + 2);
    // One character for the level, '0' for debug up to '3' for error, so equal messages at
    // different levels count apart.
    key += static_cast<char>('0' + level + 1);
    key += msg;
    std::lock_guard lock(mu_);
    // Must come before the lookup: pruning erases counters, and c below refers to one. Only closed
    // windows go, so the map can pass 4096 while more are open.
    if (counters_.size() > 4096) Prune(t);
    auto& c = counters_[key];
    if (c.n == 0 || t >= c.reset_after) {
      c.n = 0;
      c.reset_after = t + std::chrono::seconds(1);
    }
    ++c.n;
    if (c.n <= kFirst) return true;
    return (c.n - kFirst) % kThereafter == 0;
  }

 private:
  struct Counter {
    std::int64_t n = 0;
    std::chrono::system_clock::time_point reset_after;
  };
  // Call with mu_ held.
  void Prune(std::chrono::system_clock::time_point t) {
    for (auto it = counters_.begin(); it != counters_.end();) {
      if (t >= it->second.reset_after) it = counters_.erase(it);
      else ++it;
    }
  }
  std::mutex mu_;
  std::unordered_map<std::string, Counter> counters_;
};

// A short write goes on from where it stopped; when a write fails, the rest of the line is
// dropped.
void WriteStdout(std::string_view line) {
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string_view Caller(const std::source_location& loc, std::string& buf) {
  std::string_view f = loc.file_name();
  auto slash = f.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = f.rfind('/', slash - 1);
    f.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  buf.assign(f);
  buf += ':';
  buf += std::to_string(loc.line());
  return buf;
}

// Handle changes no member, so it needs no lock of its own; the sampler has one. stdout_writer is
// a plain pointer and must outlive the handler and those derived from it.
class JSONHandler final : public slog::Handler {
 public:
  JSONHandler(std::shared_ptr<Writer> w, JSONOptions o)
      : w_(std::move(w)), o_(std::move(o)), sampler_(std::make_shared<Sampler>()) {}

  bool Enabled(slog::Level l) const override { return LevelOf(l) >= LevelValue(); }

  void Handle(const slog::Record& r) override {
    // This one time serves both the ts member and the sampling window.
    auto t = o_.now ? o_.now() : r.time;
    int lvl = LevelOf(r.level);
    // Checked before the sampler, so entries below the level do not use up a message's quota.
    if (lvl < LevelValue()) return;
    if (!sampler_->Allow(lvl, r.msg, t)) return;
    std::string line;
    // Room for the attributes' own texts too: a line made to fit a large one and then grown for
    // its closing brace would take twice its size.
    std::size_t room = 128 + r.msg.size() + prefix_.size();
    for (const auto& a : r.attrs) room += a.key.size() + a.value.str().size() + 8;
    line.reserve(room);
    line += "{\"level\":\"";
    line += LevelName(r.level);
    line += "\",\"ts\":\"";
    line += FormatTS(t);
    line += '"';
    if (o_.debug_output) {
      std::string buf;
      line += ",\"caller\":";
      AppendJSONString(line, Caller(r.loc, buf));
    }
    line += ",\"msg\":";
    AppendJSONString(line, r.msg);
    // The prefix is empty or starts with a comma, so it fits straight after the message.
    line += prefix_;
    AppendAttrs(line, r.attrs);
    line += "}\n";
    // Without a writer the line can still reach standard output in debug output.
    if (w_) w_->Write(line);
    if (o_.debug_output) {
      if (o_.stdout_writer) o_.stdout_writer->Write(line);
      else WriteStdout(line);
    }
  }

  std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr> attrs) const override {
    // The copy shares the writer and the sampler, but owns its prefix, so this handler stays as it
    // was. Attributes are encoded once here, after the inherited ones, instead of for every line.
    auto h = std::make_shared<JSONHandler>(*this);
    AppendAttrs(h->prefix_, attrs);
    return h;
  }

 private:
  std::shared_ptr<Writer> w_;
  JSONOptions o_;
  std::shared_ptr<Sampler> sampler_;  // shared by derived loggers
  std::string prefix_;                // encoded attributes of this logger
};

}  // namespace

std::shared_ptr<slog::Handler> NewJSONLogger(std::shared_ptr<Writer> w, JSONOptions o) {
  return std::make_shared<JSONHandler>(std::move(w), std::move(o));
}

}  // namespace logger
