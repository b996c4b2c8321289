/*
 * Checks task file decoding, scheduling and the HTTP routes. Fixture joins an engine to a fake
 * clock and a temporary folder, so schedules advance by explicit steps instead of real time; Api
 * adds a router with authentication in front of the same engine. Jobs still run on real threads,
 * so tests poll for their effects before checking them. The registered CleanLogs function counts
 * its runs and fails on demand through shared atomics.
 */
#include "lib/crontab/crontab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/crontab/indent.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/token.h"
#include "pkg/web/auth.h"
#include "platform/http/router.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace crontab {
namespace {

// A folder of its own for each instance: the process ID separates parallel test processes and the
// counter separates instances within one. It is deleted with its contents on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("crontab-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    // Creates configs as well, since Write opens files but makes no folders.
    fs::create_directories(path / "configs");
  }
  ~TempDir() { fs::remove_all(path); }
  void Write(const std::string& rel, const std::string& text) { std::ofstream(path / rel) << text; }
};

// Spells the array both ways on purpose. The decoder asks for "Tasks", so it takes the "logs" task
// and leaves "vcode" out.
const char* kFile = R"(
version = "1"
[[tasks]]
key = "vcode"
title = "清理验证码"
description = "每天凌晨"
cron = "0 0 3 * * *"
[tasks.func]
name = "CleanVcode"
expired = "24h"

[[Tasks]]
Key = "logs"
Title = "清理日志"
Cron = "@every 2s"
[Tasks.Func]
Name = "CleanLogs"
Expired = 3600000000000
)";

TEST(CronTaskFile, DecodesWithoutRegardToCase) {
  auto m = DecodeModel(kFile);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->Version, "1");
  ASSERT_EQ(m->Tasks.size(), 1u);  // "tasks" and "Tasks" are two keys in TOML; the exact one wins
  auto both = DecodeModel(R"(
[[Tasks]]
Key = "a"
Cron = "@every 1h"
Func = { Name = "F", Expired = "1h30m" }
[[Tasks]]
kEY = "b"
func = { name = "G", expired = 5 }
)");
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->Tasks.size(), 2u);
  // "1h30m" is 60 + 30 = 90 minutes, while the bare 5 of the second task means 5 nanoseconds.
  EXPECT_EQ(both->Tasks[0].Func.Expired, 90min);
  EXPECT_EQ(both->Tasks[1].Key, "b");
  EXPECT_EQ(both->Tasks[1].Func.Name, "G");
  EXPECT_EQ(both->Tasks[1].Func.Expired, 5ns);
  EXPECT_EQ(both->Tasks[1].ID, -1);
  // A duration text that cannot be parsed fails the whole file, not just its task.
  EXPECT_FALSE(DecodeModel("[[Tasks]]\nFunc = { Expired = \"3 days\" }\n"));
  EXPECT_FALSE(DecodeModel("not = [toml"));
}

TEST(CronTaskFile, TaskJSONKeysInOrder) {
  Task t;
  t.Key = "k";
  t.Title = "a<b";
  t.Cron = "@every 2s";
  EXPECT_EQ(TaskJSON(t),
            R"({"key":"k","title":"a\u003cb","description":"","cron":"@every 2s","last_time_at":"",)"
            R"("next_time_at":"","count":0,"result":"","id":-1})");
}

