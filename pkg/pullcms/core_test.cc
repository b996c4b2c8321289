#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/pullcms/test_peers.h"

namespace pullcms {
namespace {

using namespace pullcms::testing;
using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.executor = loop.ex();
    o.maxKeepaliveMs = maxMs;
    o.cmsURL = "http://127.0.0.1:15123";
    o.event = rec;
    o.startTasks = false;
    o.now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(skew.load()); };
    core = Core::NewCore(o);
  }
  void TearDown() override {
    core->Close();
  }
  media::Result Add(const std::string& id, const std::string& url, const std::string& event) {
    media::PullInput in(id, url, event);
    return loop.Run(core->AddNewDevice(in));
  }
  media::PlayInput PlayIn(const std::string& id, const std::string& url, const std::string& ctrl, int64_t active = 0) {
    media::PlayInput p;
    p.DeviceID = id;
    p.ChannelID = id + "_01";
    p.VAZStreamID = id + "_" + p.ChannelID;
    p.KeepAliveURL = ctrl;
    p.ActiveSeconds = active;
    p.PULLURL = url;
    return p;
  }
  std::pair<bool, media::Result> Play(media::PlayInput p) { return loop.Run(core->Play(std::move(p), false)); }
  std::pair<int64_t, media::Result> Stop(const std::string& id) { return loop.Run(core->StopPlay(id, id + "_01")); }
  std::string OpenURL() {
    auto* cam = SharedCamera();
    return cam ? cam->Url("/open") : "";
  }

  Loop loop;
  std::shared_ptr<std::atomic<int64_t>> maxMs = std::make_shared<std::atomic<int64_t>>(60000);
  std::atomic<int64_t> skew{0};  // seconds added to the bridge's clock
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<Core> core;
};

class OtherDevice : public media::Devicer {
 public:
  std::string GetType() const override { return "PULL"; }
};

TEST_F(BridgeTest, RefusesAnotherKindOfDevice) {
  media::PushInput push("d1");
  EXPECT_EQ(loop.Run(core->AddNewDevice(push)), media::Result(std::unexpected("设备类型断言失败，检查编程逻辑")));
  OtherDevice same_tag;
  EXPECT_FALSE(loop.Run(core->AddNewDevice(same_tag)));
  EXPECT_EQ(core->DeviceCount(), 0u);
}

TEST_F(BridgeTest, StatusesOnAddEditAndRestart) {
  // A source that answers every request at once: the cases are about what the bridge reports.
  Scripted src(loop.ex(), AlwaysOK);
  const std::string open = Local(src.port());
  std::string closed = Local(ClosedPort());
  const std::vector<std::string> online = {"|1|设备上线", "d_01|1|鉴权通过", "|1|鉴权通过"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::string name, before, url, event;
    std::vector<std::string> want;
  } cases[] = {
      {"add refused", "", closed, "Add", {"|0|设备被添加"}},
      {"restart refused", "", closed, "ServerRestart", {"|0|服务重启"}},
      // At start the hand-over probes nothing: the first status pass does, for all at once.
      {"restart online", "", open, "ServerRestart", {"|0|服务重启"}},
      {"unknown event", "", closed, "add", {}},
      {"add online", "", open, "Add", with({"|0|设备被添加"}, online)},
      {"edit same address", open, open, "Edit", online},
      {"edit new address", closed, open, "Edit", with({"|0|设备信息被修改"}, online)},
      {"edit unknown device", "", closed, "Edit", {}},
      {"edit to refused", open, closed, "Edit", {"|0|设备信息被修改"}},
  };
  for (const auto& c : cases) {
    SetUp();
    if (!c.before.empty()) {
      ASSERT_TRUE(Add("d", c.before, "Other"));
    }
    rec->Clear();
    ASSERT_TRUE(Add("d", c.url, c.event)) << c.name;
    EXPECT_EQ(rec->Statuses(), c.want) << c.name;
  }
}

TEST_F(BridgeTest, RestartedDevicesComeOnlineWithTheFirstStatusPass) {
  Scripted src(loop.ex(), AlwaysOK);
  ASSERT_TRUE(Add("d", Local(src.port()), "ServerRestart"));
  rec->Clear();
  loop.Run(core->CheckStatusOnce());
  EXPECT_EQ(rec->Statuses(), (std::vector<std::string>{"|1|设备上线", "d_01|1|鉴权通过", "|1|鉴权通过"}));
}

