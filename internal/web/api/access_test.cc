// Who may call each route, read back from the router's own table: every route declares its
// rule; a level-3 caller is refused every gated route, and every channel- or device-scoped
// route on a channel or device it does not hold, before anything reaches the device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/core/media/core_testing.h"
#include "internal/web/api/alarm.h"
#include "lib/pkg/finder/finder.h"
#include "lib/plugin/core/alarm/store/alarmdb/db.h"
#include "internal/web/api/http.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/token.h"
#include "lib/plugin/core/log/log.h"
#include "lib/pkg/sse/sse.h"
#include "lib/pkg/vcode/vcode.h"
#include "lib/recording/core/record/core.h"
#include "lib/recording/core/record/store/recorddb/db.h"
#include "platform/http/test/test_writer.h"

namespace api {
namespace {

using web::Held;
using web::In;

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
};

bool Refused(const Reply& r) {
  return r.status == 400 && r.body.is_object() && r.body.value("msg", "") == "权限不足" &&
         r.body.value("reason", "") == "ErrBadRequest";
}

// Routes that name a channel or a device other than in a path "/devices/:id" or
// "/channels/:id": each must declare where (a new one added here by its author).
bool NamesChannelOrDevice(const std::string& method, const std::string& path) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"GET", "/devices/preset"},       {"PUT", "/devices/subscribes"},
      {"POST", "/devices/snapshot"},    {"POST", "/devices/broadcast"},
      {"GET", "/devices/broadcast"},    {"GET", "/devices/broadcast2"},
      {"GET", "/devices/logs"},         {"POST", "/channels/records/download"},
      {"POST", "/channels/cloud/records/download"}, {"POST", "/channels/records/download/stop"},
      {"GET", "/records/months"},       {"GET", "/records/timeline"},
      {"GET", "/records"},              {"DELETE", "/records/channels"},
  };
  if (path.starts_with("/devices/:id") || path.starts_with("/channels/:id") || path.starts_with("/explain/") ||
      path.starts_with("/records/cloud/channels/:id"))
    return true;
  for (const auto& [m, p] : kNamed)
    if (method == m && path == p) return true;
  return false;
}

// One line of the route table, as an operator reads it.
std::string Describe(const web::DeclaredRule& r) {
  std::string level = r.open ? "open (no sign-in)" : r.level == 0 ? "any signed-in level" : r.level == 1 ? "level 1" : "levels 1-" + std::to_string(r.level);
  std::string grant;
  for (const auto& s : r.scopes) {
    if (!grant.empty()) grant += "; ";
    const char* what = s.held == Held::kChannel ? "channel" : s.held == Held::kDevice ? "device of that channel"
                       : s.held == Held::kWholeDevice ? "every channel of the device"
                       : s.held == Held::kDownload ? "channel the download was made of" : "device and its channel key";
    const char* where = s.in == In::kPath ? "path" : s.in == In::kQuery ? "query" : s.in == In::kQueryList ? "query list" : "body";
    grant += std::string(what) + " (" + where + " `" + std::string(s.key) + (s.key2.empty() ? "" : "`+`" + std::string(s.key2)) + "`)";
  }
  return level + " | " + (grant.empty() ? "-" : grant);
}