// An engine over a fake clock and a temporary program folder.
struct Fixture {
  TempDir dir;
  std::shared_ptr<conc::FakeClock> clock = std::make_shared<conc::FakeClock>();
  std::unique_ptr<Engine> engine;
  std::atomic<int> runs{0};
  std::atomic<bool> fail{false};
  Fixture() {
    // The program file need not exist: the engine uses just the folder part of this path to find
    // crontab.toml.
    engine = std::make_unique<Engine>(EngineOptions{clock, (dir.path / "ombrino").string()});
    engine->Register("CleanLogs", [this](const std::string& name, std::chrono::nanoseconds expired)
                                      -> std::expected<void, std::string> {
      EXPECT_EQ(name, "CleanLogs");
      ++runs;
      if (fail) return std::unexpected("database is locked");
      return {};
    });
  }
  // runs and fail are declared after engine and so are destroyed before it. Stopping the scheduler
  // here keeps it from launching a job that would use them too late.
  ~Fixture() { engine->Shutdown(); }
  // Gives the job threads about five seconds of real time. It returns quietly when that runs out,
  // so callers check runs afterwards.
  void WaitRuns(int n) {
    for (int i = 0; i < 5000 && runs < n; ++i) std::this_thread::sleep_for(1ms);
  }
};

TEST(CronEngine, ConfigsFileWinsAndABadOneIsPassedOver) {
  Fixture f;
  f.dir.Write("crontab.toml", "[[Tasks]]\nKey = \"outer\"\nCron = \"@every 1h\"\n");
  f.dir.Write("configs/crontab.toml", "[[Tasks]]\nKey = \"inner\"\nCron = \"@every 1h\"\n");
  f.engine->Load();
  ASSERT_EQ(f.engine->Tasks().size(), 1u);
  EXPECT_EQ(f.engine->Tasks()[0].Key, "inner");
  // The unclosed bracket makes this file unparsable, so the second Load falls back to the outer
  // file, which is still there.
  f.dir.Write("configs/crontab.toml", "[[Tasks]\nbroken");
  f.engine->Load();
  EXPECT_EQ(f.engine->Tasks()[0].Key, "outer");
}

TEST(CronEngine, EveryTwoSecondsRunsOnTime) {
  Fixture f;
  f.dir.Write("configs/crontab.toml", kFile);
  f.engine->Load();
  ASSERT_TRUE(f.engine->Run());
  auto tasks = f.engine->Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_GT(tasks[0].ID, 0);
  // Starting the scheduler does not run a job at once; the first run comes a full period later.
  EXPECT_EQ(f.runs, 0);
  // Waits for the scheduler thread to be asleep before fake time moves, so each step begins from a
  // known state.
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(1s);
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  EXPECT_EQ(f.runs, 0);
  f.clock->Advance(1s);  // 2 s: first run
  f.WaitRuns(1);
  EXPECT_EQ(f.runs, 1);
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  // Fake time goes from 2 s to 4 s, which is exactly when the second run is due.
  f.clock->Advance(2s);
  f.WaitRuns(2);
  EXPECT_EQ(f.runs, 2);
  // The function raises runs before its result is stored, so seeing two runs does not yet mean
  // that Result has been written.
  for (int i = 0; i < 1000 && f.engine->Tasks()[0].Result != "OK"; ++i) std::this_thread::sleep_for(1ms);
  auto t = f.engine->Tasks()[0];
  EXPECT_EQ(t.Count, 2);
  EXPECT_EQ(t.Result, "OK");
  // The loop sets the entry's previous time under the same lock in which it launches the job, so
  // the list cannot miss it once the run has been seen.
  EXPECT_EQ(t.LastTimeAt, FormatTime(std::chrono::floor<std::chrono::seconds>(f.clock->WallNow())));
  EXPECT_FALSE(t.NextTimeAt.empty());
}

TEST(CronEngine, UnregisteredFunctionStaysUnscheduledAndBadCronFailsRun) {
  Fixture f;
  f.dir.Write("crontab.toml", R"(
[[Tasks]]
Key = "ghost"
Cron = "@every 1h"
Func = { Name = "Nobody" }
[[Tasks]]
Key = "bad"
Cron = ""
Func = { Name = "CleanLogs" }
)");
  f.engine->Load();
  // "ghost" comes first and is skipped for want of a function; the empty expression of "bad" then
  // makes Run fail.
  auto r = f.engine->Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "empty spec string");
  auto ghost = f.engine->Tasks()[0];
  EXPECT_EQ(ghost.ID, -1);
  EXPECT_EQ(ghost.Count, 0);
  EXPECT_EQ(ghost.NextTimeAt, "");
  EXPECT_EQ(f.engine->Start("ghost").error(), kErrFuncNotFound);
  EXPECT_EQ(f.engine->Start("nope").error(), kErrTaskNotFound);
  EXPECT_EQ(f.engine->Stop("nope").error(), kErrTaskNotFound);
  EXPECT_EQ(f.engine->Exec("nope").error(), kErrTaskNotFound);
  // This task's function is registered, so Start gets as far as the parser and returns its error.
  EXPECT_EQ(f.engine->Start("bad").error(), "empty spec string");
}