TEST_F(BridgeTest, StatusPassReportsChangesOnly) {
  Scripted src(loop.ex(), AlwaysOK);
  ASSERT_TRUE(Add("d", Local(src.port()), "Add"));
  rec->Clear();
  loop.Run(core->CheckStatusOnce());
  EXPECT_TRUE(rec->Statuses().empty());
  // Refused from the start: offline already, nothing to report.
  ASSERT_TRUE(Add("e", Local(ClosedPort()), "Other"));
  rec->Clear();
  loop.Run(core->CheckStatusOnce());
  loop.Run(core->CheckStatusOnce());
  EXPECT_TRUE(rec->Statuses().empty());
}

TEST_F(BridgeTest, AuthenticationFlows) {
  auto* cam = SharedCamera();
  ASSERT_NE(cam, nullptr);
  std::string good = cam->Url("/auth", std::string(Camera::kUser) + ":" + Camera::kPassword);
  std::string bad = cam->Url("/auth", std::string(Camera::kUser) + ":nope");
  ASSERT_TRUE(Add("good", good, "Add"));
  EXPECT_EQ(rec->Statuses(),
            (std::vector<std::string>{"|0|设备被添加", "|1|设备上线", "good_01|1|鉴权通过", "|1|鉴权通过"}));
  rec->Clear();
  ASSERT_TRUE(Add("bad", bad, "Add"));
  EXPECT_EQ(rec->Statuses(), (std::vector<std::string>{"|0|设备被添加", "|1|设备上线",
                                                       "bad_01|0|鉴权未通过(用户名/密码错误)",
                                                       "|1|鉴权未通过(用户名/密码错误)"}));
  // Known and unchanged: the pass reports nothing more.
  rec->Clear();
  loop.Run(core->CheckStatusOnce());
  EXPECT_TRUE(rec->Statuses().empty());
  ControlAPI api(loop.ex());
  auto [started, r] = Play(PlayIn("bad", bad, api.addr()));
  EXPECT_FALSE(started);
  EXPECT_EQ(r, media::Result(std::unexpected("鉴权未通过(用户名/密码错误)")));
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(BridgeTest, PlayRefusals) {
  ControlAPI api(loop.ex());
  ASSERT_TRUE(Add("off", Local(ClosedPort()), "Add"));
  struct Case {
    std::string id, want;
  } cases[] = {{"nobody", "device not found"}, {"off", "device not online"}};
  for (const auto& c : cases) {
    auto [started, r] = Play(PlayIn(c.id, "rtsp://x", api.addr()));
    EXPECT_FALSE(started);
    EXPECT_EQ(r, media::Result(std::unexpected(c.want))) << c.id;
    auto [n, s] = Stop(c.id);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s, media::Result(std::unexpected(c.id == "nobody" ? "device not found" : "Liver不存在"))) << c.id;
  }
  EXPECT_TRUE(api.Requests().empty());
}

TEST_F(BridgeTest, PlayOnceThenStop) {
  Scripted src(loop.ex(), AlwaysOK);
  ControlAPI api(loop.ex());
  std::string url = "rtsp://u:Pw0rdX@127.0.0.1:" + std::to_string(src.port()) + "/s";
  ASSERT_TRUE(Add("d", url, "Add"));
  auto p = PlayIn("d", url, api.addr(), 30);
  auto [started, r] = Play(p);
  EXPECT_TRUE(started);
  EXPECT_TRUE(r);
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "POST /api/ctrl/start_relay_pull HTTP/1.1");
  EXPECT_EQ(reqs[0].body, R"({"url":")" + url +
                              R"(","stream_name":"d_d_01","pull_timeout_ms":10000,"pull_retry_num":-1,)"
                              R"("auto_stop_pull_after_no_out_ms":-1,"rtsp_mode":0,"debug_dump_packet":"",)"
                              R"("cms_url":"http://127.0.0.1:15123"})");
  EXPECT_TRUE(core->Living("d", "d_01"));
  // Already pulled: no second request.
  auto again = Play(p);
  EXPECT_FALSE(again.first);
  EXPECT_TRUE(again.second);
  EXPECT_EQ(api.Requests().size(), 1u);

  auto live = core->GetLiveingStreams();
  ASSERT_EQ(live.size(), 1u);
  auto j = nlohmann::json::parse(live.at("d_d_01"));
  EXPECT_EQ(j["keep_alive_url"], api.addr());
  EXPECT_EQ(j["device_id"], "d");
  EXPECT_EQ(j["channel_id"], "d_01");
  EXPECT_EQ(j["stream_name"], "d_d_01");
  EXPECT_EQ(j["pull_url"], "rtsp://***@127.0.0.1:" + std::to_string(src.port()) + "/s");
  EXPECT_EQ(j["idle_start_at"], "0001-01-01T00:00:00Z");

  // The stream name is what the device core builds from the device id and the channel key.
  auto [n, stop] = Stop("d");
  EXPECT_TRUE(stop);
  reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].line, "POST /api/ctrl/stop_relay_pull?stream_name=d_d_01 HTTP/1.1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(core->Living("d", "d_01"));
  EXPECT_TRUE(core->GetLiveingStreams().empty());
}