class AccessTest : public media::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bc_ = conf::DefaultConfig();
    bc_.Server.HTTP.JwtSecret = "access-test-secret";
    uc_.Log = slog::Logger();
    uc_.Conf = &bc_;
    uc_.DB = db();
    uc_.AutoMigrate = true;
    uc_.Device = core_;
    uc_.Lookupd = lookupd_;
    uc_.UserStore = std::make_shared<userdb::DB>(db());
    ASSERT_TRUE(uc_.UserStore->AutoMigrate(true));
    auto vc = vcode::NewSlideCaptcha();
    ASSERT_TRUE(vc);
    uc_.User = std::make_shared<user::Core>(uc_.UserStore, uc_.Log, nullptr, *vc, std::vector<user::Option>{});
    auto dicts = NewDictCore(uc_);
    ASSERT_TRUE(dicts) << dicts.error();
    uc_.Dict = *dicts;
    // The alarm core as the wiring makes it, without its process-wide cron task.
    auto alarmStore = std::make_shared<alarmdb::DB>(db());
    ASSERT_TRUE(alarmStore->AutoMerge(true));
    alarmFiles_ = finder::NewEngine((std::filesystem::temp_directory_path() / ("access-alarm-" + std::to_string(::getpid()))).string(),
                                    std::chrono::hours(1));
    uc_.Alarm = alarmcore::NewCore(alarmStore, slog::Logger(), alarmFiles_, nullptr);
    auto plans = std::make_shared<recorddb::DB>(db());
    ASSERT_TRUE(plans->AutoMigrate(true));
    recordDir_ = std::filesystem::temp_directory_path() / ("access-record-" + std::to_string(::getpid()));
    uc_.Record = std::make_shared<record::Core>(record::NewCore(plans, {}, record::CoreOptions{.RecordDir = recordDir_}));
    uc_.Sse = std::make_shared<sse::Server>();
    downloadDir_ = std::filesystem::temp_directory_path() / ("access-gbrecords-" + std::to_string(::getpid()));
    std::filesystem::create_directories(downloadDir_);
    uc_.GbRecords = finder::NewEngine(downloadDir_.string(), std::chrono::hours(1));
    h_ = NewHTTPHandler(uc_);
    // Tokens name a live account: the viewer's (the level travels in each test token).
    user::CreateUserInput who;
    who.Name = who.Username = "viewer01";
    who.Password = "viewer-password";
    who.Enabled = true;
    who.GroupID = user::kRootGroupID;
    auto made = uc_.User->CreateUser(who, user::kAdminID);
    ASSERT_TRUE(made) << made.error().Text();
    uid_ = made->id;

    // One camera with two channels, the viewer granted the first; a second camera not at all.
    dev_ = PutDevice("34020000001320000001", "GB28181");
    mine_ = PutChannel(dev_, "34020000001310000001");
    other_ = PutChannel(dev_, "34020000001310000002");
    far_ = PutDevice("34020000001320000009", "GB28181");
    far_ch_ = PutChannel(far_, "34020000001310000009");
    Grant({mine_.ID});
  }

  void Grant(std::vector<std::string> ids) {
    media::Core::EditUserChannelInput in{"viewer01", uid_, std::move(ids)};
    ASSERT_TRUE(core_->EditUserChannel(in));
  }

  std::string Token(int level, std::optional<std::int64_t> uid = std::nullopt, std::string name = "viewer01",
                    std::int64_t group = 111) {
    auto t = web::NewToken(uid.value_or(uid_), static_cast<int>(group), 0, name, bc_.Server.HTTP.JwtSecret, "user", level,
                           std::chrono::minutes(5));
    EXPECT_TRUE(t);
    return "Bearer " + t.value_or("");
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body, const std::string& token) {
    auto req = http::test::MakeRequest(method, target, body);
    req.header.Add("Content-Type", "application/json");
    req.header.Add("Authorization", token);
    http::test::RecordingWriter w;
    h_.router->ServeHTTP(req, w);
    return Reply{w.Status(), nlohmann::json::parse(w.body, nullptr, false), w.body};
  }

  // Everything the device side was asked for, as one text.
  std::string DeviceHeard() {
    auto& c = gb_->calls;
    std::lock_guard l(c.mu);
    return std::to_string(c.plays.size()) + "/" + std::to_string(c.stops.size()) + "/" +
           std::to_string(c.asked.size()) + "/" + std::to_string(c.recordStops.size());
  }

  // The ids a request names for each scope: the held ones, but the scope at `wrong`, which
  // names what the viewer does not hold (alt picks which of two such things).
  struct Request {
    std::string target, body;
  };
  Request Build(const std::string& path, const std::vector<web::Scope>& scopes, std::size_t wrong, bool alt) {
    // A channel: the camera's other one. A device beside a channel: the other camera. The
    // whole device: the other camera (alt), or this one, whose other channel the viewer lacks.
    // A device and a channel key: the other camera (alt), or this camera's other channel.
    auto idFor = [&](const web::Scope& s, bool bad) -> std::string {
      // A download file of the camera's other channel, or of the granted one.
      if (s.held == Held::kDownload) return (bad ? other_.BID : mine_.BID) + "_20240101000000_20240101000010.mp4";
      if (!bad) return s.held == Held::kChannel ? mine_.ID : dev_.ID;
      if (s.held == Held::kChannel) return other_.ID;
      if (s.held == Held::kDevice) return far_.ID;
      return alt ? far_.ID : dev_.ID;
    };
    std::map<std::string, std::string> params;
    std::vector<std::pair<std::string, std::string>> query;
    nlohmann::json body = nlohmann::json::object();
    for (std::size_t i = 0; i < scopes.size(); ++i) {
      const auto& s = scopes[i];
      bool bad = i == wrong;
      std::string id = idFor(s, bad);
      std::string key2;
      if (s.held == Held::kDeviceKey) key2 = bad && !alt ? other_.BID : (bad ? far_ch_.BID : mine_.BID);
      switch (s.in) {
        case In::kPath: params[std::string(s.key)] = id; break;
        case In::kQuery: query.emplace_back(s.key, id); break;
        case In::kQueryList: query.emplace_back(s.key, mine_.DeviceID + "," + id); break;
        case In::kBody:
          if (std::string_view(s.key).ends_with("_ids")) body[std::string(s.key)] = {dev_.ID, id};
          else body[std::string(s.key)] = id;
          if (!key2.empty()) body[std::string(s.key2)] = key2;
          break;
      }
    }
    std::string target;
    std::size_t at = 0;
    while (at < path.size()) {
      auto mark = path.find_first_of(":*", at);
      if (mark == std::string::npos) {
        target += path.substr(at);
        break;
      }
      target += path.substr(at, mark - at);
      auto end = path.find('/', mark);
      std::string name = path.substr(mark + 1, end == std::string::npos ? std::string::npos : end - mark - 1);
      auto p = params.find(name);
      target += p != params.end() ? p->second : (path[mark] == '*' ? "a" : name == "command" ? "TCP" : "1");
      at = end == std::string::npos ? path.size() : end;
    }
    for (std::size_t i = 0; i < query.size(); ++i) target += (i ? "&" : "?") + query[i].first + "=" + query[i].second;
    return Request{target, body.dump()};
  }

  void TearDown() override {
    // Each alarm worker holds a blocking-pool thread until the intake closes: left open, a
    // dozen cases filled the pool and the file engines' tasks never started.
    if (uc_.Alarm) EXPECT_TRUE(uc_.Alarm.Close(std::chrono::seconds(30)));
    if (alarmFiles_) alarmFiles_->Close();
    if (uc_.GbRecords) uc_.GbRecords->Close();
    std::error_code ec;
    if (!recordDir_.empty()) std::filesystem::remove_all(recordDir_, ec);
    if (!downloadDir_.empty()) std::filesystem::remove_all(downloadDir_, ec);
    CoreTest::TearDown();
  }

  conf::Bootstrap bc_;
  Usecase uc_;
  HTTPHandler h_;
  std::shared_ptr<finder::Engine> alarmFiles_;
  std::filesystem::path recordDir_, downloadDir_;
  std::int64_t uid_ = 0;
  media::Device dev_, far_;
  media::Channel mine_, other_, far_ch_;
};
OMB_BOTH_ENGINES(AccessTest);

