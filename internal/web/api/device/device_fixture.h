// The device API over a real device core and store (both engines), with test bridges, the
// user core, an operation log that stores at once, and the recovery step in front. The
// authentication chain is a stand-in that takes the request values from test headers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/core/media/core_testing.h"
#include "internal/web/api/device/device.h"
#include "internal/web/api/http.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/vcode/vcode.h"
#include "lib/plugin/core/log/log.h"
#include "platform/http/test/test_writer.h"

namespace api::testing {

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  http::Header header;
};

// Who asks: the values the authentication chain would leave.
struct Who {
  std::int64_t uid = 1;
  std::int64_t level = 1;
  std::string username = "admin";
  std::int64_t groupID = 0;
};

// Keeps every operation-log entry it is given.
class LogStore : public oplog::Storer {
 public:
  orm::Status Clear(std::chrono::nanoseconds) override { return {}; }
  orm::Status Create(std::vector<std::shared_ptr<oplog::Log>>& logs) override {
    std::lock_guard l(mu);
    for (auto& e : logs) entries.push_back(*e);
    return {};
  }
  std::expected<std::int64_t, web::Error> Find(std::vector<oplog::Log>&, const oplog::FindLogsInput&) override {
    return 0;
  }
  std::size_t Count() {
    std::lock_guard l(mu);
    return entries.size();
  }
  oplog::Log Last() {
    std::lock_guard l(mu);
    return entries.back();
  }
  std::mutex mu;
  std::vector<oplog::Log> entries;
};

class DeviceAPITest : public media::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bc_ = conf::DefaultConfig();
    uc_.Log = slog::Logger(capture_);
    uc_.Conf = &bc_;
    uc_.DB = db();
    uc_.Device = core_;
    uc_.Lookupd = lookupd::NewCore(nullptr, slog::Logger(), kv_, vaz_);
    // Closed at once: from then on every entry is stored as it is written.
    uc_.Bzlog = oplog::NewCore(logs_, slog::Logger());
    uc_.Bzlog.Close(std::chrono::seconds(5));
    uc_.UserStore = std::make_shared<userdb::DB>(db());
    ASSERT_TRUE(uc_.UserStore->AutoMigrate(true));
    auto vc = vcode::NewSlideCaptcha();
    ASSERT_TRUE(vc);
    uc_.User = std::make_shared<user::Core>(uc_.UserStore, uc_.Log, nullptr, *vc, std::vector<user::Option>{});
    ASSERT_FALSE(uc_.User->Init("admin", "admin", "owner-password"));
    records_dir_ = std::filesystem::temp_directory_path() / ("device-api-records-" + std::to_string(::getpid()));
    uc_.GbRecords = finder::NewEngine(records_dir_.string(), std::chrono::hours(1));
    uc_.Sse = std::make_shared<sse::Server>();
    router_ = std::make_shared<http::Router>();
    router_->Use(Recovery());
    registerDevice(*router_, uc_, {StandInAuth()});
  }
  void TearDown() override {
    if (uc_.GbRecords) uc_.GbRecords->Close();
    std::error_code ec;
    std::filesystem::remove_all(records_dir_, ec);
    CoreTest::TearDown();
  }

  // Sets the request values from X-Test-* headers; none set: a refused token.
  static http::HandlerFunc StandInAuth() {
    return [](http::Context& c) {
      auto uid = c.GetHeader("X-Test-Uid");
      if (uid.empty()) {
        c.AbortWithStatusJSON(401, nlohmann::json{{"msg", "身份验证失败"}});
        return;
      }
      c.Set("uid", std::int64_t(std::stoll(std::string(uid))));
      c.Set("level", std::int64_t(std::stoll(std::string(c.GetHeader("X-Test-Level")))));
      c.Set("username", std::string(c.GetHeader("X-Test-User")));
      c.Set("groupID", std::int64_t(std::stoll(std::string(c.GetHeader("X-Test-Group")))));
    };
  }

  // A request as who (nullopt: no credentials), from remote.
  Reply Do(std::string method, std::string target, std::string body = {}, std::optional<Who> who = Who{},
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string remote = "127.0.0.1") {
    auto req = http::test::MakeRequest(std::move(method), std::move(target), std::move(body));
    req.remote_ip = remote;
    req.remote_addr = remote + ":40000";
    if (who) {
      req.header.Add("X-Test-Uid", std::to_string(who->uid));
      req.header.Add("X-Test-Level", std::to_string(who->level));
      req.header.Add("X-Test-User", who->username);
      req.header.Add("X-Test-Group", std::to_string(who->groupID));
    }
    for (auto& [k, v] : headers) req.header.Add(k, v);
    http::test::RecordingWriter w;
    router_->ServeHTTP(req, w);
    return Reply{w.Status(), nlohmann::json::parse(w.body, nullptr, false), w.body, w.header};
  }

  // True (and the test skipped) when the core does not carry out this operation yet.
  bool NotBuiltYet(const Reply& r) {
    return r.status != 200 && r.body.is_object() && r.body.value("msg", "") == "待实现";
  }

  conf::Bootstrap bc_;
  api::Usecase uc_;
  std::shared_ptr<LogStore> logs_ = std::make_shared<LogStore>();
  std::shared_ptr<http::Router> router_;
  std::filesystem::path records_dir_;
};

}  // namespace api::testing