TEST_F(BridgeTest, DeletedDeviceIsNoLongerProbedAndItsRelayStops) {
  Scripted src(loop.ex(), AlwaysOK);
  ControlAPI api(loop.ex());
  ASSERT_TRUE(Add("d", Local(src.port()), "Add"));
  ASSERT_TRUE(Add("e", Local(src.port()), "Add"));
  ASSERT_TRUE(Play(PlayIn("d", Local(src.port()), api.addr())).first);
  ASSERT_TRUE(loop.Run(core->DeleteDevice("d")));
  EXPECT_EQ(core->DeviceCount(), 1u);
  EXPECT_FALSE(core->Living("d", "d_01"));
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].line, "POST /api/ctrl/stop_relay_pull?stream_name=d_d_01 HTTP/1.1");
  // A status pass probes only what is left.
  const size_t probed = src.Requests().size();
  loop.Run(core->CheckStatusOnce());
  EXPECT_EQ(src.Requests().size() - probed, 2u);  // OPTIONS and DESCRIBE of "e"
  auto [started, r] = Play(PlayIn("d", Local(src.port()), api.addr()));
  EXPECT_FALSE(started);
  EXPECT_EQ(r, media::Result(std::unexpected("device not found")));
  EXPECT_TRUE(loop.Run(core->DeleteDevice("never-added")));
}

TEST_F(BridgeTest, TransportFailuresKeepTheStream) {
  Scripted src(loop.ex(), AlwaysOK);
  ControlAPI api(loop.ex());
  ASSERT_TRUE(Add("d", Local(src.port()), "Add"));
  std::string dead = "127.0.0.1:" + std::to_string(ClosedPort());
  auto [started, r] = Play(PlayIn("d", Local(src.port()), dead));
  EXPECT_FALSE(started);
  EXPECT_FALSE(r);
  // Kept for the keep-alive; a new play sends nothing.
  EXPECT_TRUE(core->Living("d", "d_01"));
  auto again = Play(PlayIn("d", Local(src.port()), api.addr()));
  EXPECT_FALSE(again.first);
  EXPECT_TRUE(again.second);
  EXPECT_TRUE(api.Requests().empty());
  auto [n, stop] = Stop("d");
  EXPECT_FALSE(stop);
  EXPECT_TRUE(core->Living("d", "d_01"));
}

