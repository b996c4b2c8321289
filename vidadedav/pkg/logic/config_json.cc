// The standalone loader: the record from JSON text, defaults for absent keys, absent keys
// reported, and the record's log form with its secrets masked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/config_detail.h"
#include "vidadedav/pkg/logic/config_text.h"
#include "vidadedav/utils/bininfo/bininfo.h"
#include "vidadedav/utils/vornikjson/json.h"

namespace logic {
namespace {

// Turns configuration text into a ready Config with the logger started, and masks secrets in what
// it logs or reports about the text. ChooseConfig picks the source, and text from memory or a file
// goes through LoadConfAndInitLog to LoadJsonConfig. That function parses the text twice, once
// into the record and once into a tree that can say whether a key was present. Log defaults must
// be filled before the logger starts, and the other defaults come after it, since they report
// through it. MaskJsonSecrets scans plain text, so it also serves text that failed to parse.
constexpr std::string_view kMask = "******";
constexpr std::string_view kDefaultLogFilename = "./logs/vidadedav.log";

template <class T>
void CollectSecretKeys(std::set<std::string, std::less<>>& out) {
  // Visits field types, not values, so no Config instance is needed. A reflected member is
  // descended into, and a plain one counts when it carries a "mask" tag.
  fn::ForEachFieldType<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    if constexpr (fn::Reflected<M>) {
      CollectSecretKeys<M>(out);
    } else if (fd.tag("mask")) {
      // The name part of the json tag is stored, because the masking scan sees the text's spelling
      // of a key and not the C++ member name.
      if (auto j = fd.tag("json")) out.emplace(fn::SplitTag(*j).first);
    }
  });
}

// JSON keys whose values never reach a log: those marked in the record, and the object
// store's credentials of the storage settings.
const std::set<std::string, std::less<>>& SecretKeys() {
  // Built once, on the first call, and shared afterwards.
  static const auto keys = [] {
    std::set<std::string, std::less<>> s{"key", "secret"};
    CollectSecretKeys<Config>(s);
    return s;
  }();
  return keys;
}

bool IsSecretKey(std::string_view k) {
  // A walk with EqualFold instead of a set lookup: the set orders its keys by exact bytes and
  // would miss a key written in another case.
  for (const auto& s : SecretKeys())
    if (EqualFold(s, k)) return true;
  return false;
}

// End of the JSON string that starts at text[i] == '"' (one past its closing quote).
std::size_t StringEnd(std::string_view text, std::size_t i) {
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    // Steps over the escaped character, so in "a\"b" the inner quote does not end the string.
    if (text[j] == '\\') ++j;
    else if (text[j] == '"') return j + 1;
  }
  // An unterminated string runs to the end of the text, which keeps callers within bounds on
  // broken input.
  return text.size();
}

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

std::string LogDefaultEntry(std::string_view key, std::string_view value) { return fmt::format("{}={}", key, value); }

// Log defaults for keys the text lacks, in the documented order; each applied one is listed.
std::vector<std::string> ApplyLogDefaults(const vornikjson::Json& j, vorniklog::Option& o) {
  std::vector<std::string> applied;
  auto flag = [&](std::string_view key, bool& field) {
    // Presence in the text decides, not the field's value, so an explicit false is kept.
    if (j.Exist(key)) return;
    field = true;
    applied.push_back(LogDefaultEntry(key, "true"));
  };
  if (!j.Exist("log.level")) {
    o.Level = vorniklog::LevelDebug;
    applied.push_back(LogDefaultEntry("log.level", vorniklog::ReadableString(o.Level)));
  }
  if (!j.Exist("log.filename")) {
    o.Filename = std::string(kDefaultLogFilename);
    applied.push_back(LogDefaultEntry("log.filename", o.Filename));
  }
  flag("log.is_to_stdout", o.IsToStdout);
  flag("log.is_rotate_daily", o.IsRotateDaily);
  flag("log.short_file_flag", o.ShortFileFlag);
  flag("log.timestamp_flag", o.TimestampFlag);
  flag("log.timestamp_with_ms_flag", o.TimestampWithMsFlag);
  flag("log.level_flag", o.LevelFlag);
  if (!j.Exist("log.assert_behavior")) {
    o.AssertBehavior = vorniklog::AssertError;
    applied.push_back(LogDefaultEntry("log.assert_behavior", vorniklog::ReadableString(o.AssertBehavior)));
  }
  return applied;
}

// Key prefixes left out of the absent-field report. Log keys have their own report with the
// defaults applied, and the listen and certificate keys may be left out of a section without a
// warning.
std::vector<std::string> IgnoredAbsentPrefixes() {
  std::vector<std::string> out{"log."};
  for (const char* sec : {"default_http", "httpflv", "hls", "httpts"})
    for (const char* k : {"http_listen_addr", "https_listen_addr", "https_cert_file", "https_key_file"})
      out.push_back(fmt::format("{}.{}", sec, k));
  return out;
}

