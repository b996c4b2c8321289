// vaz.toml reading, FENWO_ overrides, the completion stages, release.vaz.toml and the shipped file.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/config_detail.h"

namespace fs = std::filesystem;

namespace logic {
namespace {

// Owns a fresh folder and deletes it with its content at the end of the scope. Hand it on by
// reference: a copy would delete the folder when that copy goes away.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "vazconf-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw, which matters here because an exception
    // leaving a destructor ends the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Plain text joining, so a name that begins with a slash would not replace the folder as it does
  // with filesystem paths. The operator binds tighter than + and ==, which is why expressions such
  // as text + d / name need no brackets.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view text) {
  // Missing parent folders are created, so a test can write conf/vaz.toml into an empty folder. An
  // existing file is replaced.
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the caller reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string and no error, so callers check for content
// they expect.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stands in for the process environment, so the variables of the machine running the test have no
// influence. The returned function owns its map. An unset name gives nullopt while a variable set
// to nothing gives an empty string, which lets the empty-value case be tested.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Returns a reference into the record, so the record has to outlive its use.
const std::string& FlvAddr(const Config& c) { return c.HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr; }

// ---------- keys ----------

struct KeyCase {
  const char* name;
  const char* toml;
  // Receives the record after decoding alone; no completion stage has run, so absent keys show
  // their untouched values.
  std::function<void(const Config&)> check;
};

// Each case starts from a fresh record. Tables are matched by field name without regard to case,
// and a name that matches no field is ignored without an error.
TEST(VazToml, KeysMatchFieldNamesInAnyCase) {
  const KeyCase cases[] = {
      {"exact", "[RtmpConfig]\nAddr = ':1'", [](const Config& c) { EXPECT_EQ(c.RtmpConfig.Addr, ":1"); }},
      {"lower", "[rtmpconfig]\naddr = ':2'", [](const Config& c) { EXPECT_EQ(c.RtmpConfig.Addr, ":2"); }},
      {"upper", "[RTMPCONFIG]\nADDR = ':3'\nENABLE = true",
       [](const Config& c) {
         EXPECT_EQ(c.RtmpConfig.Addr, ":3");
         EXPECT_TRUE(c.RtmpConfig.Enable);
       }},
      {"json key is not a table name", "[rtmp]\naddr = ':4'\nenable = true",
       [](const Config& c) {
         // rtmp is the section's name in the JSON form only. In TOML it matches nothing, so both
         // values stay unset although decoding succeeds.
         EXPECT_EQ(c.RtmpConfig.Addr, "");
         EXPECT_FALSE(c.RtmpConfig.Enable);
       }},
      {"inlined address block", "[HttpflvConfig]\nhttplistenaddr = ':5'\nUrlPattern = '/live/:streamName'",
       [](const Config& c) {
         // The key stands directly under the section, though the record keeps it two members
         // deeper.
         EXPECT_EQ(FlvAddr(c), ":5");
         EXPECT_EQ(c.HttpflvConfig.CommonHttpServerConfig.UrlPattern, "/live/:streamName");
       }},
      {"inlined muxer keys and the Fmp4 sub-table", "[HlsConfig]\nOutPath = 'h'\nFragmentNum = 4\n[HlsConfig.fmp4]\nEnable = true",
       [](const Config& c) {
         // Muxer keys are written inline, but Fmp4 is a named part with a table of its own.
         EXPECT_EQ(c.HlsConfig.MuxerConfig.OutPath, "h");
         EXPECT_EQ(c.HlsConfig.MuxerConfig.FragmentNum, 4);
         EXPECT_TRUE(c.HlsConfig.Fmp4.Enable);
       }},
      {"dash parts are sub-tables", "[dashconfig.config]\noutpath = 'd'\n[DashConfig.CommonHttpServerConfig]\nEnable = true",
       [](const Config& c) {
         EXPECT_EQ(c.DashConfig.Config.OutPath, "d");
         EXPECT_TRUE(c.DashConfig.CommonHttpServerConfig.Enable);
       }},
      {"dash keys written inline are not its parts", "[DashConfig]\nOutPath = 'd'\nEnable = true",
       [](const Config& c) {
         // This layout works in the JSON form but not here, where the two DASH parts are separate
         // tables. The keys are skipped silently.
         EXPECT_EQ(c.DashConfig.Config.OutPath, "");
         EXPECT_FALSE(c.DashConfig.CommonHttpServerConfig.Enable);
       }},
      {"nested section", "[Gb28181Config.MediaConfig]\nListenPort = 30000",
       [](const Config& c) { EXPECT_EQ(c.Gb28181Config.MediaConfig.ListenPort, 30000); }},
      {"gb28181 connections from one address", "[Gb28181Config]\nMaxConnsPerIp = 300",
       [](const Config& c) { EXPECT_EQ(c.Gb28181Config.MaxConnsPerIp, 300u); }},
      {"rtsp authentication inlined", "[RtspConfig]\nAuthEnable = true\nPassWord = 'x'",
       [](const Config& c) {
         EXPECT_TRUE(c.RtspConfig.ServerAuthConfig.AuthEnable);
         // The authentication members sit in a nested struct, and their keys are still written
         // directly in the section.
         EXPECT_EQ(c.RtspConfig.ServerAuthConfig.PassWord, "x");
       }},
      {"ice list", "[RtcConfig]\nICEHostNATToIPs = ['1.2.3.4', '5.6.7.8']",
       [](const Config& c) { EXPECT_EQ(c.RtcConfig.ICEConfig.ICEHostNATToIPs, (std::vector<std::string>{"1.2.3.4", "5.6.7.8"})); }},
      {"weak typing: numbers and booleans from text", "[RtmpConfig]\nPubTimeoutSec = '15'\nEnable = 'true'\n[LogConfig]\nLevel = '3'",
       [](const Config& c) {
         // Values quoted as text are converted to the type of the field: '15' to a number, 'true'
         // to a switch, '3' to a log level.
         EXPECT_EQ(c.RtmpConfig.PubTimeoutSec, 15u);
         EXPECT_TRUE(c.RtmpConfig.Enable);
         EXPECT_EQ(c.LogConfig.Level, vorniklog::LevelWarn);
       }},
      {"top-level keys", "lanip = '10.1.1.1'\nManagerChanSize = 4096\nServerId = 's1'",
       [](const Config& c) {
         EXPECT_EQ(c.LanIP, "10.1.1.1");
         EXPECT_EQ(c.ManagerChanSize, 4096u);
         EXPECT_EQ(c.ServerId, "s1");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    // An empty environment, so the result comes from the TOML text alone.
    auto r = DecodeVazToml(c, tc.toml, EnvOf({}));
    ASSERT_TRUE(r) << r.error();
    tc.check(c);
  }
}

// ---------- FENWO_ variables ----------

struct EnvCase {
  const char* name;
  const char* toml;
  // The variables visible to this case. Names are the key path in upper case with underscores,
  // after the FENWO_ prefix.
  std::map<std::string, std::string> env;
  std::function<void(const Config&)> check;
};

// A variable takes effect only when the file holds its key and the variable is not empty.
// RtmpConfig.Addr is overridden by FENWO_RTMPCONFIG_ADDR. The path follows the TOML layout:
// inlined parts add no name, while the DASH sub-tables do. The spelling of the key in the file
// does not matter.
TEST(VazToml, EnvironmentOverridesKeysTheFileHolds) {
  const EnvCase cases[] = {
      {"text", "[RtmpConfig]\nAddr = ':1935'", {{"FENWO_RTMPCONFIG_ADDR", ":9"}},
       [](const Config& c) { EXPECT_EQ(c.RtmpConfig.Addr, ":9"); }},
      {"absent key: no effect", "[RtmpConfig]\nEnable = true", {{"FENWO_RTMPCONFIG_ADDR", ":9"}},
       [](const Config& c) { EXPECT_EQ(c.RtmpConfig.Addr, ""); }},
      {"empty value: no effect", "[RtmpConfig]\nAddr = ':1935'", {{"FENWO_RTMPCONFIG_ADDR", ""}},
       [](const Config& c) { EXPECT_EQ(c.RtmpConfig.Addr, ":1935"); }},
      {"list at commas", "[RelayPushConfig]\nAddrList = []", {{"FENWO_RELAYPUSHCONFIG_ADDRLIST", "rtmp://a/x,rtmp://b/y"}},
       [](const Config& c) {
         // The text is split at commas. An empty list in the file is enough for the key to count
         // as present.
         EXPECT_EQ(c.RelayPushConfig.AddrList, (std::vector<std::string>{"rtmp://a/x", "rtmp://b/y"}));
       }},
      {"booleans", "[RtmpConfig]\nEnable = false\nRtmpsEnable = true",
       {{"FENWO_RTMPCONFIG_ENABLE", "true"}, {"FENWO_RTMPCONFIG_RTMPSENABLE", "0"}},
       [](const Config& c) {
         // Both the words and the digits are accepted for switches; yes is refused in the test for
         // bad values.
         EXPECT_TRUE(c.RtmpConfig.Enable);
         EXPECT_FALSE(c.RtmpConfig.RtmpsEnable);
       }},
      {"numbers of each width", "[LogConfig]\nLevel = 1\n[Gb28181Config]\nSipPort = 5060\n[RtmpConfig]\nMergeWriteSize = 0",
       {{"FENWO_LOGCONFIG_LEVEL", "4"}, {"FENWO_GB28181CONFIG_SIPPORT", "15060"}, {"FENWO_RTMPCONFIG_MERGEWRITESIZE", "-1"}},
       [](const Config& c) {
         EXPECT_EQ(c.LogConfig.Level, vorniklog::LevelError);
         EXPECT_EQ(c.Gb28181Config.SipPort, 15060);
         // The field is signed, so -1 must pass through as it is.
         EXPECT_EQ(c.RtmpConfig.MergeWriteSize, -1);
       }},
      {"inlined key path has no part name", "[HttpflvConfig]\nHttpListenAddr = ''",
       {{"FENWO_HTTPFLVCONFIG_HTTPLISTENADDR", ":8080"}}, [](const Config& c) { EXPECT_EQ(FlvAddr(c), ":8080"); }},
      {"dash sub-table in the path", "[DashConfig.Config]\nOutPath = 'a'", {{"FENWO_DASHCONFIG_CONFIG_OUTPATH", "b"}},
       [](const Config& c) { EXPECT_EQ(c.DashConfig.Config.OutPath, "b"); }},
      {"lower-case key in the file", "[rtmpconfig]\naddr = ':1'", {{"FENWO_RTMPCONFIG_ADDR", ":2"}},
       [](const Config& c) { EXPECT_EQ(c.RtmpConfig.Addr, ":2"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c;
    auto r = DecodeVazToml(c, tc.toml, EnvOf(tc.env));
    ASSERT_TRUE(r) << r.error();
    tc.check(c);
  }
}

// Values from the file and from a variable go through the same checks, and a failure has to hold
// the file name, the dotted key and the reason.
TEST(VazToml, BadValuesNameFileKeyAndReason) {
  struct Case {
    const char* toml;
    std::map<std::string, std::string> env;
    const char* key;
    const char* reason;
  };
  // The limits come from the field types. A port of 65536 is one above the 65535 that fits 16
  // bits, -5 does not fit an unsigned timeout, and 300 is too large for the assert behaviour.
  const Case cases[] = {
      {"[RtmpConfig]\nPubTimeoutSec = -5", {}, "RtmpConfig.PubTimeoutSec", "below 0"},
      {"[Gb28181Config]\nSipPort = 70000", {}, "Gb28181Config.SipPort", "out of range"},
      {"[Gb28181Config]\nSipPort = 1", {{"FENWO_GB28181CONFIG_SIPPORT", "65536"}}, "Gb28181Config.SipPort", "out of range"},
      {"[RtmpConfig]\nEnable = true", {{"FENWO_RTMPCONFIG_ENABLE", "yes"}}, "RtmpConfig.Enable", "true or false"},
      {"[RtmpConfig]\nPubTimeoutSec = 1", {{"FENWO_RTMPCONFIG_PUBTIMEOUTSEC", "ten"}}, "RtmpConfig.PubTimeoutSec", "whole number"},
      {"[RtmpConfig]\nAddr = [1, 2]", {}, "RtmpConfig.Addr", "text"},
      {"RtmpConfig = 5", {}, "RtmpConfig", "not a table"},
      {"[LogConfig]\nAssertBehavior = 300", {}, "LogConfig.AssertBehavior", "out of range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    Config c;
    // The text is passed in directly; the last argument gives the file name that the message must
    // show.
    auto r = DecodeVazToml(c, tc.toml, EnvOf(tc.env), "conf/vaz.toml");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("conf/vaz.toml"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(tc.key), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(tc.reason), std::string::npos) << r.error();
  }
}

// Two message prefixes separate the stages: the first says that reading the configuration failed
// and covers a missing file as well as a syntax error, the second says that interpreting it failed
// and covers values that do not fit their field.
TEST(VazToml, SetupConfigRaisesReadAndDecodeFailures) {
  TempDir d;
  Config c;
  try {
    // The argument is a folder; vaz.toml is looked for inside it.
    setupConfig(c, d.path());
    FAIL() << "no file must raise";
  } catch (const ConfigError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("读取配置失败 ")) << e.what();
  }
  WriteFile(d / "vaz.toml", "[RtmpConfig\nAddr = 1");
  try {
    setupConfig(c, d.path());
    FAIL() << "a syntax error must raise";
  } catch (const ConfigError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("读取配置失败 ")) << e.what();
    EXPECT_NE(std::string_view(e.what()).find("line 1"), std::string::npos) << e.what();
  }
  // This is valid TOML. It fails only when -1 is converted for the field, which is why the other
  // prefix is expected.
  WriteFile(d / "vaz.toml", "[RtspConfig]\nTimeoutSec = -1\n");
  try {
    setupConfig(c, d.path());
    FAIL() << "a value that does not convert must raise";
  } catch (const ConfigError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("解析配置失败 ")) << e.what();
    EXPECT_NE(std::string_view(e.what()).find("RtspConfig.TimeoutSec"), std::string::npos) << e.what();
  }
}

// The in-process form applies no log defaults: the file must give AssertBehavior and Filename.
TEST(VazToml, LogSectionWithoutAssertBehaviorOrFilenameFailsTheLogger) {
  TempDir d;
  struct Case {
    const char* log;
    bool ok;
  };
  // A relative file name is placed under the work folder by the stage, so an absent one leaves the
  // folder itself, which cannot be opened as a log file. An absent AssertBehavior stays 0 and is
  // refused, as is level 9. The last case leaves Level out and still starts.
  const Case cases[] = {
      {"[LogConfig]\nLevel = 2\nFilename = 'logs/a.log'\n", false},       // no AssertBehavior
      {"[LogConfig]\nLevel = 2\nAssertBehavior = 1\n", false},            // no Filename: the folder itself
      {"[LogConfig]\nLevel = 9\nAssertBehavior = 1\nFilename = 'a.log'\n", false},
      {"[LogConfig]\nAssertBehavior = 2\nFilename = 'logs/a.log'\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.log);
    WriteFile(d / "conf/vaz.toml", tc.log);
    Config c;
    setupConfig(c, d / "conf");
    EXPECT_FALSE(c.LogConfig.IsToStdout);  // absent keys are zero, not the record's defaults
    InProcessStage st;
    st.work_dir = d.path();
    // Fixed answers replace the address lookups, so the test needs no network.
    st.local_ip = [] { return std::string("10.0.0.5"); };
    st.external_ip = [] { return std::expected<std::string, std::string>(std::unexpected("off")); };
    CompleteInProcess(c, st);
    // The order matters: the stage first makes the file name absolute, then the logger opens it.
    // The returned error tests true on failure, hence the negation below.
    auto err = InitLogFromConfig(c);
    EXPECT_EQ(!err, tc.ok) << err.Text();
  }
  // Takes the logger off its file before the temporary folder is deleted, and resets it for later
  // tests.
  ASSERT_FALSE(vorniklog::DefaultLogger().Init());
}

TEST(VazTomlDeathTest, LoggerFailureAtManagerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config c;
  // 0 is what an absent key leaves behind, and the logger refuses it.
  c.LogConfig.AssertBehavior = static_cast<vorniklog::AssertBehavior>(0);
  // In contrast to setupConfig, which raises ConfigError, a failure at this point ends the process
  // with code 1.
  EXPECT_EXIT(loadConfAndInitLog(c), testing::ExitedWithCode(1), "initial log failed. err=");
}

// ---------- completion stages ----------

InProcessStage Stage(const TempDir& d, std::vector<std::string>* lines, std::optional<std::string> wan) {
  // Builds a stage whose surroundings are all fixed: the work folder, the local address and the
  // public one. A missing public address is turned into an error, as a failed lookup would give.
  InProcessStage st;
  st.work_dir = d.path();
  st.local_ip = [] { return std::string("192.168.1.20"); };
  // Captured by value, because the stage is used after this function and its parameter are gone.
  st.external_ip = [wan]() -> std::expected<std::string, std::string> {
    if (wan) return *wan;
    return std::unexpected("no public address");
  };
  // Without a vector the print hook is left as it is. With one, only the pointer is captured, so
  // the vector must outlive the stage.
  if (lines) st.print = [lines](std::string_view l) { lines->emplace_back(l); };
  return st;
}

TEST(ConfigStages, InProcessStageFillsWhatTheStartRelieson) {
  TempDir d;
  Config c;
  // Both switches are set to true on purpose, to show that the stage forces them off whatever the
  // file says.
  c.AdjustPts = true;
  c.InSessionConfig.AddDummyAudioEnable = true;
  c.LogConfig.Filename = "logs/vaz.log";
  c.HlsConfig.MuxerConfig.OutPath = "/data/hls";
  std::vector<std::string> lines;
  CompleteInProcess(c, Stage(d, &lines, std::nullopt));

  EXPECT_FALSE(c.AdjustPts);
  EXPECT_FALSE(c.InSessionConfig.AddDummyAudioEnable);
  EXPECT_EQ(c.LanIP, "192.168.1.20");
  EXPECT_EQ(c.WanIP, "192.168.1.20");  // no public address: the LAN one
  EXPECT_EQ(c.LogConfig.Filename, d / "logs/vaz.log");
  // For this folder the leading slash does not mean an absolute path: /data/hls becomes data/hls
  // below the work folder.
  EXPECT_EQ(c.HlsConfig.MuxerConfig.OutPath, d / "data/hls");  // also a path that begins with "/"
  EXPECT_EQ(c.HttpNotifyConfig.OnReportStat, kDefaultReportStatUrl);
  // No release.vaz.toml: the storage defaults.
  EXPECT_EQ(c.Bootstrap.Storage.Path, "./r");
  EXPECT_EQ(c.Bootstrap.Storage.Days, 31);
  EXPECT_EQ(c.Bootstrap.Storage.FragmentDurationS, 20);
  EXPECT_EQ(c.Bootstrap.Storage.Format, "mp4");
  // The notify line shows the address as the file gave it.
  ASSERT_EQ(lines.size(), 3u);
  // The lines are compared by position, so their order is fixed along with their text.
  EXPECT_EQ(lines[0], ">>>>>>> log file path " + d / "logs/vaz.log");
  EXPECT_EQ(lines[1], ">>>>>>> hls file path " + d / "data/hls");
  // The text is the switch, a space and the address. The address was empty when the line was
  // printed, so nothing follows the space, although the record holds the default address by the
  // end of the stage.
  EXPECT_EQ(lines[2], "false ");
  // The host's edit comes next; the manager's stage has not run.
  EXPECT_FALSE(c.HttpNotifyConfig.Enable);
}

TEST(ConfigStages, InProcessStageKeepsGivenValues) {
  TempDir d;
  // The stage reads this path below the work folder. Days = 0 counts as unset and becomes 31,
  // while the path and the ratio are kept.
  WriteFile(d / "configs/release.vaz.toml", "[Storage]\nPath = '/rec'\nDays = 0\nDiskUsageRatio = 70.5\n");
  Config c;
  c.LanIP = "10.0.0.1";
  c.HttpNotifyConfig.OnReportStat = "http://127.0.0.1:9/x";
  CompleteInProcess(c, Stage(d, nullptr, "203.0.113.7"));
  EXPECT_EQ(c.LanIP, "10.0.0.1");
  // A successful lookup supplies the public address; the LAN address is used only when that fails.
  EXPECT_EQ(c.WanIP, "203.0.113.7");
  EXPECT_EQ(c.HttpNotifyConfig.OnReportStat, "http://127.0.0.1:9/x");
  EXPECT_EQ(c.Bootstrap.Storage.Path, "/rec");
  EXPECT_EQ(c.Bootstrap.Storage.Days, 31);
  // The field is a float, so the comparison allows for rounding.
  EXPECT_FLOAT_EQ(c.Bootstrap.Storage.DiskUsageRatio, 70.5f);
  // An empty HLS folder would be the working folder, which the HLS sweep must never touch.
  EXPECT_EQ(c.HlsConfig.MuxerConfig.OutPath, d / "hls");
}

TEST(ConfigStages, ManagerStageInheritsAddressesAndDefaultsIntervals) {
  Config c;
  // The order in the braces is HTTP address, HTTPS address, certificate file, key file.
  c.DefaultHttpConfig.CommonHttpAddrConfig = {":8080", ":8443", "c.pem", "k.pem"};
  c.HttptsConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = ":9090";
  c.CheckSessionDisposeInterval = 0;
  c.UpdateSessionStateInterval = 0;
  // One below the accepted minimum, so it is replaced by 2048; the second record below holds
  // exactly 1000 and keeps it.
  c.ManagerChanSize = 999;
  CompleteAtManager(c);
  EXPECT_EQ(FlvAddr(c), ":8080");
  EXPECT_EQ(c.HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpsKeyFile, "k.pem");
  // Inheritance works field by field: HTTP-TS keeps its own :9090 and still takes :8443 for HTTPS
  // from the default section.
  EXPECT_EQ(c.HttptsConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, ":9090");
  EXPECT_EQ(c.HttptsConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpsListenAddr, ":8443");
  EXPECT_EQ(c.HlsConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpsCertFile, "c.pem");
  // fMP4 and the API server do not inherit, so their addresses stay empty.
  EXPECT_EQ(c.HttpFmp4Config.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, "");
  EXPECT_EQ(c.HttpApiConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, "");
  EXPECT_EQ(c.CheckSessionDisposeInterval, 10u);
  EXPECT_EQ(c.UpdateSessionStateInterval, 5u);
  EXPECT_EQ(c.ManagerChanSize, 2048u);
  // The record was built with this switch off; the stage turns it on regardless.
  EXPECT_TRUE(c.HttpNotifyConfig.Enable);

  // A second record for values that are already acceptable, which the stage must not touch.
  Config k;
  k.ManagerChanSize = 1000;
  k.CheckSessionDisposeInterval = 3;
  CompleteAtManager(k);
  EXPECT_EQ(k.ManagerChanSize, 1000u);
  EXPECT_EQ(k.CheckSessionDisposeInterval, 3u);
}

// ---------- release.vaz.toml ----------

TEST(ReleaseVazToml, StartDefaults) {
  struct Case {
    int64_t days, frag;
    float ratio;
    int64_t want_days, want_frag;
    float want_ratio;
  };
  // Fragment durations from 1 to 300 are kept, and 0, -5 and 301 all become 20. Negative days and
  // ratios count as unset, just like zero. A ratio of 0.5 is kept, so a small positive value is
  // not mistaken for an unset one.
  const Case cases[] = {
      {0, 0, 0, 31, 20, 85.95f},   {-1, 301, -3, 31, 20, 85.95f}, {7, -5, 50, 7, 20, 50},
      {1, 1, 0.5f, 1, 1, 0.5f},    {1, 300, 99, 1, 300, 99},
  };
  for (const auto& tc : cases) {
    Storage s;
    s.Days = tc.days;
    s.FragmentDurationS = tc.frag;
    s.DiskUsageRatio = tc.ratio;
    ApplyStorageDefaults(s);
    EXPECT_EQ(s.Days, tc.want_days) << tc.days;
    EXPECT_EQ(s.FragmentDurationS, tc.want_frag) << tc.frag;
    EXPECT_FLOAT_EQ(s.DiskUsageRatio, tc.want_ratio) << tc.ratio;
    // No case sets these members, so the same defaults must appear each time. Concurrency is only
    // required to be positive, with no fixed number.
    EXPECT_EQ(s.Timeout, 30000);
    EXPECT_EQ(s.QueueLength, 512);
    EXPECT_GT(s.Concurrency, 0);
  }
}

TEST(ReleaseVazToml, SetupConfigReadsOrLeavesTheRecord) {
  TempDir d;
  Bootstrap b;
  // A marker value: the three failed reads below have to leave it in place.
  b.Storage.Days = 3;
  EXPECT_FALSE(SetupConfig(b, d / "configs/release.vaz.toml"));
  // Valid TOML of the wrong shape, as Storage has to be a table. The next file fails earlier, in
  // the parser.
  WriteFile(d / "bad.toml", "Storage = 5\n");
  EXPECT_FALSE(SetupConfig(b, d / "bad.toml"));
  WriteFile(d / "syntax.toml", "[Storage\n");
  EXPECT_FALSE(SetupConfig(b, d / "syntax.toml"));
  EXPECT_EQ(b.Storage.Days, 3);
  // Table and key names match in lower case here too.
  WriteFile(d / "ok.toml", "[storage]\ndays = 9\nformat = 'ts'\n");
  ASSERT_TRUE(SetupConfig(b, d / "ok.toml"));
  EXPECT_EQ(b.Storage.Days, 9);
  EXPECT_EQ(b.Storage.Format, "ts");
}

// Reads back the day count that marks each version of the file. An unreadable file gives -1, a
// value no version in these tests uses, so a missing copy shows up as a plain mismatch.
int64_t DaysIn(const std::string& path) {
  Bootstrap b;
  auto r = SetupConfig(b, path);
  return r ? b.Storage.Days : -1;
}

// One test owns the process-wide rewrite counter.
TEST(ReleaseVazToml, RewritesKeepNumberedCopiesOfThePresentFile) {
  TempDir d;
  std::string path = d / "configs/release.vaz.toml";
  Bootstrap b;
  b.Storage.Days = 100;  // the file before any rewrite
  WriteFile(path, "[Storage]\nDays = 100\n");
  // Each rewrite copies the present file before replacing it. The first stores version 100 as .1,
  // the second stores version 1 as .2 and the third stores version 2 as .3, so a copy is one
  // version behind its number. The names require the counter to be 0 on entry.
  for (int i = 1; i <= 3; ++i) {
    b.Storage.Days = i;
    ASSERT_TRUE(WriteConfig(b, path));
  }
  EXPECT_EQ(DaysIn(path), 3);
  EXPECT_EQ(DaysIn(path + ".1"), 100);
  EXPECT_EQ(DaysIn(path + ".2"), 1);
  EXPECT_EQ(DaysIn(path + ".3"), 2);
  EXPECT_FALSE(fs::exists(path + ".4"));

  // The word struct is needed because stat is also the name of the function called below.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file, which can hold
  // storage keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(path);
  // The written file carries its Chinese explanations: the heading for recordings directly above
  // the table, and the line for the number of storage days.
  EXPECT_NE(text.find("# 录像\n[Storage]"), std::string::npos) << text;
  EXPECT_NE(text.find("# 存储天数"), std::string::npos) << text;

  // Rewrite 9 stores version 8 as .9 and sets the counter back to 0, so rewrite 10 takes number 1
  // again and overwrites the oldest copy with version 9.
  for (int i = 4; i <= 10; ++i) {
    b.Storage.Days = i;
    ASSERT_TRUE(WriteConfig(b, path));
  }
  // The tenth rewrite kept the ninth version as .1 again; never more than nine copies.
  EXPECT_EQ(DaysIn(path + ".1"), 9);
  EXPECT_EQ(DaysIn(path + ".9"), 8);
  EXPECT_FALSE(fs::exists(path + ".10"));
  EXPECT_EQ(DaysIn(path), 10);

  // A rewrite that cannot be written leaves the file as it was.
  fs::create_directory(path + ".tmp");
  b.Storage.Days = 11;
  // The folder named .tmp blocks the write. WriteConfig has by then already taken number 2 and
  // made the copy, so only the present file is expected to be unchanged.
  EXPECT_FALSE(WriteConfig(b, path));
  EXPECT_EQ(DaysIn(path), 10);
}

TEST(ReleaseVazToml, RoundTripThroughTheFile) {
  TempDir d;
  std::string path = d / "release.vaz.toml";
  Bootstrap b;
  // Filled in member order, with values chosen to differ from the start defaults where these are
  // known, so that a member lost in the file does not come back by way of a default.
  b.Storage = {"/srv/rec", 7, 80.5f, 30, "ts", true, "ak", "sk", "http://127.0.0.1:9000", "r1", "bkt", 1000, 2, 4, 64};
  // There is no file to copy yet, but the call still uses up one number of the process-wide
  // counter.
  ASSERT_TRUE(WriteConfig(b, path));
  Bootstrap back;
  ASSERT_TRUE(SetupConfig(back, path));
  // Comparing the JSON forms covers the reflected members at once and prints both sides when they
  // differ.
  EXPECT_EQ(jsonx::Marshal(back), jsonx::Marshal(b));
}

// ---------- the shipped vaz.toml ----------

const std::string kShipped = std::string(OMBRINO_SOURCE_DIR) + "/configs/vaz.toml";

// Every key path of the record that a vaz.toml can hold (storage settings excepted).
template <class T>
void KeyPaths(const std::string& prefix, std::vector<std::string>& out) {
  // Walks the types of the fields and needs no object, so the list follows the record when a field
  // is added.
  fn::ForEachFieldType<T>([&](const auto& fd) {
    using M = typename std::decay_t<decltype(fd)>::Member;
    // The storage settings live in release.vaz.toml, so they are skipped both as a direct member
    // and behind a shared pointer.
    if constexpr (std::is_same_v<M, Bootstrap> || std::is_same_v<M, std::shared_ptr<Bootstrap>>) {
      return;
    } else if constexpr (fn::Reflected<M>) {
      // A named struct adds its name to the path. An embedded one adds nothing, which gives
      // HttpflvConfig.HttpListenAddr, unless it carries a toml tag, which is then added as a
      // sub-table.
      std::string p = prefix;
      if (!fd.embedded()) p = prefix.empty() ? std::string(fd.name) : prefix + "." + std::string(fd.name);
      else if (auto sub = fd.tag("toml")) p = prefix + "." + std::string(*sub);
      KeyPaths<M>(p, out);
    } else {
      // Whatever is not a reflected struct counts as one key, lists included.
      out.push_back(prefix.empty() ? std::string(fd.name) : prefix + "." + std::string(fd.name));
    }
  });
}

// The counterpart for the file: tables are followed down and anything else, arrays included, is
// one key. Names keep the spelling of the file, so the comparison with the record is exact in
// case. An empty table adds nothing.
void FileKeys(const toml::table& t, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : t) {
    std::string p = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (const auto* sub = v.as_table()) FileKeys(*sub, p, out);
    else out.push_back(p);
  }
}

// What the shipped file holds: the record's defaults plus the listeners and outputs it turns on.
Config ShippedRecord() {
  // Starts from the record's own defaults, so only the values in which the file differs are listed
  // below.
  Config c;
  c.ConfVersion = "v0.0.1";
  c.GopCacheConfig.GopNum = 1;
  c.RtmpConfig.Enable = true;
  c.RtmpConfig.Addr = ":21935";
  c.RtmpConfig.PubTimeoutSec = c.RtmpConfig.PullTimeoutSec = 30;
  c.DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = ":28080";
  c.DefaultHttpConfig.CommonHttpAddrConfig.HttpsListenAddr = ":24433";
  // The three players share the server settings type, so pointers let one loop set them in place.
  for (auto* s : {&c.HttpflvConfig.CommonHttpServerConfig, &c.HttptsConfig.CommonHttpServerConfig,
                  &c.HttpFmp4Config.CommonHttpServerConfig}) {
    s->Enable = true;
    s->UrlPattern = "/live/:streamName";
  }
  c.HlsConfig.CommonHttpServerConfig.Enable = true;
  c.HlsConfig.CommonHttpServerConfig.UrlPattern = "/hls/*streamName";
  auto& m = c.HlsConfig.MuxerConfig;
  m.OutPath = "hls";
  m.FragmentDurationMs = 3000;
  m.FragmentNum = 6;
  m.DeleteThreshold = 6;
  m.BoundaryByVideo = true;
  // Segments leave the disk with the playlist window: a 24/7 stream's live HLS stays bounded.
  m.CleanupMode = 2;
  // fMP4 and DASH receive a route but no switch: they are off as shipped, and turning one on needs
  // no further key. The SRT address below is prepared in the same way.
  c.HlsConfig.Fmp4.UrlPattern = "/hls/*streamName";
  c.DashConfig.CommonHttpServerConfig.UrlPattern = "/dash/*streamName";
  c.DashConfig.Config = {"dash", 3, 2, 6};
  c.RtspConfig.Enable = true;
  c.RtspConfig.Addr = ":25544";
  c.RtspConfig.PubTimeoutSec = c.RtspConfig.PullTimeoutSec = 30;
  c.SrtConfig.Addr = ":26001";
  c.SrtConfig.GopNum = 1;
  c.SrtConfig.PubTimeoutSec = 30;
  c.RtcConfig.PubTimeoutSec = 30;
  c.HttpApiConfig.CommonHttpServerConfig.Enable = true;
  c.HttpNotifyConfig.Enable = true;
  // Still relative, because the record is compared as setupConfig returns it, before a stage adds
  // the work folder.
  c.LogConfig.Filename = "logs/vidadedav.log";
  return c;
}

TEST(ShippedVazToml, HoldsEveryKeyOfTheRecordAndNothingElse) {
  // A syntax error in the shipped file is thrown as an exception here, which fails the test.
  toml::table t = toml::parse_file(kShipped);
  std::vector<std::string> want, have;
  KeyPaths<Config>("", want);
  FileKeys(t, "", have);
  // The record and the file list their keys in different orders. After sorting, a missing key, an
  // extra one or a different spelling all show up. A new field in the record therefore needs a
  // line in the shipped file.
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
}

TEST(ShippedVazToml, RoundTripsItsDefaults) {
  std::string dir = fs::path(kShipped).parent_path().string();
  Config c;
  setupConfig(c, dir);
  Config want = ShippedRecord();
  // The masked form gives a readable difference, but it would not show a secret that differs. The
  // full form on the next line covers that.
  EXPECT_EQ(MaskedText(c), MaskedText(want));
  EXPECT_EQ(jsonx::Marshal(c), jsonx::Marshal(want));
}

// Switching a shipped listener on must be enough: its address opens as it stands and takes a
// port no other shipped listener uses.
TEST(ShippedVazToml, ListenAddressesAreValidAndDistinct) {
  Config c;
  setupConfig(c, fs::path(kShipped).parent_path().string());
  // The players inherit these two addresses, so the default section stands for all of them.
  const auto& h = c.DefaultHttpConfig.CommonHttpAddrConfig;
  struct Listener {
    std::string name, addr;
  } listeners[] = {
      {"rtmp", c.RtmpConfig.Addr}, {"rtsp", c.RtspConfig.Addr}, {"srt", c.SrtConfig.Addr},
      {"http", h.HttpListenAddr},  {"https", h.HttpsListenAddr},
  };
  // Maps each port to the first listener that claims it.
  std::map<int, std::string> ports;
  for (const auto& l : listeners) {
    SCOPED_TRACE(l.name + " " + l.addr);
    // The last colon separates the port, so :21935 gives an empty host and 21935.
    size_t colon = l.addr.rfind(':');
    ASSERT_NE(colon, std::string::npos) << "host:port";
    std::string host = l.addr.substr(0, colon), port = l.addr.substr(colon + 1);
    in_addr a4{};
    // inet_pton returns 1 only for a valid numeric IPv4 address, so a host name would fail here.
    EXPECT_TRUE(host.empty() || inet_pton(AF_INET, host.c_str(), &a4) == 1) << "numeric host or none";
    ASSERT_FALSE(port.empty());
    // Checked before std::stoi, which throws on text without digits and would accept trailing
    // letters.
    ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << "numeric port";
    int p = std::stoi(port);
    EXPECT_GT(p, 0);
    EXPECT_LE(p, 65535);
    // emplace leaves an existing entry alone and returns it, which lets the message name the
    // listener that already holds the port.
    auto [it, fresh] = ports.emplace(p, l.name);
    EXPECT_TRUE(fresh) << "port also used by " << it->second;
  }
}

// Each output the shipped file carries, switched on alone, is complete; a switched-on output
// without what it is served by is named, and DASH without its route or folder stays off.
TEST(ShippedVazToml, SwitchedOnOutputsHaveTheirSettings) {
  using Edit = std::function<void(Config&)>;
  struct Case {
    const char* name;
    Edit edit;
    // The key paths the check has to return, in this order; empty means the outputs are complete.
    std::vector<std::string> missing;
    // Whether DASH is still on afterwards. It is false as well for cases that never switch it on.
    bool dash_on;
  };
  // The return type is written out so that the lambda yields a reference; otherwise the edits
  // would go to a copy.
  auto dash = [](Config& c) -> CommonHttpServerConfig& { return c.DashConfig.CommonHttpServerConfig; };
  const Case cases[] = {
      {"shipped, every switch on",
       [&](Config& c) {
         c.HlsConfig.Fmp4.Enable = dash(c).Enable = true;
         dash(c).EnableHttps = true;
       },
       {}, true},
      {"DASH with the keys left empty",
       [&](Config& c) {
         dash(c).Enable = true;
         dash(c).UrlPattern.clear();
         // Clears the folder and the segment values together. Only the route and the folder are
         // reported, so segment values of 0 are not counted as missing.
         c.DashConfig.Config = {};
       },
       {"DashConfig.CommonHttpServerConfig.UrlPattern", "DashConfig.Config.OutPath"}, false},
      {"DASH without a folder",
       [&](Config& c) {
         // The HTTPS switch alone also counts as switched on, and is also cleared when the folder
         // is missing.
         dash(c).EnableHttps = true;
         c.DashConfig.Config.OutPath.clear();
       },
       {"DashConfig.Config.OutPath"}, false},
      {"DASH segment values 0 take the segmenter's defaults",
       [&](Config& c) {
         dash(c).Enable = true;
         c.DashConfig.Config = {"dash", 0, 0, 0};
       },
       {}, true},
      {"HTTP players without a route",
       [](Config& c) {
         c.HttpflvConfig.CommonHttpServerConfig.UrlPattern.clear();
         // A route has to begin with a slash; without one it is reported just like an empty route.
         c.HttpFmp4Config.CommonHttpServerConfig.UrlPattern = "live/:streamName";  // not absolute
       },
       {"HttpflvConfig.UrlPattern", "HttpFmp4Config.UrlPattern"}, false},
      {"HLS fMP4 served under the HLS route",
       [](Config& c) {
         c.HlsConfig.Fmp4.Enable = true;
         // HLS is on over plain HTTP in the shipped file, so fMP4 can share its route there and
         // needs none of its own.
         c.HlsConfig.Fmp4.UrlPattern.clear();
       },
       {}, false},
      {"HLS fMP4 over HTTPS where HLS is not",
       [](Config& c) {
         // The shipped HLS output is not on over HTTPS, so there is no route to share on that side
         // and the missing one is reported.
         c.HlsConfig.Fmp4.EnableHttps = true;
         c.HlsConfig.Fmp4.UrlPattern.clear();
       },
       {"HlsConfig.Fmp4.UrlPattern"}, false},
  };
  for (const auto& k : cases) {
    Config c;
    // Read again for each case, since both the edit and the check change the record.
    setupConfig(c, fs::path(kShipped).parent_path().string());
    k.edit(c);
    // This has to run before the next line: besides returning the missing keys, the check switches
    // an incomplete DASH output off in the record.
    EXPECT_EQ(CheckSwitchedOnOutputs(c), k.missing) << k.name;
    EXPECT_EQ(dash(c).Enable || dash(c).EnableHttps, k.dash_on) << k.name;
  }
}

TEST(ShippedVazToml, StartsTheLoggerUnderTheWorkingFolder) {
  TempDir d;
  Config c;
  setupConfig(c, fs::path(kShipped).parent_path().string());
  // Puts the relative log file name under the temporary folder, so the test writes nothing beside
  // the sources.
  CompleteInProcess(c, Stage(d, nullptr, std::nullopt));
  c.LogConfig.IsToStdout = false;
  auto err = InitLogFromConfig(c);
  EXPECT_FALSE(err) << err.Text();
  // Moves the logger off the file before the temporary folder is removed at the end of the test.
  ASSERT_FALSE(vorniklog::DefaultLogger().Init());
  EXPECT_TRUE(fs::exists(d / "logs/vidadedav.log"));
}

TEST(ShippedVazToml, BuildCopyBesideTheExecutableIsCurrent) {
  std::string copy = std::string(OMBRINO_BINARY_DIR) + "/bin/configs/vaz.toml";
  ASSERT_TRUE(fs::exists(copy)) << copy;
  // The two files are compared byte for byte, so after an edit of the shipped file the build must
  // renew its copy before this passes.
  EXPECT_EQ(ReadFile(copy), ReadFile(kShipped));
}

}  // namespace
}  // namespace logic