// ROUTES_TABLE=<file> also writes the table (method, path, level gate, grant rule) there.
TEST_P(AccessTest, EveryRouteDeclaresWhoMayCallIt) {
  int routes = 0, scoped = 0;
  std::string table = "| method | path | level gate | grant rule (above level 2) |\n|---|---|---|---|\n";
  for (const auto& route : h_.router->Routes()) {
    SCOPED_TRACE(route.method + " " + route.path);
    ASSERT_NE(route.handlers, nullptr);
    auto rule = web::RuleOf(*route.handlers);
    ASSERT_TRUE(rule) << "no rule declared";
    ++routes;
    table += "| " + route.method + " | `" + route.path + "` | " + Describe(*rule) + " |\n";
    EXPECT_NE(rule->open, rule->signedIn) << "open and signed in at once, or neither";
    // Levels 1 and 2 keep every route they had: no gate narrower than 1 except where declared.
    if (rule->open) {
      EXPECT_TRUE(rule->scopes.empty());
      continue;
    }
    if (NamesChannelOrDevice(route.method, route.path) && (rule->level == 0 || rule->level > 2))
      EXPECT_FALSE(rule->scopes.empty()) << "names a channel or device but declares no grant";
    scoped += !rule->scopes.empty();
  }
  EXPECT_GT(routes, 150);
  EXPECT_GT(scoped, 50);
  if (const char* out = std::getenv("ROUTES_TABLE"); out && !postgres()) {
    std::ofstream f(out);
    f << table;
  }
}