// Needs the parsed record and the tree of the same text: the tree tells an absent key from one set
// to zero.
void ApplyOutputDefaults(const vornikjson::Json& j, Config& cfg) {
  auto& log = ConfigLog();
  auto& hls = cfg.HlsConfig;
  auto& mux = hls.MuxerConfig;
  if (hls.CommonHttpServerConfig.Enable) {
    if (!j.Exist("hls.cleanup_mode")) {
      constexpr int64_t kInTheEnd = 1;
      log.Warnf("config hls.cleanup_mode not exist. set to default which is {}", kInTheEnd);
      mux.CleanupMode = kInTheEnd;
    }
    if (!j.Exist("hls.delete_threshold")) {
      log.Warnf("config hls.delete_threshold not exist. set to default same as hls.fragment_num which is {}",
                mux.FragmentNum);
      mux.DeleteThreshold = mux.FragmentNum;
    }
  }
  if (!hls.SubSessionHashKey.empty() && hls.SubSessionTimeoutMs == 0) {
    // Runs only with a hash key set, and treats an explicit 0 like an absent key. For example, 6
    // fragments of 3000 ms give 6 * 3000 * 2 = 36000 ms.
    hls.SubSessionTimeoutMs = mux.FragmentNum * mux.FragmentDurationMs * 2;
    log.Warnf("config hls.sub_session_timeout_ms is 0. set to {}(which is fragment_num * fragment_duration_ms * 2)",
              hls.SubSessionTimeoutMs);
  }
  auto pattern = [&](CommonHttpServerConfig& c, std::string_view key, std::string_view def) {
    // An output with both HTTP and HTTPS off gets no pattern, and a pattern present in the text is
    // left alone even if empty.
    if (!(c.Enable || c.EnableHttps) || j.Exist(fmt::format("{}.url_pattern", key))) return;
    log.Warnf("config {}.url_pattern not exist. set to default which is {}", key, def);
    c.UrlPattern = std::string(def);
  };
  pattern(cfg.HttpflvConfig.CommonHttpServerConfig, "httpflv", "/live/:streamName");
  pattern(cfg.HttptsConfig.CommonHttpServerConfig, "httpts", "/live/:streamName");
  pattern(hls.CommonHttpServerConfig, "hls", "/hls/*streamName");
}

}  // namespace

// Copies the text while replacing the values of secret keys: {"secret": "abc", "n": 1} becomes
// {"secret": "******", "n": 1}. Strings are taken whole, so a colon or brace inside one is never
// read as structure.
std::string MaskJsonSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    std::size_t end = StringEnd(text, i);
    std::string_view token = text.substr(i, end - i);
    out += token;
    i = end;
    std::size_t colon = SkipSpace(text, i);
    // Only a string followed by a colon is a key; other strings are values and have already been
    // copied.
    if (colon >= text.size() || text[colon] != ':' || token.size() < 2) continue;
    if (!IsSecretKey(token.substr(1, token.size() - 2))) continue;
    std::size_t v = SkipSpace(text, colon + 1);
    out += text.substr(i, v - i);
    i = v;
    // An object or array is not replaced as a whole. The main loop goes on into it and checks its
    // keys one by one.
    if (i >= text.size() || text[i] == '{' || text[i] == '[') continue;
    std::size_t vend;
    if (text[i] == '"') {
      vend = StringEnd(text, i);
      if (vend - i > 2) out += fmt::format("\"{}\"", kMask);
      else out += text.substr(i, vend - i);  // empty text: nothing to hide
    } else {
      vend = i;
      // A bare number, true, false or null ends at a separator, bracket or space. Its mask has no
      // quotes, so the result is for reading and may no longer parse.
      while (vend < text.size() && text[vend] != ',' && text[vend] != '}' && text[vend] != ']' && text[vend] != ' ' &&
             text[vend] != '\n' && text[vend] != '\r' && text[vend] != '\t')
        ++vend;
      out += kMask;
    }
    i = vend;
  }
  return out;
}

std::string MaskedText(const Config& cfg) { return MaskJsonSecrets(jsonx::Marshal(cfg)); }