TEST(CronEngine, ExecStopStartAndReload) {
  // Two tasks share the key "logs" to show which operations reach both and which reach just the
  // first.
  Fixture f;
  f.dir.Write("crontab.toml", R"(
[[Tasks]]
Key = "logs"
Cron = "0 0 3 * * *"
Func = { Name = "CleanLogs", Expired = "1h" }
[[Tasks]]
Key = "logs"
Cron = "0 0 4 * * *"
Func = { Name = "CleanLogs" }
)");
  f.engine->Load();
  ASSERT_TRUE(f.engine->Run());
  auto tasks = f.engine->Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_GT(tasks[1].ID, 0);  // the duplicate key is scheduled too

  f.fail = true;
  // The task is still scheduled here, so this goes through the job held by its Cron entry.
  ASSERT_TRUE(f.engine->Exec("logs"));  // the job's error does not reach the caller
  tasks = f.engine->Tasks();
  EXPECT_EQ(tasks[0].Count, 1);
  EXPECT_EQ(tasks[0].Result, "database is locked");
  EXPECT_EQ(tasks[1].Count, 0);  // routes reach only the first

  ASSERT_TRUE(f.engine->Stop("logs"));
  EXPECT_EQ(f.engine->Tasks()[0].ID, -1);
  EXPECT_FALSE(f.engine->Tasks()[0].NextTimeAt.empty());  // times of the last refresh stay
  f.fail = false;
  ASSERT_TRUE(f.engine->Exec("logs"));  // unscheduled: the function runs directly
  EXPECT_EQ(f.engine->Tasks()[0].Result, "OK");

  ASSERT_TRUE(f.engine->Start("logs"));
  int first = f.engine->Tasks()[0].ID;
  ASSERT_TRUE(f.engine->Start("logs"));  // replaces its entry, never two
  // A new number shows that the entry was really replaced, since Cron does not hand out a number
  // twice.
  EXPECT_NE(f.engine->Tasks()[0].ID, first);
  int ids = 0;
  for (const auto& t : f.engine->Tasks()) ids += t.ID > 0;
  // One entry for the restarted first task and one for the second, which Stop and Start did not
  // touch.
  EXPECT_EQ(ids, 2);

  fs::remove(f.dir.path / "crontab.toml");
  // Reload sets both IDs to -1 and finds no file, so the positive IDs checked below come from the
  // new scheduler.
  ASSERT_TRUE(f.engine->Reload());  // no file: current tasks scheduled again
  tasks = f.engine->Tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_GT(tasks[0].ID, 0);
  EXPECT_GT(tasks[1].ID, 0);
}

TEST(CronEngine, RegisteringANameTwiceAborts) {
  Engine e;
  e.Register("F", [](const std::string&, std::chrono::nanoseconds) -> std::expected<void, std::string> { return {}; });
  // The empty function is harmless here: the name is refused before it could be stored or called.
  EXPECT_THROW(e.Register("F", nullptr), std::logic_error);
  try {
    e.Register("F", nullptr);
  } catch (const std::logic_error& err) {
    EXPECT_STREQ(err.what(), "定时任务不允许重名函数");
  }
}

// ---- routes ----

