/*
 * Checks the logger by what it leaves behind: captured lines, files in temporary folders, and the
 * reports of processes made to crash. The fixtures hand the code under test a clock that reads
 * their "now" member, so a test moves time by assigning to it and never sleeps. The level and the
 * default logger belong to the whole process, so tests that change them put them back for the next
 * one. Crashes happen in child processes, and the parent then reads the crash file from disk.
 */
#include "lib/pkg/logger/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Every test runs in UTC so that slot names are predictable.
class UTCEnvironment : public ::testing::Environment {
 public:
  // The C library picks up the new TZ at tzset; FormatTS goes through localtime_r and so prints
  // UTC from then on.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered while statics are initialised, before the tests run. googletest takes ownership of
// the environment, so it is not deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UTCEnvironment);

// timegm reads the fields as UTC, in step with the TZ set above. Years count from 1900 and months
// from 0, so December 2024 is stored as 124 and 11.
SysTime At(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

class Lines final : public Writer {
 public:
  // Copies the line: the handler's string is gone once Handle returns.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a string it may change.
    std::string t = (fs::temp_directory_path() / "logger_test_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  // Declare a TempDir before whatever writes into it, so that the writer is destroyed first.
  ~TempDir() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// A missing file reads as "", the same as an empty one.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Fixture : ::testing::Test {
  void SetUp() override { SetLevel("info"); }
  // Also runs after a failed assertion, so a changed level does not leak into later tests.
  void TearDown() override { SetLevel("info"); }
  // The 123 ms show up as ".123" in the expected lines.
  SysTime now = At(2024, 12, 10, 9, 30, 0) + 123ms;
  std::shared_ptr<Lines> file = std::make_shared<Lines>();
  Lines out;
  // The clock and the writer for standard output refer to this fixture, so a logger must not
  // outlive it. Each call builds a new handler with fresh sampling counters, while the captured
  // lines in "file" are shared.
  slog::Logger Make(bool debug) {
    return slog::Logger(NewJSONLogger(file, {.debug_output = debug, .now = [this] { return now; }, .stdout_writer = &out}));
  }
};

TEST(Level, TextsMapToTheFourLevels) {
  // "fatal" is a name LevelText can give, yet SetLevel does not take it and falls back to info, as
  // it does for "".
  struct Case {
    const char* text;
    int value;
    const char* name;
  } cases[] = {{"DEBUG", -1, "debug"}, {"Debug", -1, "debug"}, {"info", 0, "info"}, {"", 0, "info"},
               {"fatal", 0, "info"},   {"WARN", 1, "warn"},    {"error", 2, "error"}};
  for (const auto& c : cases) {
    SetLevel(c.text);
    EXPECT_EQ(LevelValue(), c.value) << c.text;
    EXPECT_EQ(LevelText(), c.name) << c.text;
  }
  SetLevel("info");
  EXPECT_EQ(LevelName(slog::Level::kDebug), "debug");
  // 2, 6 and 12 lie between or beyond the named levels and take the name of the band they fall in.
  EXPECT_EQ(LevelName(static_cast<slog::Level>(2)), "info");
  EXPECT_EQ(LevelName(static_cast<slog::Level>(6)), "warn");
  EXPECT_EQ(LevelName(static_cast<slog::Level>(12)), "error");
}

TEST_F(Fixture, LineHasMembersInOrderAndNoCallerWithoutDebugOutput) {
  // Attributes given to With are expected right after the message, ahead of the entry's own.
  auto log = Make(false).With(slog::String("serviceID", "svc"));
  log.Info("启动", slog::Int("n", 3), "k", "v");
  log.Debug("dropped below the level");
  ASSERT_EQ(file->lines.size(), 1u);
  EXPECT_EQ(file->lines[0], R"({"level":"info","ts":"2024-12-10 09:30:00.123","msg":"启动","serviceID":"svc","n":3,"k":"v"})"
                            "\n");
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(Fixture, DebugOutputAddsCallerAndCopiesToStdout) {
  auto log = Make(true);
  // Set after the logger was made: the threshold is read anew for each entry.
  SetLevel("debug");
  log.Debug("x");
  // Must stay directly below the logging call, whose line number it works out.
  int line = __LINE__ - 1;
  ASSERT_EQ(file->lines.size(), 1u);
  ASSERT_EQ(out.lines, file->lines);
  // ordered_json keeps the members in the order of the text; the plain type would sort them and
  // hide a wrong order.
  auto j = nlohmann::ordered_json::parse(file->lines[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(j["level"], "debug");
  EXPECT_EQ(j["caller"], "logger/logger_test.cc:" + std::to_string(line));
}

TEST_F(Fixture, AttributeForms) {
  auto log = Make(false);
  // The last two arguments are the odd ones: a text with a quote, a line break and a byte that is
  // not UTF-8, and a value without a key, which is filed under "!BADKEY".
  log.Warn("forms", slog::Duration("d", 1500ms), slog::Time("t", At(2024, 1, 2, 3, 4, 5)),
           slog::Group("g", {slog::Bool("b", true), slog::Float("f", 0.25)}), slog::Json("j", R"({"a":[1]})"),
           slog::Err(std::make_error_code(std::errc::no_such_file_or_directory)),
           slog::Strings("list", {"a", "b"}), slog::String("bad", "q\"\n\xff"), 42);
  ASSERT_EQ(file->lines.size(), 1u);
  EXPECT_EQ(file->lines[0],
            R"({"level":"warn","ts":"2024-12-10 09:30:00.123","msg":"forms","d":1.5,"t":"2024-01-02 03:04:05.000",)"
            R"("g":{"b":true,"f":0.25},"j":{"a":[1]},"err":"No such file or directory","list":["a","b"],)"
            R"("bad":"q\"\n\ufffd","!BADKEY":42})"
            "\n");
  // Confirms that the line as a whole parses, with the raw JSON of "j" spliced in.
  EXPECT_TRUE(nlohmann::json::accept(file->lines[0]));
}

TEST_F(Fixture, TextLinesHaveTimeLevelPrefixAndTheirOwnLevel) {
  SetLevel("error");  // the process-wide level does not apply
  slog::Logger log(NewTextLogger(file, {.level = slog::Level::kInfo, .prefix = "svr", .now = [this] { return now; }}));
  auto sub = log.With("peer", "127.0.0.1:5060");
  // Text form adds no quotes, so "bad Via" appears with its bare space, while the duration keeps
  // its JSON form, 1.5.
  sub.Warn("sip message refused", slog::Err("bad Via"), slog::Int("n", 3), slog::Duration("d", 1500ms));
  log.Info("plain");
  log.Debug("below the level");
  EXPECT_FALSE(log.Enabled(slog::Level::kDebug));
  EXPECT_EQ(file->lines, (std::vector<std::string>{
                             "2024-12-10 09:30:00.123 WARN [svr] sip message refused peer=127.0.0.1:5060 err=bad Via n=3 d=1.5\n",
                             "2024-12-10 09:30:00.123 INFO [svr] plain\n"}));
}

TEST_F(Fixture, SamplingKeepsFivePerSecondThenEveryFifth) {
  auto log = Make(false);
  // The first five pass, 6 to 9 are dropped, and the 10th passes because (10 - 5) % 5 is 0.
  for (int i = 0; i < 10; ++i) log.Error("same");
  EXPECT_EQ(file->lines.size(), 6u);  // 1..5 and the 10th
  for (int i = 0; i < 3; ++i) log.Error("other");
  // Six lines so far, plus three for "other" and three at warn level, make twelve.
  for (int i = 0; i < 3; ++i) log.Warn("same");  // another level counts apart
  EXPECT_EQ(file->lines.size(), 12u);
  // Lands exactly on the end of the window, which already counts as a new one, so the next entry
  // passes as its first.
  now += 1s;
  log.Error("same");
  EXPECT_EQ(file->lines.size(), 13u);
}

TEST_F(Fixture, LevelFilterIsProcessWide) {
  auto log = Make(false);
  SetLevel("error");
  log.Warn("w");
  log.Error("e");
  // -1 is debug; the same logger follows the change in both directions.
  SetLevelValue(-1);
  log.Debug("d");
  ASSERT_EQ(file->lines.size(), 2u);
  EXPECT_THAT(file->lines[1], ::testing::HasSubstr(R"("msg":"d")"));
}

struct RotateFixture : ::testing::Test {
  TempDir tmp;
  SysTime now = At(2024, 12, 10, 9, 30, 0);
  std::unique_ptr<RotateLog> Make(std::chrono::nanoseconds rt, std::int64_t size, std::chrono::nanoseconds age = 0ns) {
    // The options are filled by position, age before rotation time, unlike this function's own
    // parameters. An age of 0 selects the default.
    return std::make_unique<RotateLog>(RotateOptions{(tmp.path() / "logs").string(), age, rt, size, [this] { return now; }});
  }
  fs::path P(const std::string& name) { return tmp.path() / "logs" / name; }
  void Age(const fs::path& p, std::chrono::hours h) {
    // The temporary stream closes at the end of this statement, so the write cannot disturb the
    // times set below. The folder must exist already.
    std::ofstream(p) << "old\n";
    // Counted back from the fixture's clock, not the real one.
    auto t = std::chrono::system_clock::to_time_t(now - h);
    utimbuf ub{t, t};
    ::utime(p.c_str(), &ub);
  }
};

TEST_F(RotateFixture, SlotsFollowTheRotationTimeFromMidnight) {
  // Eight-hour slots start at 00, 08 and 16 o'clock, so 09:30 belongs to 08. The size limit of 1
  // MiB is out of reach here.
  auto w = Make(8h, 1 << 20);
  w->Write("a\n");
  EXPECT_EQ(w->CurrentFile(), P("20241210_08_00_00.log").string());
  // The last second of the slot still goes to the old file; 16:00:00 sharp opens the next.
  now = At(2024, 12, 10, 15, 59, 59);
  w->Write("b\n");
  now = At(2024, 12, 10, 16, 0, 0);
  w->Write("c\n");
  EXPECT_EQ(Slurp(P("20241210_08_00_00.log")), "a\nb\n");
  EXPECT_EQ(Slurp(P("20241210_16_00_00.log")), "c\n");
  struct stat st {};
  // An empty name gives the log folder itself.
  ASSERT_EQ(::stat(P("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(P("20241210_16_00_00.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(RotateFixture, FullFileContinuesWithNumbersSkippingExistingOnes) {
  fs::create_directories(tmp.path() / "logs");
  // Takes the number 2 in advance, so the numbering has to go from 1 to 3 without touching this
  // file.
  std::ofstream(P("20241210_08_00_00.log.2")) << "someone else's\n";
  auto w = Make(8h, 10);
  // 11 bytes against a limit of 10: the line stays whole and the switch comes with the next write.
  w->Write("0123456789\n");  // reaches the limit
  w->Write("next\n");
  EXPECT_EQ(w->CurrentFile(), P("20241210_08_00_00.log.1").string());
  // The file holds only 5 bytes, so this line still goes to ".1" and fills it to 16.
  w->Write("0123456789\n");
  w->Write("more\n");
  EXPECT_EQ(w->CurrentFile(), P("20241210_08_00_00.log.3").string());
  now = At(2024, 12, 10, 16, 0, 0);  // a new slot starts the numbering again
  w->Write("x\n");
  EXPECT_EQ(w->CurrentFile(), P("20241210_16_00_00.log").string());
}

TEST_F(RotateFixture, SwitchRemovesFilesPastMaxAge) {
  fs::create_directories(tmp.path() / "logs");
  // Two files past the 7 days, one of them numbered, and one of 6 days that must stay. The other
  // two are far older, but their names are not those of log files.
  Age(P("20241101_08_00_00.log"), 24h * 8);
  Age(P("20241101_08_00_00.log.1"), 24h * 8);
  Age(P("20241205_08_00_00.log"), 24h * 6);
  Age(P("notes.txt"), 24h * 30);
  Age(P("20241101_08_00_00.log_lock"), 24h * 30);
  auto w = Make(8h, 1 << 20);  // max age 0 means 7 days
  w->Write("a\n");
  // Without this wait the checks could run before the removal has finished.
  w->WaitCleanups();
  EXPECT_FALSE(fs::exists(P("20241101_08_00_00.log")));
  EXPECT_FALSE(fs::exists(P("20241101_08_00_00.log.1")));
  EXPECT_TRUE(fs::exists(P("20241205_08_00_00.log")));
  EXPECT_TRUE(fs::exists(P("notes.txt")));
  EXPECT_TRUE(fs::exists(P("20241101_08_00_00.log_lock")));
  // The lock of the clean-up itself must be gone again.
  EXPECT_FALSE(fs::exists(P("20241210_08_00_00.log_lock")));
}

TEST_F(RotateFixture, HeldLockSkipsTheCleanup) {
  fs::create_directories(tmp.path() / "logs");
  Age(P("20241101_08_00_00.log"), 24h * 30);
  // Named after the file the first write will open, so that clean-up finds its lock taken.
  std::ofstream(P("20241210_08_00_00.log_lock")) << "";
  // The old file is 30 days past a limit of one day, so only the lock can explain why it survives.
  auto w = Make(8h, 1 << 20, 24h);
  w->Write("a\n");
  w->WaitCleanups();
  EXPECT_TRUE(fs::exists(P("20241101_08_00_00.log")));
  EXPECT_EQ(Slurp(P("20241210_08_00_00.log")), "a\n");  // writing goes on
}

TEST(Setup, MakesFolderCrashFileAndDefaultLogger) {
  TempDir tmp;
  // Two levels are missing, so the folder's parent has to be made as well.
  std::string dir = (tmp.path() / "fresh" / "logs").string();
  SetupOptions o;
  o.dir = dir;
  o.service_id = "id1";
  o.level = "warn";
  auto [log, close] = SetupSlog(o);
  EXPECT_EQ(LevelText(), "warn");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  slog::Warn("through the default");
  bool found = false;
  // SetupOptions has no clock, so the log file's name depends on the real time and has to be
  // searched for.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".log" && e.path().filename() != "crash.log") {
      std::string text = Slurp(e.path());
      found = text.find(R"("msg":"through the default","serviceID":"id1")") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);
  close();
  // Replaces the default logger, which writes into the folder about to be removed; with no writer
  // and no debug output, lines go nowhere.
  slog::SetDefault(slog::Logger(NewJSONLogger(nullptr)));
  SetLevel("info");
}

TEST(CrashDeathTest, UncaughtExceptionIsReportedInTheCrashFile) {
  TempDir tmp;
  std::string path = (tmp.path() / "crash.log").string();
  // The statement runs in a child process, so the handlers and the open descriptor never reach
  // this one. The pattern is matched against the child's standard error.
  EXPECT_DEATH(
      {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        SetCrashOutput(fd);
        try {
          // terminate is called while this exception is being handled, so the report can find it
          // and print its text.
          throw std::runtime_error("boom");
        } catch (...) {
          std::terminate();
        }
      },
      "terminate called after an uncaught exception: boom");
  EXPECT_THAT(Slurp(path), ::testing::HasSubstr("terminate called after an uncaught exception: boom"));
}

// Runs the crash probe with the crash file and the way to crash; a sender, when given, gets
// the probe's pid once it is ready. Gives the probe's wait status.
int RunProbe(const std::string& file, std::vector<std::string> how, int send = 0) {
  // The first item is the program to run, the second the crash file it is given.
  std::vector<std::string> args = {OMBRINO_CRASH_PROBE, file};
  args.insert(args.end(), how.begin(), how.end());
  // Only the probe's own signal stacks: a sanitizer's would hide a thread without one.
  std::string asan = "ASAN_OPTIONS=use_sigaltstack=0";
  // Options already set are kept, joined on with a colon.
  if (const char* o = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + o;
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    // Both lists point into strings owned by args, asan and the environment, which must stay
    // unchanged until execve; each ends with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Leaves out the inherited ASAN_OPTIONS (13 characters with its "="), so the probe sees just
    // the one added after the loop.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=") envp.push_back(*e);
    envp.push_back(asan.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (send) {
    // Waits for the six bytes of "ready\n", since an earlier signal could arrive before the probe
    // is prepared for it. A pipe may deliver them in pieces, and a probe that dies first ends the
    // loop, because this side's write end is closed.
    char buf[6] = {};
    std::size_t got = 0;
    while (got < 6) {
      ssize_t n = ::read(out[0], buf + got, 6 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(buf, got), "ready\n");
    ::kill(pid, send);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  // The raw wait status, to be read with WIFSIGNALED and the like.
  return status;
}

TEST(CrashReport, FatalSignalsAndStackOverflowsLandInTheCrashFile) {
  // The three ways differ in the signal's code: raise gives a negative one and kill gives 0, both
  // reported with the sender's pid, while a real fault has a positive code and is reported with
  // its address.
  struct Case {
    std::vector<std::string> how;
    int send;
    std::string want;
  } cases[] = {
      {{"raise", std::to_string(SIGSEGV)}, 0, "fatal signal 11 (SEGV) code -6 from pid "},
      {{"raise", std::to_string(SIGABRT)}, 0, "fatal signal 6 (ABRT)"},
      {{"raise", std::to_string(SIGBUS)}, 0, "fatal signal 7 (BUS)"},
      {{"raise", std::to_string(SIGFPE)}, 0, "fatal signal 8 (FPE)"},
      {{"raise", std::to_string(SIGILL)}, 0, "fatal signal 4 (ILL)"},
      {{"wait"}, SIGSEGV, "fatal signal 11 (SEGV) code 0 from pid "},
      // The fault's address: just past the end of the stack.
      {{"overflow", "main"}, 0, " addr 0x"},
      {{"overflow", "thread"}, 0, " addr 0x"},
  };
  TempDir tmp;
  int i = 0;
  for (const auto& c : cases) {
    std::string how = ::testing::PrintToString(c.how);
    // A file for each case, so an earlier report cannot satisfy a later check.
    std::string file = (tmp.path() / ("crash" + std::to_string(i++) + ".log")).string();
    int status = RunProbe(file, c.how, c.send);
    // Ended by the signal (its default action) or by the sanitizer that took it over.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 0))
        << how << " status " << status;
    // Read after RunProbe has waited for the process to end, so the report is no longer being
    // written.
    std::string report = Slurp(file);
    EXPECT_THAT(report, ::testing::HasSubstr("=== crash at unix time ")) << how;
    EXPECT_THAT(report, ::testing::HasSubstr(c.want)) << how << "\n" << report;
    // A backtrace follows, one frame a line.
    EXPECT_THAT(report, ::testing::ContainsRegex("crash_probe[[(]")) << how << "\n" << report;
  }
}

}  // namespace
}  // namespace logger