// Every scoped route, each scope in turn naming what the viewer does not hold: refused, with
// nothing sent to the camera; the gated routes refuse the viewer whatever it names.
TEST_P(AccessTest, AViewerIsRefusedWhatItDoesNotHoldAndTheCameraHearsNothing) {
  const std::string viewer = Token(3);
  const std::string before = DeviceHeard();
  int checked = 0;
  for (const auto& route : h_.router->Routes()) {
    auto rule = web::RuleOf(*route.handlers);
    if (!rule || rule->open) continue;
    if (rule->level == 1 || rule->level == 2) {
      Request req = Build(route.path, rule->scopes, rule->scopes.size(), false);
      Reply r = Do(route.method, req.target, req.body, viewer);
      EXPECT_TRUE(Refused(r)) << route.method << " " << req.target << " " << r.raw;
      ++checked;
      continue;
    }
    for (std::size_t i = 0; i < rule->scopes.size(); ++i) {
      for (bool alt : {false, true}) {
        Held held = rule->scopes[i].held;
        if (alt && held != Held::kDeviceKey && held != Held::kWholeDevice) continue;
        Request req = Build(route.path, rule->scopes, i, alt);
        Reply r = Do(route.method, req.target, req.body, viewer);
        EXPECT_TRUE(Refused(r)) << route.method << " " << req.target << " " << req.body << " " << r.raw;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100);
  EXPECT_EQ(DeviceHeard(), before);
}

// Every listing that spans channels: the viewer, granted one channel of the camera, gets the
// rows of that channel and of the camera itself, none of its other channel and none of the
// other camera, in the page and in the total; level 1 gets every row as before.
TEST_P(AccessTest, ListingsShowTheViewerOnlyWhatItHolds) {
  std::vector<media::GroupShare> shares{{.GroupID = 1, .UserName = "viewer01"}, {.GroupID = 1, .UserName = "someone"}};
  ASSERT_TRUE(store_->AddGroupShare(shares));
  for (auto [device, bid] : {std::pair{dev_.ID, mine_.BID}, {dev_.ID, other_.BID}, {dev_.ID, std::string()},
                             {far_.ID, far_ch_.BID}}) {
    ASSERT_TRUE(core_->AddDeviceLog(conc::Context(), {device, bid, "ON", "x", {}}));
  }
  // The alarm's channel is the device-side key; a device's own alarm names the device.
  for (auto [device, channel] : {std::pair{dev_.ID, mine_.BID}, {dev_.ID, other_.BID}, {dev_.ID, dev_.ID},
                                 {far_.ID, far_ch_.BID}, {far_.ID, far_.ID}}) {
    alarmcore::ModelInput a;
    a.SN = device;
    a.ChannelID = channel;
    ASSERT_TRUE(uc_.Alarm.AddAlarm(a));
  }
  for (const auto* ch : {&mine_, &other_, &far_ch_}) std::filesystem::create_directories(recordDir_ / ch->ID);

  struct Case {
    std::string target, list, field;
    std::multiset<std::string> viewer;
    std::int64_t viewerTotal;
    std::size_t allRows;
    std::int64_t allTotal;
  } cases[] = {
      {"/groups/share/list?size=100", "item", "username", {"viewer01"}, 1, 2, 2},
      {"/devices/logs?size=100", "items", "bid", {"", mine_.BID}, 2, 4, 4},
      {"/devices/logs?size=100&device_id=" + dev_.ID, "items", "bid", {"", mine_.BID}, 2, 3, 3},
      {"/alarms?size=100", "items", "channel_id", {dev_.ID, mine_.BID}, 2, 5, 5},
      {"/alarms/info?top=10", "DeviceTop", "DeviceID", {dev_.ID}, 2, 2, 5},
      {"/records/channels?size=100", "items", "id", {mine_.ID}, 1, 3, 3},
  };
  auto totalOf = [](const Reply& r) { return r.body.value("total", r.body.value("Total", std::int64_t{-1})); };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Reply mine = Do("GET", tc.target, "", Token(3));
    ASSERT_EQ(mine.status, 200) << mine.raw;
    std::multiset<std::string> got;
    for (const auto& row : mine.body.value(tc.list, nlohmann::json::array())) got.insert(row.value(tc.field, "?"));
    EXPECT_EQ(got, tc.viewer) << mine.raw;
    EXPECT_EQ(totalOf(mine), tc.viewerTotal) << mine.raw;
    Reply all = Do("GET", tc.target, "", Token(1));
    ASSERT_EQ(all.status, 200) << all.raw;
    EXPECT_EQ(all.body.value(tc.list, nlohmann::json::array()).size(), tc.allRows) << all.raw;
    EXPECT_EQ(totalOf(all), tc.allTotal) << all.raw;
  }
}

// A finished download is served to those who hold the channel it was made of: the owner
// recorded when the download started, or, for a file made before this process started, a
// channel of the caller with the name's channel key. The names are guessable (channel code
// and times), so a viewer must not fetch another channel's by its name.
TEST_P(AccessTest, ADownloadIsServedToWhoHoldsItsChannel) {
  const std::string admin = Token(1);
  auto made = [&](const media::Channel& ch) {
    const std::string q = "?channel_id=" + ch.ID + "&start=1704067200000&end=1704067210000&ssrc=1-2";
    Reply start = Do("POST", "/channels/records/download" + q, "", admin);
    EXPECT_EQ(start.status, 200) << start.raw;
    Reply stop = Do("POST", "/channels/records/download/stop" + q, "", admin);
    std::string url = stop.body.value("download_url", "");
    std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_TRUE(name.starts_with(ch.BID + "_")) << stop.raw;
    std::ofstream(downloadDir_ / name) << "media of " << ch.ID;
    return name;
  };
  const std::string mineFile = made(mine_), otherFile = made(other_);
  // Files left by an earlier run of the server: only their names tell the channel key.
  const std::string earlierMine = mine_.BID + "_20230101000000_20230101000010.mp4";
  const std::string earlierOther = other_.BID + "_20230101000000_20230101000010.mp4";
  const std::string earlierFar = far_ch_.BID + "_20230101000000_20230101000010.mp4";
  for (const auto& n : {earlierMine, earlierOther, earlierFar}) std::ofstream(downloadDir_ / n) << "earlier";

  struct Case {
    int level;
    std::string file;
    bool served;
  } cases[] = {
      {3, mineFile, true},     {3, otherFile, false},    {3, earlierMine, true},
      {3, earlierOther, false}, {3, earlierFar, false},   {3, "nochannelkey.mp4", false},
      {1, otherFile, true},    {2, earlierFar, true},
  };
  for (const auto& tc : cases) {
    Reply r = Do("GET", "/gbrecords/" + tc.file, "", Token(tc.level));
    if (tc.served) {
      EXPECT_EQ(r.status, 200) << "level " << tc.level << " " << tc.file << " " << r.raw;
    } else {
      EXPECT_TRUE(Refused(r)) << "level " << tc.level << " " << tc.file << " " << r.raw;
    }
  }
  // Granted the other channel, the viewer fetches its download too.
  Grant({mine_.ID, other_.ID});
  EXPECT_EQ(Do("GET", "/gbrecords/" + otherFile, "", Token(3)).status, 200);
}

// The decoders take a member name in any letter case: so does the check, every such member.
TEST_P(AccessTest, TheBodyIsReadAsTheHandlersReadIt) {
  const std::string viewer = Token(3);
  const std::string path = "/devices/" + dev_.ID + "/ptz/start";
  const std::string before = DeviceHeard();
  for (std::string body : {R"({"direction":"LEFT","speed":5,"Channel_ID":")" + other_.ID + "\"}",
                           R"({"direction":"LEFT","channel_id":")" + mine_.ID + R"(","CHANNEL_ID":")" + other_.ID + "\"}"}) {
    EXPECT_TRUE(Refused(Do("POST", path, body, viewer))) << body;
  }
  EXPECT_EQ(DeviceHeard(), before);
  // Its own channel it steers.
  Reply mine = Do("POST", path, R"({"direction":"LEFT","speed":5,"channel_id":")" + mine_.ID + "\"}", viewer);
  EXPECT_FALSE(Refused(mine)) << mine.raw;
}