class Recorder : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return h_; }
  void WriteHeader(int s) override {
    // The status can change until something is written; after that, later calls are ignored.
    if (!written_) status_ = s;
  }
  void WriteHeaderNow() override { written_ = true; }
  std::expected<std::size_t, std::error_code> Write(std::string_view d) override {
    written_ = true;
    body += d;
    return d.size();
  }
  std::expected<std::size_t, std::error_code> WriteString(std::string_view s) override { return Write(s); }
  int Status() const override { return status_; }
  // -1 means nothing has been written yet, which differs from a written but empty body.
  std::int64_t Size() const override { return written_ ? static_cast<std::int64_t>(body.size()) : -1; }
  bool Written() const override { return written_; }
  void Flush() override {}
  std::string body;

 private:
  http::Header h_;
  int status_ = 200;
  bool written_ = false;
};

struct Api : Fixture {
  http::Router router;
  std::string token;
  Api() {
    router.Use([](http::Context& c) {
      // Sets a fixed trace ID ahead of the authentication, so the refusal test can look for it in
      // the error body.
      web::SetTraceID(c, "trace-1");
      c.Next();
    });
    // As the application mounts them: its request authentication, administrators only.
    pkgweb::AuthOptions o;
    o.secret = "secret";
    o.basic = [](const std::string& name, const std::string& pw, const std::string&)
        -> std::expected<std::int64_t, web::Error> {
      if (name == "ops_app" && pw == "right-secret") return 300;
      return std::unexpected(web::ErrNameOrPasswd);
    };
    // Both checks sit on the group, so the routes that RegisterAPI adds to it are covered without
    // checks of their own.
    auto ext = router.Group("/ext", pkgweb::AuthMiddleware(std::move(o)), web::AuthLevel(1));
    RegisterAPI(ext, *engine);
    // Signed with the same secret as the middleware's options, and valid for one hour.
    token = web::NewToken(7, 1, 1, "admin", "secret", "admin", 1, 1h).value();
  }
  std::pair<int, std::string> Do(std::string method, std::string path, std::string auth = "default") {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = path;
    req.proto = "HTTP/1.1";
    // "default" stands for the administrator's token, while an empty string sends no Authorization
    // header at all.
    if (auth == "default") auth = "Bearer " + token;
    if (!auth.empty()) req.header.Set("Authorization", auth);
    Recorder w;
    router.ServeHTTP(req, w);
    return {w.Status(), w.body};
  }
};

TEST(CronRoutes, RefuseCallsWithoutAValidToken) {
  Api a;
  // Covers a missing header, an empty token, a malformed token and a basic credential that the
  // callback refuses.
  for (const char* auth : {"", "Bearer ", "Bearer not.a.token", "Basic YWRtaW46YWRtaW4="}) {
    auto [status, body] = a.Do("GET", "/ext/crontab", auth);
    EXPECT_EQ(status, 401) << auth;
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["reason"], "ErrUnauthorizedToken");
    EXPECT_EQ(j["trace_id"], "trace-1");
  }
  // Has the same contents as the accepted token but another signing secret, so the signature alone
  // causes the refusal.
  auto other = web::NewToken(7, 1, 1, "admin", "other-secret", "admin", 1, 1h).value();
  EXPECT_EQ(a.Do("GET", "/ext/crontab", "Bearer " + other).first, 401);
}

TEST(CronRoutes, AdministratorsOnlyByTokenOrApplicationCredential) {
  Api a;
  auto level2 = web::NewToken(8, 1, 1, "operator", "secret", "user", 2, 1h).value();
  auto [st, body] = a.Do("POST", "/ext/crontab/reload", "Bearer " + level2);
  // The token itself is valid, so the refusal comes from the level check and is a 400, not a 401.
  EXPECT_EQ(st, 400);
  EXPECT_EQ(nlohmann::json::parse(body)["msg"], "权限不足");
  EXPECT_EQ(a.Do("GET", "/ext/crontab", "Basic b3BzX2FwcDpyaWdodC1zZWNyZXQ=").first, 200);  // ops_app:right-secret
  EXPECT_EQ(a.Do("GET", "/ext/crontab", "Basic b3BzX2FwcDp3cm9uZw==").first, 401);          // ops_app:wrong
}

