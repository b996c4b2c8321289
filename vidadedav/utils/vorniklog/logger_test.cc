/*
 * Checks the logger by what comes out of it: finished lines caught through the backend hook, and
 * log files read back from disk. Hook tests pass a capturing option to Init and compare lines,
 * while file tests use a fixture that gives each test its own directory. Rotation and the delayed
 * flush are driven by a fake clock, which is process-wide and so has to be put back afterwards.
 */
#include "vidadedav/utils/vorniklog/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Collects finished lines through the hook.
struct Captured {
  std::vector<std::string> lines;
  // The returned option keeps a pointer to this object, so it must outlive the logger's use of the
  // hook; the tests declare it before the logger for that reason.
  vorniklog::ModOption Hook() {
    return [this](vorniklog::Option& o) {
      o.HookBackendOutFn = [this](vorniklog::Level, std::span<const uint8_t> b) {
        // Copies the bytes, since the span is valid only during the call.
        lines.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      };
    };
  }
};

// A missing file reads as an empty string, just like an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// struct tm counts years from 1900 and months from 0, so 2024 and 12 become 124 and 11.
mock::Time LocalTime(int y, int mon, int d, int h, int mi, int s) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime work out whether summer time applies; a fixed 0 would be an hour off in summer.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// The process id and the test name in the path keep parallel runs and tests apart.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorniklog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers but creates nothing: the logger has to make the missing directories itself.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // A fake clock left in place would be read by the tests that follow.
    vorniklog::SetClock(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST(Logger, DefaultLineFormat) {
  Captured cap;
  vorniklog::Logger l;
  ASSERT_FALSE(l.Init({cap.Hook()}));
  // Must stay directly above the logging call, because the expected line number is counted from
  // here.
  int line = __LINE__ + 1;
  l.Infof("x={}", 1);
  ASSERT_EQ(cap.lines.size(), 1u);
  // Six fractional digits, a level padded to five columns inside colour codes, the text, then the
  // file name without its directory. The line number is spliced in after the raw string.
  std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \x1b\[22;36m INFO \x1b\[0mx=1 - logger_test\.cc:)" +
                std::to_string(line) + "\n$");
  EXPECT_TRUE(std::regex_match(cap.lines[0], re)) << cap.lines[0];
}

TEST(Logger, PrefixesAndPlainLevel) {
  Captured cap;
  vorniklog::Logger l;
  // With the console off the level is written without colour codes.
  ASSERT_FALSE(l.Init({cap.Hook(), [](vorniklog::Option& o) {
                         o.IsToStdout = false;
                         o.TimestampFlag = false;
                         o.ShortFileFlag = false;
                       }}));
  // Each WithPrefix returns a new handle on the same core, so the hook given to the parent sees
  // these lines while the parent's own prefix stays empty.
  auto g = l.WithPrefix("logic").WithPrefix("GROUP1");
  // Prefix() gives only the innermost prefix, though a line carries them all.
  EXPECT_EQ(g.Prefix(), "GROUP1");
  EXPECT_EQ(l.Prefix(), "");
  g.Warn("hello");
  // A text that already ends in a newline must not get a second one.
  g.Debug("ends with lf\n");
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], " WARN [logic] [GROUP1] hello\n");
  EXPECT_EQ(cap.lines[1], "DEBUG [logic] [GROUP1] ends with lf\n");
}

// Lines as the protocols write them: an RTMP publish command, a tcUrl, a play URL, an SRT
// stream id, an event's JSON, an encoded address inside another one.
TEST(Logger, StreamSecretsNeverReachALine) {
  // The value ends at a quote, an ampersand, a comma, a space, an encoded %26 or the end of the
  // text. The last case must stay unchanged: one name has "my_" in front, the other has no equals
  // sign.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"< R publish('cam1?vaz_secret=4f2a9c'). header={}", "< R publish('cam1?vaz_secret=***'). header={}"},
      {"tcUrl=rtmp://h:1935/live?vaz_secret=4f2a9c&x=1 ok", "tcUrl=rtmp://h:1935/live?vaz_secret=***&x=1 ok"},
      {"url=http://h/live/c.flv?a=1&vaz_secret=4f2a9c", "url=http://h/live/c.flv?a=1&vaz_secret=***"},
      {"streamid=#!::h=cam,vaz_secret=4f2a9c,m=publish", "streamid=#!::h=cam,vaz_secret=***,m=publish"},
      {R"({"url_param":"vaz_secret=4f2a9c"})", R"({"url_param":"vaz_secret=***"})"},
      {"u=http%3A%2F%2Fh%2Fl%3Fvaz_secret%3D4f2a9c%26b%3D2", "u=http%3A%2F%2Fh%2Fl%3Fvaz_secret%3D***%26b%3D2"},
      {"vaz_secret=a vaz_secret=b", "vaz_secret=*** vaz_secret=***"},
      {"my_vaz_secret=x vaz_secret plain", "my_vaz_secret=x vaz_secret plain"},
  };
  Captured cap;
  vorniklog::Logger l;
  ASSERT_FALSE(l.Init({cap.Hook(), [](vorniklog::Option& o) {
                         o.IsToStdout = false;
                         o.TimestampFlag = false;
                         o.ShortFileFlag = false;
                         o.LevelFlag = false;
                       }}));
  for (const auto& c : cases) {
    EXPECT_EQ(vorniklog::RedactSecrets(c.in), c.out) << c.in;
    // Info takes plain text, so the "{}" in the first case is written as it stands. This second
    // check shows that the logger redacts by itself.
    l.WithPrefix("RTMPPUBSUB1").Info(c.in);
    // back() on an empty vector is undefined, so stop here if nothing was written.
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_EQ(cap.lines.back(), "[RTMPPUBSUB1] " + c.out + "\n");
  }
}

