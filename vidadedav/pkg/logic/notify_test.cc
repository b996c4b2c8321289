// Notifications against a loopback receiver: every event kind posts its record to its own
// address, one stream's events arrive in the order raised, and a receiver that hangs never
// holds up the raiser: the bounded queues drop and count what does not fit.
#include "vidadedav/pkg/logic/notify_http.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/server.h"
#include "vidadedav/pkg/base/httpsub/merge_writer.h"
#include "vidadedav/pkg/logic/config.h"

namespace logic {
namespace {

using json = nlohmann::json;

// A copy of the request's parts, because the tests look at them after the handler has returned and
// its request is gone.
struct Got {
  std::string method, path, contentType, body;
};

// Records every request; requests to a hanging path get no answer until the receiver goes.
class Receiver {
 public:
  // Options() runs before the mutex, the condition and the containers below srv_ are built. That
  // works because it only stores a handler that captures this; the handler first runs once Serve
  // starts in the constructor's body, when the members exist.
  Receiver() : srv_(Options()) {
    // Listening happens here and not on the thread, so the port is known by the time a test calls
    // Url(). Port 0 in Options() lets the system pick a free one.
    EXPECT_FALSE(srv_.Listen());
    th_ = std::thread([this] { srv_.Serve(); });
  }
  // The order matters: the hanging handlers are let go first, then the server is closed, then the
  // serving thread is joined. A handler still waiting on cv_ could otherwise hold the shutdown up.
  ~Receiver() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.Close();
    th_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv_.Port()) + path; }
  void Hang(const std::string& path) {
    std::lock_guard lk(mu_);
    hang_.insert(path);
  }
  // Waits (bounded) until n requests have arrived; returns what arrived.
  std::vector<Got> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    // The count is a minimum and the wait ends after 30 seconds either way, so callers must check
    // the size before they index the result. Requests that arrive later are seen by calling again.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  http::ServerOptions Options() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.h2c = false;
    o.handler = [this](http::Request& r, http::ResponseWriter& w) {
      std::unique_lock lk(mu_);
      // A hanging request returns before it is recorded, so WaitFor counts the answered requests
      // alone. The wait gives mu_ up, which lets other requests be recorded meanwhile.
      if (hang_.count(r.path)) {
        cv_.wait(lk, [&] { return released_ || r.done->load(); });
        return;
      }
      // The record is stored before the answer goes out, so a sender that has seen its answer can
      // rely on the record being in got_. The lock is dropped before the answer is written, to
      // keep network work outside it.
      got_.push_back({r.method, r.path, std::string(r.header.Get("Content-Type")), r.body});
      cv_.notify_all();
      lk.unlock();
      w.WriteHeader(200);
    };
    return o;
  }

  http::Server srv_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::set<std::string> hang_;
  bool released_ = false;
};

base::SessionEventCommonInfo Session(const std::string& stream, const std::string& id) {
  base::SessionEventCommonInfo s;
  s.EventCommonInfo.AppName = "live";
  s.EventCommonInfo.StreamName = stream;
  s.SessionId = id;
  s.Protocol = "RTMP";
  s.BaseType = "PUB";
  s.RemoteAddr = "127.0.0.1:50000";
  s.Url = "rtmp://127.0.0.1/live/" + stream;
  return s;
}

// Tests change cfg both before and after Make(), so the notifier is expected to see the fixture's
// own settings. Each test keeps its notifier in a local variable, which goes away before cfg and
// rx do.
struct Fixture : ::testing::Test {
  Fixture() { cfg.Enable = true; }
  std::shared_ptr<HttpNotify> Make() { return NewHttpNotify(cfg, "s1", "192.168.1.5:8080"); }
  Receiver rx;
  HttpNotifyConfig cfg;
};

using NotifyHttpTest = Fixture;