// Returns an error text, with the raw content masked, if either parse or the logger's start fails.
// Absent fields and a version mismatch only cause warnings.
std::expected<Config, std::string> LoadJsonConfig(std::string_view raw, const vorniklog::ModOption& log_mod) {
  Config cfg;
  if (auto r = jsonx::Unmarshal(raw, cfg); !r)
    return std::unexpected(
        fmt::format("unmarshal conf file failed. raw content={} err={}", MaskJsonSecrets(raw), r.error().Error()));
  auto [j, jerr] = vornikjson::New(raw);
  if (jerr)
    return std::unexpected(
        fmt::format("vornikjson unmarshal conf file failed. raw content={} err={}", MaskJsonSecrets(raw), jerr.Text()));

  // The applied defaults are collected here and reported further down, once the logger they
  // configure is running.
  std::vector<std::string> log_defaults = ApplyLogDefaults(j, cfg.LogConfig);

  vorniklog::Option opt = cfg.LogConfig;
  // The hook changes a copy, so the logger runs with its changes while cfg.LogConfig keeps the
  // values from the text and the defaults.
  if (log_mod) log_mod(opt);
  if (auto err = vorniklog::DefaultLogger().Init({[&opt](vorniklog::Option& o) { o = opt; }}))
    return std::unexpected(fmt::format("initial log failed. err={}", err.Text()));
  auto& log = ConfigLog();
  log.Infof("initial log succ.");
  log.Infof("     start: {}", bininfo::StringifySingleLine());

  if (cfg.ConfVersion != kConfVersion)
    log.Warnf("config version invalid. conf version of vidadedav={}, conf version of config file={}", kConfVersion,
              cfg.ConfVersion);

  auto [absent, cerr] = vornikjson::CollectNotExistFields<Config>(raw, IgnoredAbsentPrefixes());
  if (cerr) log.Warnf("config vornikjson collect not exist fields failed. err={}", cerr.Text());
  if (!absent.empty())
    log.Warnf("config some fields do not exist which have been set to the zero value. fields=[{}]",
              fmt::join(absent, " "));
  if (!log_defaults.empty())
    log.Warnf("config some log fields do not exist which have been set to default value. {}",
              fmt::join(log_defaults, ", "));

  InheritDefaultHttpAddrs(cfg);
  ApplyOutputDefaults(j, cfg);
  // The output check follows the defaults, so a URL pattern filled in above is already in place
  // when it looks for missing settings.
  ApplyIntervalDefaults(cfg);
  CheckSwitchedOnOutputs(cfg);
  // No release.vaz.toml in this form: the recording plan and the storage routes get the
  // in-process start's defaults rather than zero lengths and ages.
  ApplyStorageDefaults(cfg.Bootstrap.Storage);

  log.Infof("load conf succ. raw content={} parsed={}", MaskJsonSecrets(JoinTrimmedLines(raw)), MaskedText(cfg));
  return cfg;
}

// For callers that can't go on without a configuration: a failure goes to standard error, as the
// logger may not be running, and the process exits with status 1.
Config LoadConfAndInitLog(std::string_view raw) {
  auto cfg = LoadJsonConfig(raw);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return std::move(*cfg);
}

// Tries paths relative to the working directory, from there up to three levels above, and returns
// the first match or an empty string.
std::string firstExistDefaultConfFilename() {
  static constexpr const char* kNames[] = {
      "vidadedav.conf.json",          "./conf/vidadedav.conf.json",    "../vidadedav.conf.json",
      "../conf/vidadedav.conf.json",  "../../vidadedav.conf.json",     "../../conf/vidadedav.conf.json",
      "../../../vidadedav.conf.json", "../../../conf/vidadedav.conf.json", "morvo/conf/vidadedav.conf.json",
  };
  for (const char* name : kNames) {
    struct stat st {};
    // Directories and empty files are passed over too, and are logged as not existing.
    if (::stat(name, &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0) {
      vorniklog::Warnf("{} exist. using it as config file.", name);
      return name;
    }
    vorniklog::Warnf("{} not exist.", name);
  }
  return {};
}

// The first source available wins: a given record, then raw text, then the named file, then the
// usual paths. If no file is found or it can't be read, the process exits with status 1.
Config ChooseConfig(const Config* given, std::string_view raw, const std::string& filename,
                    const std::function<void()>& usage) {
  if (given) {
    Config cfg = *given;
    // The lower-case function takes a record, unlike LoadConfAndInitLog, which takes text. It
    // works on the copy, so the caller's record stays unchanged.
    loadConfAndInitLog(cfg);
    return cfg;
  }
  if (!raw.empty()) return LoadConfAndInitLog(raw);
  std::string name = filename;
  if (name.empty()) {
    ConfigLog().Warnf("config file did not specify in the command line, try to load it in the usual path.");
    name = firstExistDefaultConfFilename();
    if (name.empty()) {
      if (usage) usage();
      std::string self = "vidadedav";
      char buf[4096];
      // readlink adds no terminating zero, so the length it returns sets the string's size. On
      // failure the plain program name stays.
      if (ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1); n > 0) self.assign(buf, n);
      std::fprintf(stderr, "\n\tExample:\n\t  %s -c %s\n\n\tGithub: %s\n\t", self.c_str(),
                   "./conf/vidadedav.conf.json", "Brisal");
      std::fflush(stderr);
      std::exit(1);
    }
  }
  auto text = ReadFileText(name);
  if (!text) {
    std::fprintf(stderr, "read conf file failed. file=%s err=%s\n", name.c_str(), text.error().c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  return LoadConfAndInitLog(*text);
}

}  // namespace logic