// Levels 1 and 2 pass every check; the viewer passes on what it holds.
TEST_P(AccessTest, AllowedCallersPass) {
  struct Case {
    int level;
    std::string channel;
    bool passes;
  } cases[] = {{1, other_.ID, true}, {2, other_.ID, true}, {3, mine_.ID, true}, {3, other_.ID, false}};
  for (const auto& tc : cases) {
    Reply r = Do("GET", "/channels/" + tc.channel + "/logs", "", Token(tc.level));
    EXPECT_EQ(!Refused(r), tc.passes) << "level " << tc.level << " " << tc.channel << " " << r.raw;
  }
}

// The grants are kept in memory: a change is seen by the next request.
TEST_P(AccessTest, GrantChangesThroughTheCoreAreSeenAtOnce) {
  const std::string viewer = Token(3);
  const std::string target = "/channels/" + other_.ID + "/logs?start_at=1&end_at=2";
  EXPECT_TRUE(Refused(Do("GET", target, "", viewer)));
  Grant({mine_.ID, other_.ID});
  EXPECT_FALSE(Refused(Do("GET", target, "", viewer)));
  Grant({});
  EXPECT_TRUE(Refused(Do("GET", "/channels/" + mine_.ID + "/logs?start_at=1&end_at=2", "", viewer)));
}