TEST_F(BridgeTest, KeepAliveStopRules) {
  Scripted src(loop.ex(), AlwaysOK);
  const std::string idleReason = "流断开，超过最大无人观看时间";
  struct Case {
    std::string name;
    int64_t active;      // play's active seconds
    int64_t idleAgo;     // reported idle since that many seconds (0: watched)
    int64_t skewAfter;   // seconds the clock moves after the report
    std::string reply;   // stop_relay_pull's answer
    bool fail;           // the stop request fails in transport
    bool emptyCtrl;      // the stream has no keep-alive address
    bool stopped;
    std::vector<std::string> events;
    size_t stopRequests;
  } cases[] = {
      {"idle past M and active time", 0, 61, 0, "{}", false, false, true, {"d/d_01|" + idleReason}, 1},
      {"idle past M, active later", 3600, 61, 0, "{}", false, false, false, {}, 0},
      {"idle within M", 0, 30, 0, "{}", false, false, false, {}, 0},
      {"watched, no report past M", 0, 0, 61, "{}", false, false, true, {"d/d_01|" + idleReason}, 1},
      {"watched, reported", 0, 0, 30, "{}", false, false, false, {}, 0},
      {"stop answered 11001", 0, 61, 0, R"({"code":11001,"msg":"x"})", false, false, true, {"d/d_01|" + idleReason}, 1},
      {"stop fails", 0, 61, 0, "{}", true, false, false,
       {"d/d_01|流重启，发生意外", "d/d_01|" + idleReason}, 1},
      {"no keep-alive address", 0, 61, 0, "{}", false, true, true,
       {"d/d_01|检测到空的保活地址", "d/d_01|流重启，发生意外", "d/d_01|" + idleReason}, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    skew = 0;
    CaptureLogs logs;
    ControlAPI api(loop.ex());
    ASSERT_TRUE(Add("d", Local(src.port()), "Add"));
    (void)Play(PlayIn("d", Local(src.port()), c.emptyCtrl ? "" : api.addr(), c.active));
    ASSERT_TRUE(core->Living("d", "d_01")) << c.name;
    media::UpdateStreamKeepaliveInput rep;
    rep.StreamName = "d_d_01";
    rep.IdleStartAt = c.idleAgo ? std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                          .count() -
                                      c.idleAgo
                                : 0;
    core->UpdateStreamKeepalive(rep);
    skew = c.skewAfter;
    api.SetReply(c.reply);
    api.SetFail(c.fail);
    rec->Clear();
    loop.Run(core->KeepAliveOnce());
    EXPECT_EQ(core->Living("d", "d_01"), !c.stopped) << c.name;
    EXPECT_EQ(rec->Events(), c.events) << c.name;
    size_t stops = 0;
    for (const auto& r : api.Requests())
      if (r.line == "POST /api/ctrl/stop_relay_pull?stream_name=d_d_01 HTTP/1.1") ++stops;
    // A failed exchange may be tried once more by the client on a fresh connection.
    if (c.fail) {
      EXPECT_GE(stops, 1u) << c.name;
    } else {
      EXPECT_EQ(stops, c.stopRequests) << c.name;
    }
    if (c.fail || c.emptyCtrl) {
      EXPECT_TRUE(logs.Has("流保活失败")) << c.name;
    }
    if (c.fail) {
      // Kept, so the next pass tries again.
      rec->Clear();
      loop.Run(core->KeepAliveOnce());
      EXPECT_EQ(rec->Events().size(), 2u) << c.name;
    }
  }
}

TEST_F(BridgeTest, ReportsChangeOnlyTheNamedStream) {
  Scripted src(loop.ex(), AlwaysOK);
  ControlAPI api(loop.ex());
  ASSERT_TRUE(Add("d", Local(src.port()), "Add"));
  (void)Play(PlayIn("d", Local(src.port()), api.addr()));
  auto before = core->GetLiveingStreams();
  CaptureLogs logs;
  media::UpdateStreamKeepaliveInput rep;
  rep.StreamName = "unknown_stream";
  rep.IdleStartAt = 1000;
  core->UpdateStreamKeepalive(rep);
  EXPECT_TRUE(logs.Has("StreamKeepAlive not exist stream=unknown_stream"));
  EXPECT_EQ(core->GetLiveingStreams(), before);
  // By channel key, as the stream server may report it.
  rep.StreamName = "d_01";
  core->UpdateStreamKeepalive(rep);
  auto j = nlohmann::json::parse(core->GetLiveingStreams().at("d_d_01"));
  EXPECT_EQ(j["idle_start_at"], "1970-01-01T00:16:40Z");
}

TEST_F(BridgeTest, EmptyTableGivesAnEmptyMap) {
  EXPECT_TRUE(core->GetLiveingStreams().empty());
  EXPECT_FALSE(core->Living("d", "d_01"));
}

TEST_F(BridgeTest, NoPasswordInStatusesLogsOrJSON) {
  auto* cam = SharedCamera();
  ASSERT_NE(cam, nullptr);
  ControlAPI api(loop.ex());
  CaptureLogs logs;
  std::string good = cam->Url("/auth", std::string(Camera::kUser) + ":" + Camera::kPassword);
  std::string twice = cam->Url("/auth//x", std::string(Camera::kUser) + ":" + Camera::kPassword);
  ASSERT_TRUE(Add("good", good, "Add"));
  ASSERT_TRUE(Add("twice", twice, "Add"));
  ASSERT_TRUE(Play(PlayIn("good", good, api.addr())).first);
  (void)Play(PlayIn("twice", twice, api.addr()));
  media::UpdateStreamKeepaliveInput rep;
  rep.StreamName = "good_good_01";
  rep.IdleStartAt = 1;
  core->UpdateStreamKeepalive(rep);
  maxMs->store(0);
  loop.Run(core->KeepAliveOnce());
  std::string seen = logs.Text() + rec->Text();
  for (const auto& [k, v] : core->GetLiveingStreams()) seen += v;
  EXPECT_NE(seen.find("Pull_cms:StreamKeepAlive"), std::string::npos);
  EXPECT_EQ(seen.find(Camera::kPassword), std::string::npos) << seen;
  // The stream server itself gets the address as configured.
  ASSERT_FALSE(api.Requests().empty());
  EXPECT_NE(api.Requests()[0].body.find(Camera::kPassword), std::string::npos);
}

// Waits (bounded, not a timing check) until pred holds.
template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(PeriodicTasks, PollAndKeepAliveRunOnTheirOwn) {
  Loop loop;
  auto rec = std::make_shared<Recorder>();
  unsigned short later = ClosedPort();
  ControlAPI api(loop.ex());
  Options o;
  o.executor = loop.ex();
  o.event = rec;
  o.maxKeepaliveMs = std::make_shared<std::atomic<int64_t>>(3600000);
  o.statusFirst = o.keepAliveFirst = 1ms;
  o.statusEvery = o.keepAliveEvery = 5ms;
  auto core = Core::NewCore(o);
  media::PullInput in("d", Local(later), "Add");
  ASSERT_TRUE(loop.Run(core->AddNewDevice(in)));
  // The source comes up: only the poll can notice.
  Scripted src(loop.ex(), AlwaysOK, later);
  auto has = [&](const std::string& s) {
    auto all = rec->Statuses();
    return std::find(all.begin(), all.end(), s) != all.end();
  };
  EXPECT_TRUE(Eventually([&] { return has("d_01|1|鉴权通过"); }));
  media::PlayInput p;
  p.DeviceID = "d";
  p.ChannelID = "d_01";
  p.VAZStreamID = "d_d_01";
  p.KeepAliveURL = api.addr();
  ASSERT_TRUE(loop.Run(core->Play(p, false)).first);
  // The limit shrinks while the keep-alive runs: the next pass reads it and stops the stream.
  o.maxKeepaliveMs->store(0);
  EXPECT_TRUE(Eventually([&] { return !core->Living("d", "d_01"); }));
  EXPECT_EQ(rec->Events(), (std::vector<std::string>{"d/d_01|流断开，超过最大无人观看时间"}));
  core->Close();
}

TEST(PullNotifyTest, FullQueuesDropWithACount) {
  Loop loop;
  CaptureLogs logs;
  auto status = std::make_shared<media::StatusCh>(1);
  auto logsCh = std::make_shared<media::LogsCh>(1);
  PullNotify n(status, logsCh, 50ms);
  loop.Run(n.OnStatusNotify({"d", "", true, "设备上线", {}, ""}));
  loop.Run(n.OnStatusNotify({"d", "", false, "设备离线", {}, ""}));
  EXPECT_EQ(n.DroppedStatus(), 1u);
  EXPECT_EQ(status->TryRecv()->Reason, "设备上线");
  EXPECT_TRUE(logs.Has("PULL status dropped"));
  // Kind 1 is not a live stream: nothing is queued.
  loop.Run(n.OnStreamNotify({"x", {}, "d", "c", 1}));
  EXPECT_EQ(logsCh->Len(), 0u);
  loop.Run(n.OnStreamNotify({"流断开，超过最大无人观看时间", {}, "d", "c", 0}));
  auto log = logsCh->TryRecv();
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->DeviceID, "d");
  EXPECT_EQ((*log)->BID, "c");
  EXPECT_EQ((*log)->Status, "LIVE:OFF");
  EXPECT_EQ((*log)->Remark, "流断开，超过最大无人观看时间");
  // A reader that frees the slot while the send retries lets it through.
  PullNotify patient(status, logsCh, 30s);
  loop.Run(patient.OnStreamNotify({"a", {}, "d", "c", 0}));
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    (void)logsCh->TryRecv();
  });
  loop.Run(patient.OnStreamNotify({"b", {}, "d", "c", 0}));
  reader.join();
  EXPECT_EQ(patient.DroppedLogs(), 0u);
  EXPECT_EQ((*logsCh->TryRecv())->Remark, "b");
}

}  // namespace
}  // namespace pullcms