TEST(Logger, LevelFilterAndLogNothing) {
  Captured cap;
  vorniklog::Logger l;
  ASSERT_FALSE(l.Init({cap.Hook(), [](vorniklog::Option& o) {
                         o.IsToStdout = false;
                         o.Level = vorniklog::LevelWarn;
                       }}));
  // Info is 2 and the threshold is 3, so this is dropped; Error is 4 and passes.
  l.Info("dropped");
  l.Error("kept");
  EXPECT_EQ(cap.lines.size(), 1u);
  l.SetLevel(vorniklog::LevelLogNothing);
  // The level only silences the line: Panic still throws, and the count below stays at 1.
  EXPECT_THROW(l.Panic("p"), vorniklog::PanicError);
  EXPECT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(l.GetOption().Level, vorniklog::LevelLogNothing);
}

TEST(Logger, InvalidOptions) {
  vorniklog::Logger l;
  // 8 is one past LevelLogNothing, the highest valid level.
  EXPECT_TRUE(l.Init({[](vorniklog::Option& o) { o.Level = static_cast<vorniklog::Level>(8); }}) == vorniklog::ErrLog);
  // 0 lies just below AssertError, the lowest valid behaviour.
  EXPECT_TRUE(l.Init({[](vorniklog::Option& o) { o.AssertBehavior = static_cast<vorniklog::AssertBehavior>(0); }}) ==
              vorniklog::ErrLog);
  EXPECT_EQ(vorniklog::ErrLog.Text(), "vornik.log:fxxk");
  EXPECT_EQ(vorniklog::ReadableString(vorniklog::LevelInfo), "LevelInfo");
  EXPECT_EQ(vorniklog::ReadableString(static_cast<vorniklog::Level>(9)), "unknown");
  EXPECT_EQ(vorniklog::ReadableString(vorniklog::AssertPanic), "AssertPanic");
}

TEST(Logger, AssertBehaviours) {
  Captured cap;
  vorniklog::Logger l;
  ASSERT_FALSE(l.Init({cap.Hook(), [](vorniklog::Option& o) {
                         o.IsToStdout = false;
                         o.TimestampFlag = false;
                         o.ShortFileFlag = false;
                       }}));
  l.Assert(1, 1);
  EXPECT_TRUE(cap.lines.empty());
  l.Assert(1, 2);
  l.Assert(std::string("a"), std::string("b"), {"ctx"});
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "ERROR assert failed. excepted=1, but actual=2\n");
  EXPECT_EQ(cap.lines[1], "ERROR assert failed. excepted=a, but actual=b, extInfo=[ctx]\n");
  // Init starts again from the defaults, so the hook has to be passed a second time.
  ASSERT_FALSE(l.Init({cap.Hook(), [](vorniklog::Option& o) {
                         o.IsToStdout = false;
                         o.AssertBehavior = vorniklog::AssertPanic;
                       }}));
  EXPECT_THROW(l.Assert(1, 2), vorniklog::PanicError);
}

TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  vorniklog::Logger l;
  ASSERT_FALSE(l.Init({[](vorniklog::Option& o) { o.Level = vorniklog::LevelLogNothing; }}));
  // The statement runs in a child process, so the exit does not end the test run. The exit status
  // must be 1 even though the level suppresses the line.
  EXPECT_EXIT(l.Fatal("bye"), ::testing::ExitedWithCode(1), "");
}