// A group shared with the viewer grants its channels until the share's expiry (0: none): once
// expired the viewer lists neither the group nor its channel and device, plays nothing of it
// (the camera hears nothing), and its share list drops the share, which the administrator
// still sees with its expiry.
TEST_P(AccessTest, AnExpiredGroupShareGrantsNothing) {
  ASSERT_TRUE(core_->InitGroup());
  auto g = core_->AddGroup(media::AddGroupsInput{.Name = "shared", .PID = 1});
  ASSERT_TRUE(g);
  ASSERT_TRUE(core_->BindChannelWithGroups({.ID = g->ID, .Channels = {far_ch_.ID}}));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::int64_t expire;
    bool grants;
  } cases[] = {{0, true}, {now + 86400, true}, {1000, false}};
  const std::string viewer = Token(3), admin = Token(1);
  auto ids = [&](const std::string& target, const std::string& list, const std::string& field) {
    std::set<std::string> out;
    Reply r = Do("GET", target, "", viewer);
    EXPECT_EQ(r.status, 200) << target << " " << r.raw;
    for (const auto& row : r.body.value(list, nlohmann::json::array())) {
      out.insert(row.contains(field) && row[field].is_string() ? row[field].get<std::string>()
                                                                : row.value(field, nlohmann::json()).dump());
    }
    return out;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expire);
    Reply shared = Do("POST", "/groups/" + std::to_string(g->ID) + "/share",
                      R"({"username":"viewer01","is_share":true})", admin);
    ASSERT_EQ(shared.status, 200) << shared.raw;
    Reply edited = Do("PUT", "/groups/share/" + std::to_string(g->ID),
                      R"({"username":"viewer01","expire_time":)" + std::to_string(tc.expire) + "}", admin);
    ASSERT_EQ(edited.status, 200) << edited.raw;

    EXPECT_EQ(ids("/channels?size=100", "items", "id").contains(far_ch_.ID), tc.grants);
    EXPECT_EQ(ids("/devices?size=100", "items", "id").contains(far_.ID), tc.grants);
    // The tree: the group under the root, and the channel inside the group.
    Reply top = Do("GET", "/groups?id=1", "", viewer);
    bool groupShown = false;
    ASSERT_TRUE(top.body.is_array()) << top.raw;
    for (const auto& row : top.body) groupShown |= row.value("id", 0) == g->ID && row.value("channel_id", "") == "";
    EXPECT_EQ(groupShown, tc.grants) << top.raw;
    Reply inside = Do("GET", "/groups?id=" + std::to_string(g->ID), "", viewer);
    EXPECT_EQ(inside.raw.find(far_ch_.ID) != std::string::npos, tc.grants) << inside.raw;
    EXPECT_EQ(ids("/groups/share/list?size=100", "item", "group_id").contains(std::to_string(g->ID)), tc.grants);
    Reply all = Do("GET", "/groups/" + std::to_string(g->ID) + "/share/users", "", admin);
    ASSERT_EQ(all.status, 200) << all.raw;
    ASSERT_EQ(all.body.value("items", nlohmann::json::array()).size(), 1u) << all.raw;
    EXPECT_EQ(all.body["items"][0].value("expire_time", std::int64_t{-1}), tc.expire) << all.raw;

    if (!tc.grants) {
      const std::string before = DeviceHeard();
      EXPECT_TRUE(Refused(Do("POST", "/channels/" + far_ch_.ID + "/play", "{}", viewer)));
      EXPECT_TRUE(Refused(Do("GET", "/channels/" + far_ch_.ID + "/logs?start_at=1&end_at=2", "", viewer)));
      EXPECT_EQ(DeviceHeard(), before);
    } else {
      EXPECT_FALSE(Refused(Do("GET", "/channels/" + far_ch_.ID + "/logs?start_at=1&end_at=2", "", viewer)));
    }
  }
}

// A shared-group session (no user id) reaches only the channels of its group.
TEST_P(AccessTest, ASharedGroupSessionPlaysItsGroupsChannelsOnly) {
  const std::string share = Token(1, 0, "", 1);
  const std::string before = DeviceHeard();
  Reply r = Do("POST", "/channels/" + other_.ID + "/play", "{}", share);
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body.value("msg", ""), "该通道未共享") << r.raw;
  Reply stop = Do("DELETE", "/channels/" + other_.ID + "/play", "", share);
  EXPECT_EQ(stop.body.value("msg", ""), "该通道未共享") << stop.raw;
  EXPECT_EQ(DeviceHeard(), before);
}

}  // namespace
}  // namespace api
