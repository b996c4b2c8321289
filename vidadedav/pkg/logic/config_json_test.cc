// The standalone JSON loader, the default file search and the masking of secrets in logs.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "vidadedav/pkg/logic/config.h"

namespace fs = std::filesystem;

namespace logic {
namespace {

// Collects the logger's lines while a load runs; nothing goes to files or standard output.
class LogCapture {
 public:
  // The returned callback captures this, so the object must outlive each log call made with it.
  // Mod edits the logger's option and not the loaded record: the first test still finds
  // ./logs/vidadedav.log in c->LogConfig although the file name is cleared here.
  vorniklog::ModOption Mod() {
    return [this](vorniklog::Option& o) {
      o.Filename.clear();
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level, std::span<const uint8_t> line) {
        // The same mutex is taken in With, so a line logged from another thread cannot move the
        // vector while it is being read.
        std::lock_guard lock(mu_);
        // The span is only a view of the logger's bytes, so the text is copied to be readable
        // after the call returns.
        lines_.emplace_back(reinterpret_cast<const char*>(line.data()), line.size());
      };
    };
  }
  // Initialises the process-wide logger again without the hook, which holds a pointer to this
  // object and must not be called after it is gone. The result is dropped because a destructor has
  // no way to report it.
  ~LogCapture() { (void)vorniklog::DefaultLogger().Init(); }