TEST_F(TempDir, FileGetsColouredLevelWhenConsoleIsOn) {
  vorniklog::Logger l;
  auto file = dir_ / "sub" / "server.log";
  // IsToStdout keeps its default of true, which is why the file's line carries colour codes as
  // well.
  ASSERT_FALSE(l.Init({[&](vorniklog::Option& o) { o.Filename = file.string(); }}));
  l.Error("to file");  // error level flushes
  std::string s = ReadFile(file);
  EXPECT_NE(s.find("\033[22;31mERROR \033[0mto file"), std::string::npos) << s;
}

TEST_F(TempDir, HourlyRotationMovesThePreviousPeriod) {
  auto clock = mock::NewFakeClock(LocalTime(2024, 12, 10, 10, 59, 59));
  vorniklog::SetClock(clock.get());
  vorniklog::Logger l;
  auto file = dir_ / "logs" / "server.log";
  ASSERT_FALSE(l.Init({[&](vorniklog::Option& o) {
    o.Filename = file.string();
    o.IsToStdout = false;
    o.IsRotateHourly = true;
    o.ShortFileFlag = false;
  }}));
  l.Error("first");
  // One second later the hour goes from 10 to 11, so the next line first moves the old file away.
  clock->Set(LocalTime(2024, 12, 10, 11, 0, 0));
  l.Error("second");
  // The suffix is the date and hour of the period that ended, not of the moment of rotation.
  std::string old_text = ReadFile(dir_ / "logs" / "server.log.2024121010");
  std::string new_text = ReadFile(file);
  EXPECT_EQ(old_text, "2024/12/10 10:59:59.000000 ERROR first\n");
  EXPECT_EQ(new_text, "2024/12/10 11:00:00.000000 ERROR second\n");
  // Same hour of another day: hourly rotation alone compares only the hour.
  clock->Set(LocalTime(2024, 12, 11, 11, 30, 0));
  l.Error("third");
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "server.log.2024121011"));
}

TEST_F(TempDir, DailyRotation) {
  auto clock = mock::NewFakeClock(LocalTime(2024, 12, 10, 23, 0, 0));
  vorniklog::SetClock(clock.get());
  vorniklog::Logger l;
  auto file = dir_ / "server.log";
  ASSERT_FALSE(l.Init({[&](vorniklog::Option& o) {
    o.Filename = file.string();
    o.IsToStdout = false;
    o.IsRotateDaily = true;
  }}));
  l.Info("a");
  // Still the same day, so "b" joins "a" in one file; the first line after midnight triggers the
  // move.
  clock->Set(LocalTime(2024, 12, 10, 23, 59, 0));
  l.Info("b");
  clock->Set(LocalTime(2024, 12, 11, 0, 1, 0));
  l.Info("c");
  // Info lines are buffered, so they must be pushed out before the file is read.
  l.Sync();
  std::string old_text = ReadFile(dir_ / "server.log.20241210");
  EXPECT_NE(old_text.find(" INFO a"), std::string::npos);
  EXPECT_NE(old_text.find(" INFO b"), std::string::npos);
  EXPECT_NE(ReadFile(file).find(" INFO c"), std::string::npos);
}

// Info lines stay in the file's buffer only for a moment: a server whose players just watch
// logs too little to fill it, and its lines never reached the file.
TEST_F(TempDir, BufferedLinesReachTheFileSoon) {
  struct Case {
    const char* name;
    bool next_line;  // another line after the wait, or a quiet server
  };
  for (const Case& tc : {Case{"quiet", false}, Case{"next line", true}}) {
    SCOPED_TRACE(tc.name);
    auto clock = mock::NewFakeClock(LocalTime(2024, 12, 10, 10, 0, 0));
    vorniklog::SetClock(clock.get());
    vorniklog::Logger l;
    // Both cases share one directory, so each needs its own file.
    auto file = dir_ / (std::string(tc.next_line ? "next" : "quiet") + ".log");
    ASSERT_FALSE(l.Init({[&](vorniklog::Option& o) {
      o.Filename = file.string();
      o.IsToStdout = false;
      o.ShortFileFlag = false;
    }}));
    l.Info("joined");
    EXPECT_EQ(ReadFile(file), "");  // buffered, as before
    // In the quiet case nothing else happens before the read, so the advance of the clock alone
    // has to bring the line out.
    clock->Add(2s);
    if (tc.next_line) l.Info("left");
    EXPECT_NE(ReadFile(file).find(" INFO joined\n"), std::string::npos);
    // The fake clock dies at the end of this pass, so it is uninstalled first.
    vorniklog::SetClock(nullptr);
  }
}