TEST_F(NotifyHttpTest, EveryEventPostsItsRecordToItsAddress) {
  // One row per event kind: key points at the setting in cfg that holds its address, raise fires
  // the event, and keys are what the posted body must hold. serverAddr is the expected address,
  // which the frames row sets to empty.
  struct Case {
    std::string path;
    std::string* key;
    std::function<void(HttpNotify&)> raise;
    std::vector<std::string> keys;  // the body's keys in order
    std::string serverAddr = "192.168.1.5:8080";
  };
  const std::vector<std::string> sessionKeys = {"server_id", "server_addr", "app_name", "stream_name", "session_id",
                                                "protocol", "base_type", "remote_addr", "url", "url_param",
                                                "has_in_session", "has_out_session", "read_bytes_sum",
                                                "wrote_bytes_sum"};
  // The lambdas in the table capture these records by reference, so they must stay alive and
  // unchanged until the raising loop has run.
  base::StatInfo stat;
  auto rec = std::make_shared<base::StatGroup>();
  rec->StreamName = "cam1";
  stat.Stat = rec;
  base::FramesInfo frames;
  frames.EventCommonInfo.AppName = "live";
  frames.EventCommonInfo.StreamName = "cam1";
  base::RtmpConnectInfo conn;
  conn.EventCommonInfo.AppName = "live";
  conn.SessionId = "RTMPPUBSUB1";
  base::HlsMakeTsInfo ts;
  ts.EventCommonInfo.StreamName = "cam1";
  ts.Event = "open";
  base::HlsMakeFmp4Info f4;
  f4.EventCommonInfo.StreamName = "cam1";
  std::vector<Case> cases = {
      {"/server_start", &cfg.OnServerStart, [](HttpNotify& h) { h.OnServerStart({}); },
       {"server_id", "bin_info", "version", "api_version", "notify_version", "WebUiVersion", "start_time"}},
      {"/update", &cfg.OnUpdate, [](HttpNotify& h) { h.OnUpdate({}); }, {"server_id", "server_addr", "groups"}},
      {"/pub_start", &cfg.OnPubStart, [](HttpNotify& h) { h.OnPubStart({Session("cam1", "RTMPPUBSUB1")}); },
       sessionKeys},
      {"/pub_stop", &cfg.OnPubStop, [](HttpNotify& h) { h.OnPubStop({Session("cam1", "RTMPPUBSUB1")}); }, sessionKeys},
      {"/sub_start", &cfg.OnSubStart, [](HttpNotify& h) { h.OnSubStart({Session("cam1", "FLVSUB2")}); }, sessionKeys},
      {"/sub_stop", &cfg.OnSubStop, [](HttpNotify& h) { h.OnSubStop({Session("cam1", "FLVSUB2")}); }, sessionKeys},
      {"/pull_start", &cfg.OnRelayPullStart, [](HttpNotify& h) { h.OnRelayPullStart({Session("cam2", "RTMPPULL3")}); },
       sessionKeys},
      {"/pull_stop", &cfg.OnRelayPullStop, [](HttpNotify& h) { h.OnRelayPullStop({Session("cam2", "RTMPPULL3")}); },
       sessionKeys},
      {"/connect", &cfg.OnRtmpConnect, [&](HttpNotify& h) { h.OnRtmpConnect(conn); },
       {"server_id", "server_addr", "app_name", "session_id", "remote_addr", "flashVer", "tcUrl"}},
      {"/ts", &cfg.OnHlsMakeTs, [&](HttpNotify& h) { h.OnHlsMakeTs(ts); },
       {"server_id", "server_addr", "stream_name", "event", "cwd", "ts_file", "live_m3u8_file", "record_m3u8_file", "id",
        "duration"}},
      {"/fmp4", &cfg.OnHlsMakeFmp4, [&](HttpNotify& h) { h.OnHlsMakeFmp4(f4); },
       {"server_id", "server_addr", "stream_name", "event", "cwd", "fmp4_file", "live_m3u8_file", "record_m3u8_file",
        "init_fmp4_file", "id", "duration"}},
      {"/vaz/groups", &cfg.OnReportStat, [&](HttpNotify& h) { h.OnReportStat(stat); },
       {"server_id", "server_addr", "stat"}},
      {"/frames", &cfg.OnReportFrameInfo, [&](HttpNotify& h) { h.OnReportFrameInfo(frames); },
       {"server_id", "server_addr", "app_name", "stream_name", "frame_infos"}, ""},
  };
  // Writes through the key pointers into cfg, giving each kind its own path. This is how the check
  // below can tell which event produced which request.
  for (auto& c : cases) *c.key = rx.Url(c.path);
  auto h = Make();
  for (auto& c : cases) c.raise(*h);
  auto got = rx.WaitFor(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Looked up by path and not by position: events of different streams can go through different
    // delivery workers, so their order of arrival is not fixed.
    auto it = std::find_if(got.begin(), got.end(), [&](const Got& g) { return g.path == c.path; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->method, "POST");
    EXPECT_EQ(it->contentType, "application/json");
    json body = json::parse(it->body);  // ordered by key; the order is checked on the text below
    size_t pos = 0;
    for (auto& k : c.keys) {
      // The search starts at the previous key's position, so a key out of order is not found. The
      // quotes and the colon belong to the pattern: without them \"url\" would also match inside
      // \"url_param\".
      size_t p = it->body.find("\"" + k + "\":", pos);
      EXPECT_NE(p, std::string::npos) << k << " in " << it->body;
      if (p != std::string::npos) pos = p;
    }
    // With the search above this pins the exact set of keys: that one finds missing or misplaced
    // keys, this one finds extra keys.
    EXPECT_EQ(body.size(), c.keys.size()) << it->body;
    EXPECT_EQ(body["server_id"], "s1");
    // The server_start record has no server_addr, so the address is compared just where the body
    // carries one.
    if (body.contains("server_addr")) {
      EXPECT_EQ(body["server_addr"], c.serverAddr);
    }
  }
  // The update before any report carries no list at all.
  auto upd = std::find_if(got.begin(), got.end(), [](const Got& g) { return g.path == "/update"; });
  EXPECT_TRUE(json::parse(upd->body)["groups"].is_null());
}

TEST_F(NotifyHttpTest, NothingIsPostedWhenOffOrWithoutAddress) {
  cfg.OnSubStart = rx.Url("/sub");
  auto h = Make();
  // No publish address: nothing. Same stream, so a post would arrive before the next one.
  h->OnPubStart({Session("cam1", "P1")});
  // The switch is flipped on cfg after the notifier was made, so the test expects the setting to
  // be read when the event is raised. S1 must vanish and S2 must go out from the same notifier.
  cfg.Enable = false;
  h->OnSubStart({Session("cam1", "S1")});
  cfg.Enable = true;
  h->OnSubStart({Session("cam1", "S2")});
  auto got = rx.WaitFor(1);
  h.reset();  // waits for the workers: anything else would have arrived by now
  // Returns at once, since one request is already there; it is called again to pick up anything
  // that arrived while the workers were finishing.
  got = rx.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/sub");
  EXPECT_EQ(json::parse(got[0].body)["session_id"], "S2");
}

TEST_F(NotifyHttpTest, OneStreamsEventsArriveInTheOrderRaised) {
  cfg.OnSubStart = rx.Url("/sub");
  cfg.OnSubStop = rx.Url("/sub");
  auto h = Make();
  constexpr int kN = 200;
  // Even numbers are raised as starts and odd ones as stops, both to one path, so the order must
  // hold across event kinds and not just within one. The number travels as the session id: request
  // 7 must carry \"7\".
  for (int i = 0; i < kN; ++i) {
    if (i % 2) {
      h->OnSubStop({Session("cam1", std::to_string(i))});
    } else {
      h->OnSubStart({Session("cam1", std::to_string(i))});
    }
  }
  auto got = rx.WaitFor(kN);
  // Asserted before the loop below indexes got up to 199. A dropped event would also show here, as
  // a short count.
  ASSERT_EQ(got.size(), size_t(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(json::parse(got[i].body)["session_id"], std::to_string(i));
}

// Two stream names that land on different delivery workers.
std::pair<std::string, std::string> TwoWorkers() {
  std::string a = "slow";
  // Tries fast0, fast1 and so on until the hash picks another worker than \"slow\" does. The loop
  // has no other end, so it needs kNotifyWorkerNum to be at least 2.
  for (int i = 0;; ++i) {
    std::string b = "fast" + std::to_string(i);
    if (base::GetHash(a) % kNotifyWorkerNum != base::GetHash(b) % kNotifyWorkerNum) return {a, b};
  }
}

TEST_F(NotifyHttpTest, HungReceiverNeitherBlocksTheRaiserNorGrowsWithoutBound) {
  auto [slow, fast] = TwoWorkers();
  cfg.OnPubStart = rx.Url("/hang");
  cfg.OnSubStart = rx.Url("/sub");
  rx.Hang("/hang");
  auto h = Make();
  // This post occupies the slow stream's worker for the rest of the test, so later events of that
  // stream can only pile up.
  h->OnPubStart({Session(slow, "P0")});
  // Another stream's worker still delivers while the first one waits.
  h->OnSubStart({Session(fast, "S1")});
  ASSERT_EQ(rx.WaitFor(1).size(), 1u);

  // One in flight, a full worker queue, one held by the dispatcher and a full dispatch queue.
  constexpr uint64_t kRoom = 1 + kNotifyWorkerQueueSize + 1 + kNotifyTaskQueueSize;
  constexpr uint64_t kFlood = 8000;
  for (uint64_t i = 0; i < kFlood; ++i) h->OnPubStart({Session(slow, "P")});
  // With P0, 8001 events are raised for the slow stream and at most kRoom of them can be held, so
  // the rest must have been counted as dropped. The numbers are unsigned: kRoom must stay at or
  // below 8001, or the subtraction wraps.
  EXPECT_GE(h->DroppedCount(), kFlood + 1 - kRoom);
  // P0 found empty queues and was taken, so no more than the 8000 flood events can be lost.
  EXPECT_LE(h->DroppedCount(), kFlood);
  h->Dispose();  // cancels the hanging post; the destructor then joins at once
  h.reset();
}

// Records what the dispatch hands over, and on which thread.
struct Recorder : INotifyHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::set<std::thread::id> threads;
  bool block = false;
  void Add(std::string s) {
    std::unique_lock lk(mu);
    // Holds the calling thread while block is set, which plays a handler that is stuck. block,
    // seen and threads are all guarded by mu.
    cv.wait(lk, [&] { return !block; });
    seen.push_back(std::move(s));
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
  }
  void Dispose() override {}
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info) override { Add("fmp4"); }
  void OnHlsMakeTs(base::HlsMakeTsInfo) override { Add("ts"); }
  // The publish start alone carries its session id into the record, so the hundred events of this
  // kind can be told apart and their order checked.
  void OnPubStart(base::PubStartInfo i) override { Add("pub:" + i.SessionEventCommonInfo.SessionId); }
  void OnPubStop(base::PubStopInfo) override { Add("pubstop"); }
  void OnRelayPullStart(base::PullStartInfo) override { Add("pull"); }
  void OnRelayPullStop(base::PullStopInfo) override { Add("pullstop"); }
  void OnReportFrameInfo(base::FramesInfo) override { Add("frames"); }
  void OnReportStat(base::StatInfo) override { Add("stat"); }
  void OnRtmpConnect(base::RtmpConnectInfo) override { Add("connect"); }
  void OnServerStart(base::MorvoInfo) override { Add("start"); }
  void OnSubStart(base::SubStartInfo) override { Add("sub"); }
  void OnSubStop(base::SubStopInfo) override { Add("substop"); }
  void OnUpdate(base::UpdateInfo) override { Add("update"); }
};

TEST(NotifyDispatchTest, OneWorkerInRaisedOrderWithoutBlockingTheRaiser) {
  auto rec = std::make_shared<Recorder>();
  // Set before the dispatch exists, so no other thread can be reading it yet and no lock is
  // needed.
  rec->block = true;  // the handler is stuck: raising still returns
  {
    NotifyDispatch nh(rec);
    nh.OnServerStart({});
    nh.OnUpdate({});
    for (int i = 0; i < 100; ++i) nh.OnPubStart({Session("a", std::to_string(i))});
    nh.OnPubStop({});
    nh.OnSubStart({});
    nh.OnSubStop({});
    nh.OnRelayPullStart({});
    nh.OnRelayPullStop({});
    nh.OnRtmpConnect({});
    nh.OnHlsMakeTs({});
    nh.OnHlsMakeFmp4({});
    nh.ReportStat({});
    nh.ReportFrameInfo({});
    {
      // The flag changes under mu, so a handler cannot check it, miss the change and then sleep
      // through the notification.
      std::lock_guard lk(rec->mu);
      rec->block = false;
    }
    rec->cv.notify_all();
    std::unique_lock lk(rec->mu);
    // 112 is the start and the update, 100 publish starts and the ten events after them. lk is
    // declared after nh, so it is released before nh is destroyed and the worker can still take mu
    // to finish.
    rec->cv.wait_for(lk, std::chrono::seconds(30), [&] { return rec->seen.size() == 112; });
  }
  ASSERT_EQ(rec->seen.size(), 112u);
  // A single thread id shows that the hand-over is serial, which is what keeps the raised order.
  EXPECT_EQ(rec->threads.size(), 1u);
  std::vector<std::string> want = {"start", "update"};
  for (int i = 0; i < 100; ++i) want.push_back("pub:" + std::to_string(i));
  for (auto s : {"pubstop", "sub", "substop", "pull", "pullstop", "connect", "ts", "fmp4", "stat", "frames"})
    want.push_back(s);
  EXPECT_EQ(rec->seen, want);
}

}  // namespace
}  // namespace logic

namespace logic {
namespace {

// The address a stream server's notifications carry is where the application calls it back
// (kicks, record switches): a listen setting with a host must not get the LAN address in front.
TEST(NotifyServerAddr, JoinsTheLanAddressOnlyWhenTheListenSettingNamesNoHost) {
  // An empty host, the IPv4 and IPv6 wildcards and a bare port all count as naming no host, so
  // only their port is kept behind the LAN address. A setting with a real host, loopback included,
  // comes back as it is.
  struct Case {
    std::string listen, want;
  } cases[] = {
      {":28080", "10.0.0.5:28080"},         {"0.0.0.0:28080", "10.0.0.5:28080"},
      {"[::]:28080", "10.0.0.5:28080"},     {"127.0.0.1:28080", "127.0.0.1:28080"},
      {"10.0.0.9:28080", "10.0.0.9:28080"}, {"28080", "10.0.0.5:28080"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotifyServerAddr("10.0.0.5", c.listen), c.want) << c.listen;
}

}  // namespace
}  // namespace logic