TEST(CronRoutes, ListExecStopStartReload) {
  Api a;
  auto [st0, empty] = a.Do("GET", "/ext/crontab");
  EXPECT_EQ(st0, 200);
  // An empty list stays on one line, as IndentJSON does not break between adjacent brackets.
  EXPECT_EQ(empty, "{\n    \"items\": []\n}");

  a.dir.Write("crontab.toml", "[[Tasks]]\nKey = \"logs\"\nTitle = \"日志\"\nCron = \"0 0 3 * * *\"\n"
                              "Func = { Name = \"CleanLogs\", Expired = \"1h\" }\n");
  // This also schedules the task: the fixture has not called Run, and Reload both loads the file
  // and starts the scheduler.
  auto [st1, reload] = a.Do("POST", "/ext/crontab/reload");  // the literal wins over :key
  EXPECT_EQ(st1, 200);
  EXPECT_EQ(reload, R"({"msg":"ok"})");

  auto [st2, list] = a.Do("GET", "/ext/crontab");
  EXPECT_EQ(st2, 200);
  EXPECT_THAT(list, ::testing::StartsWith("{\n    \"items\": [\n        {\n            \"key\": \"logs\",\n"));
  auto j = nlohmann::json::parse(list);
  EXPECT_EQ(j["items"][0]["title"], "日志");
  EXPECT_GT(j["items"][0]["id"].get<int>(), 0);
  EXPECT_FALSE(j["items"][0].contains("Func"));

  a.fail = true;
  auto [st3, exec] = a.Do("POST", "/ext/crontab/logs/exec");
  // The reply is 200 although the job fails. Its error shows up in the task's result in the list
  // below.
  EXPECT_EQ(st3, 200);
  EXPECT_EQ(exec, R"({"key":"logs"})");
  j = nlohmann::json::parse(a.Do("GET", "/ext/crontab").second);
  EXPECT_EQ(j["items"][0]["result"], "database is locked");
  EXPECT_EQ(j["items"][0]["count"], 1);

  EXPECT_EQ(a.Do("DELETE", "/ext/crontab/logs"), std::make_pair(200, std::string(R"({"key":"logs"})")));
  j = nlohmann::json::parse(a.Do("GET", "/ext/crontab").second);
  EXPECT_EQ(j["items"][0]["id"], -1);
  EXPECT_EQ(a.Do("POST", "/ext/crontab/logs"), std::make_pair(200, std::string(R"({"key":"logs"})")));

  // The three routes that take a key answer an unknown one with the same status and body.
  auto missing = std::make_pair(400, std::string(R"({"msg":"任务不存在"})"));
  EXPECT_EQ(a.Do("POST", "/ext/crontab/none/exec"), missing);
  EXPECT_EQ(a.Do("DELETE", "/ext/crontab/none"), missing);
  EXPECT_EQ(a.Do("POST", "/ext/crontab/none"), missing);

  // "bad" has one field where the parser wants six, the first being seconds as in "0 0 3 * * *".
  a.dir.Write("crontab.toml", "[[Tasks]]\nKey = \"x\"\nCron = \"bad\"\nFunc = { Name = \"CleanLogs\" }\n");
  auto [st4, bad] = a.Do("POST", "/ext/crontab/reload");
  EXPECT_EQ(st4, 400);
  EXPECT_THAT(bad, ::testing::HasSubstr("expected exactly 6 fields"));
}

TEST(CronRoutes, JsonIndent) {
  // The comma, colon and brace inside the string must pass through unchanged, while the same
  // characters outside it cause breaks and spaces.
  EXPECT_EQ(IndentJSON(R"({"a":[1,{"b":"x,y:{"}],"c":{}})", "  "),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,y:{\"\n    }\n  ],\n  \"c\": {}\n}");
}

}  // namespace
}  // namespace crontab