  // The lines that hold text, joined.
  std::string With(std::string_view text) {
    // Each line is tested by itself and the matches are joined without a separator, so a text that
    // runs across two log lines is not found. No match gives an empty string, which the tests use
    // as "was not logged".
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out += l;
    return out;
  }
  // An empty text is found at position 0 of each string, so no line is filtered out.
  std::string All() { return With(""); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Serves only as non-empty file content for the search tests; none of them parses it.
constexpr const char* kMinimal = R"({"conf_version": "v0.0.1", "log": {"level": 2, "filename": "", "assert_behavior": 1}})";

TEST(JsonConfig, AbsentLogSectionGetsTheNineDefaultsAndOneWarning) {
  LogCapture cap;
  auto c = LoadJsonConfig(R"({"conf_version": "v0.0.1"})", cap.Mod());
  // Stops the test on failure, because the lines below dereference the expected.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->LogConfig.Level, vorniklog::LevelDebug);
  EXPECT_EQ(c->LogConfig.Filename, "./logs/vidadedav.log");
  EXPECT_TRUE(c->LogConfig.IsToStdout);
  EXPECT_TRUE(c->LogConfig.IsRotateDaily);
  EXPECT_EQ(c->LogConfig.AssertBehavior, vorniklog::AssertError);
  // The whole message is matched as one string, so the order and the printed form of the nine
  // fields are fixed here as well as their values.
  EXPECT_NE(cap.With("config some log fields do not exist which have been set to default value. "
                     "log.level=LevelDebug, log.filename=./logs/vidadedav.log, log.is_to_stdout=true, "
                     "log.is_rotate_daily=true, log.short_file_flag=true, log.timestamp_flag=true, "
                     "log.timestamp_with_ms_flag=true, log.level_flag=true, log.assert_behavior=AssertError"),
            "");
  EXPECT_NE(cap.With("initial log succ."), "");
  // v0.0.1 is the version the loader expects, so this input must stay free of the version warning.
  EXPECT_EQ(cap.With("config version invalid"), "");
}

TEST(JsonConfig, PresentLogKeysAreKept) {
  LogCapture cap;
  auto c = LoadJsonConfig(R"({"log": {"level": 3, "is_to_stdout": false, "assert_behavior": 2, "filename": "x.log"}})",
                          cap.Mod());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->LogConfig.Level, vorniklog::LevelWarn);
  // A given false has to be told apart from an absent key, whose default is true; testing the
  // decoded value alone could not do that.
  EXPECT_FALSE(c->LogConfig.IsToStdout);
  EXPECT_EQ(c->LogConfig.AssertBehavior, vorniklog::AssertFatal);
  EXPECT_EQ(c->LogConfig.Filename, "x.log");
  std::string w = cap.With("config some log fields do not exist");
  // The equals sign matters: log.level_flag is absent from this input and does appear in the
  // warning, so a search for log.level alone would find it.
  EXPECT_EQ(w.find("log.level="), std::string::npos) << w;
  EXPECT_NE(w.find("log.is_rotate_daily=true"), std::string::npos) << w;
}

// Each case loads a small JSON text and checks what the loader filled in around it. The viewer
// session case gives 6 fragments of 3000 ms and expects a timeout of 36000 ms, twice the 18000 ms
// that the playlist spans.
TEST(JsonConfig, OutputDefaultsFollowTheirSwitches) {
  struct Case {
    const char* name;
    const char* json;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"hls on without pattern", R"({"hls": {"enable": true, "fragment_num": 5}})",
       [](const Config& c) {
         EXPECT_EQ(c.HlsConfig.CommonHttpServerConfig.UrlPattern, "/hls/*streamName");
         EXPECT_EQ(c.HlsConfig.MuxerConfig.CleanupMode, 1);
         // The threshold follows fragment_num, so 5 fragments give 5 here.
         EXPECT_EQ(c.HlsConfig.MuxerConfig.DeleteThreshold, 5);
         // Defaults depend on each output's own switch: HLS being on gives HTTP-FLV no pattern.
         EXPECT_EQ(c.HttpflvConfig.CommonHttpServerConfig.UrlPattern, "");
       }},
      {"hls on with its keys", R"({"hls": {"enable": true, "url_pattern": "/h/", "cleanup_mode": 0, "delete_threshold": 2}})",
       [](const Config& c) {
         EXPECT_EQ(c.HlsConfig.CommonHttpServerConfig.UrlPattern, "/h/");
         // A given 0 is kept, while the case above got 1 for the absent key. The default therefore
         // depends on the key being absent and not on the value being zero.
         EXPECT_EQ(c.HlsConfig.MuxerConfig.CleanupMode, 0);
         EXPECT_EQ(c.HlsConfig.MuxerConfig.DeleteThreshold, 2);
       }},
      {"hls off", R"({"hls": {"fragment_num": 5}})",
       [](const Config& c) {
         EXPECT_EQ(c.HlsConfig.CommonHttpServerConfig.UrlPattern, "");
         // With HLS off the fragment_num of 5 is not carried over to the threshold.
         EXPECT_EQ(c.HlsConfig.MuxerConfig.DeleteThreshold, 0);
       }},
      {"flv and ts over https only", R"({"httpflv": {"enable_https": true}, "httpts": {"enable": true}})",
       [](const Config& c) {
         // Either switch is enough: HTTP-FLV has only its HTTPS one set and HTTP-TS only the plain
         // one.
         EXPECT_EQ(c.HttpflvConfig.CommonHttpServerConfig.UrlPattern, "/live/:streamName");
         EXPECT_EQ(c.HttptsConfig.CommonHttpServerConfig.UrlPattern, "/live/:streamName");
       }},
      {"viewer sessions", R"({"hls": {"sub_session_hash_key": "h", "fragment_num": 6, "fragment_duration_ms": 3000}})",
       [](const Config& c) { EXPECT_EQ(c.HlsConfig.SubSessionTimeoutMs, 36000); }},
      {"inherited addresses", R"({"default_http": {"http_listen_addr": ":8080"}, "httpts": {"http_listen_addr": ":1"}})",
       [](const Config& c) {
         // An empty address takes the one from default_http, and an address of its own wins over
         // it. fMP4 and the API server are left empty, as they do not inherit.
         EXPECT_EQ(c.HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, ":8080");
         EXPECT_EQ(c.HttptsConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, ":1");
         EXPECT_EQ(c.HttpFmp4Config.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, "");
         EXPECT_EQ(c.HttpApiConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr, "");
       }},
      {"channel size 999", R"({"manager_chan_size": 999, "check_session_dispose_interval": 0})",
       [](const Config& c) {
         // 999 is replaced by 2048, while the next case keeps 1000, so 1000 is the smallest size
         // accepted as given.
         EXPECT_EQ(c.ManagerChanSize, 2048u);
         EXPECT_EQ(c.CheckSessionDisposeInterval, 10u);
         EXPECT_FALSE(c.HttpNotifyConfig.Enable);  // only the in-process stage forces it
       }},
      {"channel size 1000", R"({"manager_chan_size": 1000})",
       [](const Config& c) { EXPECT_EQ(c.ManagerChanSize, 1000u); }},
      {"storage settings take the start defaults", R"({"Bootstrap": {"Storage": {"days": 3, "fragment_duration_s": 0}}})",
       [](const Config& c) {
         EXPECT_EQ(c.Bootstrap.Storage.Days, 3);
         // A fragment duration of 0 counts as unset and becomes 20, while the 3 days given are
         // kept.
         EXPECT_EQ(c.Bootstrap.Storage.FragmentDurationS, 20);
         EXPECT_EQ(c.Bootstrap.Storage.Path, "./r");
       }},
      {"dash parts inlined in JSON",
       R"({"dash": {"enable": true, "url_pattern": "/dash/*streamName", "out_path": "d", "fragment_num": 3}})",
       [](const Config& c) {
         // In JSON the server keys and the segmenter keys sit side by side in one object, though
         // the record stores them in two members. In vaz.toml the same two parts need tables of
         // their own.
         EXPECT_TRUE(c.DashConfig.CommonHttpServerConfig.Enable);
         EXPECT_EQ(c.DashConfig.CommonHttpServerConfig.UrlPattern, "/dash/*streamName");
         EXPECT_EQ(c.DashConfig.Config.OutPath, "d");
         EXPECT_EQ(c.DashConfig.Config.FragmentNum, 3);
       }},
      {"dash without its route stays off", R"({"dash": {"enable": true, "out_path": "d"}})",
       [](const Config& c) { EXPECT_FALSE(c.DashConfig.CommonHttpServerConfig.Enable); }},
      {"keys without their own tag", R"({"LanIP": "10.0.0.2", "Redis": {"Addr": "r:6379"}, "rtc": {"iceHostNatToIps": ["1.1.1.1"]}})",
       [](const Config& c) {
         // These keys are the field names as they stand, except for the ICE list, whose key is
         // spelled in another case than its field.
         EXPECT_EQ(c.LanIP, "10.0.0.2");
         EXPECT_EQ(c.Redis.Addr, "r:6379");
         EXPECT_EQ(c.RtcConfig.ICEConfig.ICEHostNATToIPs.size(), 1u);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A capture for each case, declared before the load so that the hook stays valid until the
    // checks are done.
    LogCapture cap;
    auto c = LoadJsonConfig(tc.json, cap.Mod());
    ASSERT_TRUE(c) << c.error();
    tc.check(*c);
  }
}

TEST(JsonConfig, WarnsAboutVersionAndAbsentKeysAndGoesOn) {
  LogCapture cap;
  auto c = LoadJsonConfig(R"({"conf_version": "v0.0.2", "rtmp": {"enable": true}})", cap.Mod());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->RtmpConfig.Enable);
  // A version mismatch is only logged; the load above has succeeded and kept the rtmp switch.
  EXPECT_NE(cap.With("config version invalid. conf version of vidadedav=v0.0.1, conf version of config file=v0.0.2"), "");
  std::string absent = cap.With("config some fields do not exist which have been set to the zero value. fields=");
  EXPECT_NE(absent.find("rtmp.addr"), std::string::npos) << absent;
  EXPECT_EQ(absent.find("rtmp.enable"), std::string::npos) << absent;
  // Log keys have their own warning with the defaults they received, so they must not be repeated
  // in this list.
  EXPECT_EQ(absent.find("log."), std::string::npos) << absent;
  // An address that default_http can supply is not reported as absent, whereas the switch of the
  // same section is.
  EXPECT_EQ(absent.find("httpflv.http_listen_addr"), std::string::npos) << absent;
  EXPECT_NE(absent.find("httpflv.enable"), std::string::npos) << absent;
  // This input holds no secret, so the logged raw text must equal the input character for
  // character.
  EXPECT_NE(cap.With("load conf succ. raw content={\"conf_version\": \"v0.0.2\", \"rtmp\": {\"enable\": true}} parsed="), "");
}

// The first two inputs fail while decoding: one is cut short, the other has a number where text
// belongs. The last two decode, but the logger refuses the values. Only the start of each message
// is compared, since the rest carries the detail of the error.
TEST(JsonConfig, FailuresAreReportedWithTheirText) {
  struct Case {
    const char* json;
    const char* prefix;
  };
  const Case cases[] = {
      {"{", "unmarshal conf file failed. raw content={ err="},
      {R"({"rtmp": {"addr": 5}})", "unmarshal conf file failed. raw content="},
      {R"({"log": {"assert_behavior": 9}})", "initial log failed. err="},
      {R"({"log": {"level": 8}})", "initial log failed. err="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    LogCapture cap;
    auto c = LoadJsonConfig(tc.json, cap.Mod());
    // error() may only be read when the expected holds no value, so a load that succeeds must end
    // the test here.
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().starts_with(tc.prefix)) << c.error();
  }
}

TEST(JsonConfigDeathTest, UndecodableTextEndsTheProcess) {
  // This style runs the test binary again for the child instead of going on from a plain fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The object is never closed, so the text cannot be decoded, yet it is printed in the failure
  // message. The pattern requires the six stars there, which means masking has to work on text
  // that is not valid JSON.
  EXPECT_EXIT(LoadConfAndInitLog(R"({"simple_auth": {"key": "hidden-1"}, )"), testing::ExitedWithCode(1),
              "unmarshal conf file failed. raw content=.*\\*\\*\\*\\*\\*\\*");
}

TEST(JsonConfig, SecretsNeverReachTheLog) {
  LogCapture cap;
  // All the secret values start with zq7-, so a single search of the captured log covers them all.
  // The username is the one plain value of the pair and has to stay readable.
  auto c = LoadJsonConfig(R"({
    "Redis": {"Password": "zq7-redis"},
    "rtsp": {"username": "u", "password": "zq7-rtsp"},
    "srt": {"passphrase": "zq7-srt"},
    "gb28181": {"password": "zq7-gb"},
    "room": {"api_key": "zq7-roomkey", "api_secret": "zq7-room"},
    "simple_auth": {"key": "zq7-key", "dangerous_morvo_secret": "zq7-master"},
    "hls": {"sub_session_hash_key": "zq7-hash"},
    "Bootstrap": {"Storage": {"key": "zq7-ak", "secret": "zq7-sk"}}
  })",
                          cap.Mod());
  ASSERT_TRUE(c) << c.error();
  // Masking applies to the logged text only; the record keeps the real values for the servers that
  // need them.
  EXPECT_EQ(c->SimpleAuthConfig.DangerousMorvoSecret, "zq7-master");
  EXPECT_EQ(c->Bootstrap.Storage.Secret, "zq7-sk");
  std::string all = cap.All();
  // Without this line the search below would also pass on an empty capture.
  ASSERT_NE(all.find("load conf succ."), std::string::npos);
  EXPECT_EQ(all.find("zq7-"), std::string::npos) << all;
  EXPECT_NE(all.find("******"), std::string::npos);
  EXPECT_NE(all.find("\"username\": \"u\""), std::string::npos) << all;
}

TEST(JsonConfig, MaskJsonSecrets) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Key names match in any case but only as a whole, so monkey and keys are left alone. An escaped
  // quote does not end a value: a\"b,c is hidden entirely. A number becomes bare stars, an empty
  // value stays empty, and a key quoted inside another string is not a key. The last input has no
  // closing brace and is masked all the same.
  const Case cases[] = {
      {R"({"key":"abc"})", R"({"key":"******"})"},
      {R"({"Key" : "abc", "x": 1})", R"({"Key" : "******", "x": 1})"},
      {R"({"key":""})", R"({"key":""})"},
      {R"({"monkey":"abc","keys":"abc"})", R"({"monkey":"abc","keys":"abc"})"},
      {R"({"password":"a\"b,c"})", R"({"password":"******"})"},
      {R"({"password":123456,"n":1})", R"({"password":******,"n":1})"},
      {R"({"note":"\"key\":\"v\""})", R"({"note":"\"key\":\"v\""})"},
      {R"({"simple_auth":{"key":"k","pub_rtmp_enable":true}})", R"({"simple_auth":{"key":"******","pub_rtmp_enable":true}})"},
      {R"({"passphrase":"p")", R"({"passphrase":"******")"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskJsonSecrets(tc.in), tc.want) << tc.in;
}

TEST(JsonConfig, MaskedTextHidesTheRecordsSecrets) {
  Config c;
  c.SimpleAuthConfig.Key = "k-1";
  c.SrtConfig.Passphrase = "p-1";
  c.Bootstrap.Storage.Secret = "sk-1";
  c.Redis.Password = "r-1";
  c.RtmpConfig.Addr = ":1935";
  std::string t = MaskedText(c);
  for (const char* s : {"k-1", "p-1", "sk-1", "r-1"}) EXPECT_EQ(t.find(s), std::string::npos) << s;
  // The address must survive, otherwise a result that hides everything would pass as well.
  EXPECT_NE(t.find(":1935"), std::string::npos);
}

TEST(JsonConfig, ChooseConfigTakesTheFirstSourceGiven) {
  Config given;
  given.LogConfig.IsToStdout = false;
  // 1 is below the accepted minimum, so the result is 2048. Had the JSON text been used, it would
  // be 5000.
  given.ManagerChanSize = 1;
  Config a = ChooseConfig(&given, R"({"manager_chan_size": 5000})", "");
  EXPECT_EQ(a.ManagerChanSize, 2048u);  // the record, completed by the manager's stage
  EXPECT_TRUE(a.HttpNotifyConfig.Enable);
  // Without a record the JSON text is the next source, and its 5000 is large enough to be kept.
  Config b = ChooseConfig(nullptr, R"({"manager_chan_size": 5000, "log": {"filename": "", "is_to_stdout": false}})", "");
  EXPECT_EQ(b.ManagerChanSize, 5000u);
  // The loads above set up the process-wide logger, so it is initialised again for the tests that
  // follow. Init returns a value that tests true on failure.
  ASSERT_FALSE(vorniklog::DefaultLogger().Init());
}

TEST(JsonConfigDeathTest, UnreadableFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With neither record nor text the third argument is read as a file. There is no caller to
  // return an error to, so the process ends with code 1.
  EXPECT_EXIT(ChooseConfig(nullptr, "", "/nonexistent/vidadedav.conf.json"), testing::ExitedWithCode(1),
              "read conf file failed. file=/nonexistent/vidadedav.conf.json err=");
}

class JsonConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The working folder belongs to the whole process, so it is remembered before the change and
    // restored in TearDown.
    old_ = fs::current_path();
    // mkdtemp writes the chosen name over the six X characters, which is why it needs a modifiable
    // string.
    std::string t = (fs::temp_directory_path() / "vazconf-json-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    // The tests run one level down, so the ../ step of the file search stays inside the temporary
    // folder.
    fs::create_directory(dir_ + "/w");
    fs::current_path(dir_ + "/w");
  }
  void TearDown() override {
    // Leave the folder before it is deleted; otherwise the process would stand in a removed folder
    // and later calls for the current path would fail.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_;
  std::string dir_;
};

TEST_F(JsonConfigFiles, DefaultFileIsTheFirstNonEmptyFile) {
  EXPECT_EQ(firstExistDefaultConfFilename(), "");
  fs::create_directories("conf");
  std::ofstream("conf/vidadedav.conf.json").close();  // empty: skipped
  fs::create_directory("vidadedav.conf.json");         // a folder: skipped
  EXPECT_EQ(firstExistDefaultConfFilename(), "");
  std::ofstream("conf/vidadedav.conf.json") << kMinimal;
  EXPECT_EQ(firstExistDefaultConfFilename(), "./conf/vidadedav.conf.json");
  std::ofstream("../vidadedav.conf.json") << kMinimal;  // later in the search order
  EXPECT_EQ(firstExistDefaultConfFilename(), "./conf/vidadedav.conf.json");
  // The folder named vidadedav.conf.json is still present and still skipped, so the search goes on
  // to the parent.
  fs::remove("conf/vidadedav.conf.json");
  EXPECT_EQ(firstExistDefaultConfFilename(), "../vidadedav.conf.json");
}

TEST_F(JsonConfigFiles, ReleasePathIsUnderTheWorkingFolder) {
  // Compared with the current path and not with dir_, because the system may report a temporary
  // folder under another name when symbolic links lead to it.
  EXPECT_EQ(ReleaseConfigPath(), fs::current_path().string() + "/configs/release.vaz.toml");
}

}  // namespace
}  // namespace logic
