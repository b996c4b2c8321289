// Test bridges for the device core: each offers the capabilities of the protocol family it
// stands for and records what the core asked of it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <thread>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/core/media/core.h"

namespace media::testing {

// What every fake records.
struct Calls {
  std::mutex mu;
  std::vector<media::PlayInput> plays;
  std::vector<std::pair<std::string, std::string>> stops;
  std::vector<std::string> adds;  // "<type>|<device>|<address>|<event>"
  std::vector<std::string> deletes;
  std::vector<std::string> recordStops;
  std::set<std::string> living;  // "device|key"
  bool startsNew = true;         // Play answers started
  std::string refuse;            // AddNewDevice / Play fail with this text when set
  std::vector<std::string> asked;  // device commands: "<command>|<device>[|<argument>]"
  std::map<std::string, std::string> fail;  // command -> the text it fails with

  // Records a device command; fails when the command is set to fail.
  Result Ask(std::string command, const std::string& device, const std::string& arg = {}) {
    std::lock_guard l(mu);
    auto it = fail.find(command);
    asked.push_back(command + "|" + device + (arg.empty() ? "" : "|" + arg));
    if (it != fail.end()) return std::unexpected(it->second);
    return {};
  }
  std::vector<std::string> Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  std::condition_variable added;

  Result Add(const Devicer& d);  // records a hand-over
  // Waits until n devices were handed over (another task may hand them).
  size_t WaitAdds(size_t n) {
    std::unique_lock l(mu);
    added.wait_for(l, std::chrono::seconds(60), [&] { return adds.size() >= n; });
    return adds.size();
  }
};

// Records any device input by its type tag and fields.
inline std::string Describe(const Devicer& d) {
  if (auto* p = dynamic_cast<const PullInput*>(&d)) return "PULL|" + p->DeviceId + "|" + p->PullURL + "|" + p->Event;
  if (auto* p = dynamic_cast<const PushInput*>(&d)) return "rtmp|" + p->DeviceID + "||";
  if (auto* p = dynamic_cast<const OnvifDeviceInput*>(&d))
    return "onvif|" + p->DeviceID + "|" + p->DeviceIP + "|" + p->Event + "|" + p->Protocol;
  return "?";
}

inline Result Calls::Add(const Devicer& d) {
  std::lock_guard l(mu);
  adds.push_back(Describe(d));
  added.notify_all();
  if (!refuse.empty()) return std::unexpected(refuse);
  return {};
}

class FakeLiver : public virtual Liver {
 public:
  Calls calls;
  std::map<std::string, std::string> liveStreams;  // what GetLiveingStreams answers
  std::map<std::string, std::string> GetLiveingStreams() override {
    std::lock_guard l(calls.mu);
    return liveStreams;
  }
  bool Living(const std::string& d, const std::string& ch) override {
    std::lock_guard l(calls.mu);
    return calls.living.contains(d + "|" + ch);
  }
  asio::awaitable<std::pair<bool, Result>> Play(media::PlayInput in, bool) override {
    std::lock_guard l(calls.mu);
    calls.plays.push_back(in);
    if (!calls.refuse.empty()) co_return std::pair<bool, Result>{false, std::unexpected(calls.refuse)};
    co_return std::pair<bool, Result>{calls.startsNew, Result{}};
  }
  asio::awaitable<std::pair<int64_t, Result>> StopPlay(std::string d, std::string ch) override {
    std::lock_guard l(calls.mu);
    calls.stops.emplace_back(d, ch);
    co_return std::pair<int64_t, Result>{0, Result{}};
  }
  void UpdateStreamKeepalive(UpdateStreamKeepaliveInput) override {}
};

class FakeAdderLiver : public FakeLiver, public virtual Adder {
 public:
  asio::awaitable<Result> AddNewDevice(const Devicer& d) override { co_return calls.Add(d); }
};

// The pull and push bridges: they also forget a deleted device.
class FakeStreamBridge : public FakeAdderLiver, public virtual Delter {
 public:
  asio::awaitable<Result> DeleteDevice(std::string d) override {
    std::lock_guard l(calls.mu);
    calls.deletes.push_back(d);
    co_return Result{};
  }
};

// PTZ and preset commands recorded by Ask: "PTZControll|<device>|<channel> <command> <speed>",
// "PresetControl|<device>|<channel> <cmd> <preset> <name>".
template <class Self>
class FakePTZ : public virtual PTZer, public virtual Preseter {
 public:
  std::vector<PresetQueryOutput> presets;  // what PresetQuery answers
  asio::awaitable<Result> PTZControll(std::string d, std::string ch, std::string cmd, int speed) override {
    co_return ptzCalls().Ask("PTZControll", d, ch + " " + cmd + " " + std::to_string(speed));
  }
  asio::awaitable<Result> PTZStopControll(std::string d, std::string ch) override {
    co_return ptzCalls().Ask("PTZStopControll", d, ch);
  }
  asio::awaitable<Expected<std::string>> PresetControl(PresetControlInput in) override {
    if (auto r = ptzCalls().Ask("PresetControl", in.DeviceID,
                             in.ChannelID + " " + in.Cmd + " " + std::to_string(in.Preset) + " " + in.Name);
        !r)
      co_return std::unexpected(r.error());
    co_return std::string("ok");
  }
  asio::awaitable<Expected<std::vector<PresetQueryOutput>>> PresetQuery(std::string d, std::string ch) override {
    if (auto r = ptzCalls().Ask("PresetQuery", d, ch); !r) co_return std::unexpected(r.error());
    co_return presets;
  }

 private:
  Calls& ptzCalls() { return static_cast<Self*>(this)->calls; }
};

class FakeOnvif : public FakeLiver,
                  public virtual OnvifControler,
                  public virtual Delter,
                  public virtual DeviceControler,
                  public FakePTZ<FakeOnvif> {
 public:
  asio::awaitable<Result> AddNewDevice(const Devicer& d) override { co_return calls.Add(d); }
  std::vector<DeviceHost> hosts;  // what Discovery finds
  Expected<std::vector<DeviceHost>> Discovery() override {
    if (auto r = calls.Ask("Discovery", ""); !r) return std::unexpected(r.error());
    return hosts;
  }
  void RefreshDeviceList() override { (void)calls.Ask("RefreshDeviceList", ""); }
  // Each query answers "<query>:<device>".
  asio::awaitable<Expected<std::string>> GetCapabilities(std::string d) override { co_return Query("GetCapabilities", d); }
  asio::awaitable<Expected<std::string>> GetDeviceInformation(std::string d) override {
    co_return Query("GetDeviceInformation", d);
  }
  asio::awaitable<Expected<std::string>> GetNetworkInterfaces(std::string d) override {
    co_return Query("GetNetworkInterfaces", d);
  }
  Expected<std::string> Query(const std::string& q, const std::string& d) {
    if (auto r = calls.Ask(q, d); !r) return std::unexpected(r.error());
    return q + ":" + d;
  }
  asio::awaitable<Expected<std::string>> RefreshSnapshot(std::string, std::string) override { co_return std::string(); }
  asio::awaitable<Result> DeleteDevice(std::string d) override {
    std::lock_guard l(calls.mu);
    calls.deletes.push_back(d);
    co_return Result{};
  }
  asio::awaitable<Result> RefreshCatalog(std::string d) override { co_return calls.Ask("RefreshCatalog", d); }
};

class FakeGB : public FakeLiver,
               public virtual Controler,
               public virtual PlaybackSteerer,
               public virtual Subscriber,
               public virtual DeviceControler,
               public FakePTZ<FakeGB> {
 public:
  // When set, each subscription call waits until this many calls have started; one that
  // waits in vain (the calls ran one after another) fails with "not concurrent".
  int subscribeTogether = 0;
  asio::awaitable<Result> Together() {
    if (subscribeTogether == 0) co_return Result{};
    {
      std::lock_guard l(calls.mu);
      ++subscribeStarted_;
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard l(calls.mu);
        if (subscribeStarted_ >= subscribeTogether) co_return Result{};
      }
      t.expires_after(std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::unexpected(std::string("not concurrent"));
  }
  asio::awaitable<Result> SubscribeCatalog(std::string d, bool on) override {
    if (auto r = co_await Together(); !r) co_return r;
    co_return calls.Ask("SubscribeCatalog", d, on ? "on" : "off");
  }
  asio::awaitable<Result> SubscribePosition(std::string d, bool on) override {
    if (auto r = co_await Together(); !r) co_return r;
    co_return calls.Ask("SubscribePosition", d, on ? "on" : "off");
  }
  asio::awaitable<Result> SubscriteAlarm(std::string d, std::string ch, bool on) override {
    if (auto r = co_await Together(); !r) co_return r;
    co_return calls.Ask("SubscriteAlarm", d, ch + (on ? "on" : "off"));
  }
  asio::awaitable<Result> RefreshCatalog(std::string d) override { co_return calls.Ask("RefreshCatalog", d); }
  std::vector<gosip::Stream> streams;
  std::vector<gosip::Stream> GetAllStreams() override { return streams; }
  asio::awaitable<Result> DeleteDevice(std::string d) override {
    std::lock_guard l(calls.mu);
    calls.deletes.push_back(d);
    co_return Result{};
  }
  // Record operations: what RecordInfo and QueryRecordByMonth answer, and how a download
  // behaves (reports, then waits for its context when downloadWaits, else ends with "EOF").
  std::vector<gosip::Record> records;
  std::map<std::string, std::string> months;
  std::vector<media::LiveInput> downloads;
  int downloadReports = 2;
  bool downloadWaits = false;
  std::atomic<int> downloadsEnded{0};
  // Waits until n downloads have returned.
  bool WaitDownloadsEnded(int n) {
    for (int i = 0; i < 1000 && downloadsEnded.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return downloadsEnded.load() >= n;
  }
  asio::awaitable<Result> GBPlaybackDownload(conc::Context ctx, LiveInput in, DownloadProgress progress) override {
    {
      std::lock_guard l(calls.mu);
      downloads.push_back(in);
    }
    for (int i = 0; i < downloadReports; ++i) progress(10, i * 5, "", i + 1 == downloadReports ? "EOF" : "");
    if (downloadWaits) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      while (!ctx.Done()) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
      ++downloadsEnded;
      co_return Result{};
    }
    ++downloadsEnded;
    co_return std::unexpected(std::string("EOF"));
  }
  std::map<std::string, std::string> QueryRecordByMonth(const std::string& d, const std::string& ch,
                                                        const std::vector<std::string>& ms) override {
    std::string joined;
    for (const auto& m : ms) joined += (joined.empty() ? "" : ",") + m;
    (void)calls.Ask("QueryRecordByMonth", d, ch + " " + joined);
    std::lock_guard l(calls.mu);
    return months;
  }
  asio::awaitable<Expected<std::vector<gosip::Record>>> RecordInfo(std::string d, std::string ch, gosip::Time from,
                                                                   gosip::Time to) override {
    auto ms = [](gosip::Time t) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    if (auto r = calls.Ask("RecordInfo", d, ch + " " + ms(from) + " " + ms(to)); !r) co_return std::unexpected(r.error());
    std::lock_guard l(calls.mu);
    co_return records;
  }
  asio::awaitable<Result> RecordPlay(media::PlayInput in) override {
    auto r = calls.Ask("RecordPlay", in.DeviceID, in.ChannelID);
    std::lock_guard l(calls.mu);
    calls.plays.push_back(in);
    co_return r;
  }
  asio::awaitable<Result> RecordPlaySpeed(std::string d, std::string ch, std::string name, float scale) override {
    co_return calls.Ask("RecordPlaySpeed", d, ch + " " + name + " " + std::to_string(scale));
  }
  asio::awaitable<Result> RecordPlayPause(std::string d, std::string name) override {
    co_return calls.Ask("RecordPlayPause", d, name);
  }
  asio::awaitable<Result> RecordPlayResume(std::string d, std::string name) override {
    co_return calls.Ask("RecordPlayResume", d, name);
  }
  asio::awaitable<Result> RecordPlaySeek(std::string d, std::string name, int64_t seconds) override {
    co_return calls.Ask("RecordPlaySeek", d, name + " " + std::to_string(seconds));
  }
  asio::awaitable<Result> RecordPlayStop(std::string d, std::string name) override {
    std::lock_guard l(calls.mu);
    calls.recordStops.push_back(d + "|" + name);
    co_return Result{};
  }
  // Talk commands are recorded by Ask as well: "SipBroadcast|<device>|<channel>".
  std::string broadcastTransport = "TCP/RTP/AVP";  // what SipBroadcast answers
  asio::awaitable<std::pair<std::string, Result>> SipBroadcast(std::string d, std::string ch) override {
    auto r = calls.Ask("SipBroadcast", d, ch);
    co_return std::pair<std::string, Result>{r ? broadcastTransport : std::string(), r};
  }
  asio::awaitable<Result> Talk(std::string d, std::string ch, std::shared_ptr<gosip::AudioReader>) override {
    co_return calls.Ask("Talk", d, ch);
  }
 private:
  int subscribeStarted_ = 0;
};

}  // namespace media::testing

// ---- a core over the real store on one engine, with a fake bridge per protocol ----

#include <condition_variable>
#include <cstdlib>

#include "internal/core/media/store/devicedb/db.h"
#include "lib/pkg/logger/capture.h"
#include "lib/pkg/orm/engine.h"
#include "tests/support/orm_fixture.h"

namespace media::testing {

// Local time of the address expiry: a zone without daylight saving, so texts are fixed.
inline std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return orm::Time::Date(y, mo, d, h, mi, s, 0, orm::Zone::Local()).ToSys();
}

class CoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<devicedb::DB>(db());
    store_->AutoMigrate(true);
    auto v = std::make_shared<conf::VAZ>();
    v->ServerID = "vaz1";
    v->LanIP = "10.0.0.2";
    v->WanIP = "1.2.3.4";
    v->HTTPPort = 28080;
    v->HTTPSPort = 24433;
    v->Domain = "media.example.com";
    v->RTMPAddr = "1935";
    v->RTSPAddr = "554";
    vaz_.push_back(v);
    kv_ = data::NewMemoryKv();
    Start();
  }
  void TearDown() override {
    if (core_) core_->Close();
    OrmTest::TearDown();
  }
  // (Re)builds the core with the current options.
  void Start() {
    if (core_) core_->Close();
    CoreOptions o;
    o.store = store_;
    o.log = slog::Logger(capture_);
    lookupd_ = lookupd::NewCore(nullptr, slog::Logger(), kv_, vaz_);
    o.lookupdCore = lookupd_;
    o.servesWebRTC = servesWebRTC_;
    o.cache = std::make_shared<data::Cache>(kv_);
    o.vazSecret = "test-secret";
    o.lanIP = &lan_;
    o.wanIP = &wan_;
    o.sipPassword = [this] { return sipPassword_; };
    o.ip2info = [this](std::string_view a, sys::Info& i) {
      ++lookups_;
      return lookup_ ? lookup_(a, i) : sys::IP2Info(a, i);
    };
    if (now_) o.now = [this] { return *now_; };
    o.rmsCore = plans_;
    o.cascadeCore = cascades_;
    core_ = NewCore(std::move(o));
    core_->GB28181 = gb_;
    core_->ONVIF = onvif_;
    core_->PUSH = push_;
    core_->PULL = pull_;
  }
  // Applies everything queued so far (the queues' tasks end).
  void Drain() { core_->Close(); }

  Device PutDevice(std::string id, std::string protocol, bool online = true, std::string network = "LAN") {
    Device d;
    d.ID = std::move(id);
    d.Protocol = std::move(protocol);
    d.Status = online;
    d.Network = std::move(network);
    d.MediaTransport = "TCP";
    EXPECT_TRUE(store_->CreateDevice(d));
    return d;
  }
  Channel PutChannel(const Device& d, std::string bid, bool online = true, std::string transport = "TCP") {
    Channel c;
    c.BID = std::move(bid);
    c.DeviceID = d.ID;
    c.Protocol = d.Protocol;
    c.ID = d.ID + "_" + c.BID;
    c.Status = online;
    c.Transport = std::move(transport);
    EXPECT_TRUE(store_->SaveChannel(c));
    return c;
  }
  std::vector<DeviceLog> Logs(const std::string& deviceID) {
    std::vector<DeviceLog> out;
    web::PagerFilter p;
    p.Page = 1;
    p.Size = 1000;
    EXPECT_TRUE(orm::Find(db(), out, p, {orm::Where("device_id = ?", deviceID)}));
    return out;
  }
  std::optional<Device> Stored(const std::string& id) {
    Device d;
    if (!store_->GetDevice(d, id)) return std::nullopt;
    return d;
  }
  std::optional<Channel> StoredChannel(const std::string& id) {
    Channel c;
    if (!store_->GetChannel(c, id)) return std::nullopt;
    return c;
  }
  std::vector<std::string> CapturedLines() {
    std::lock_guard l(capture_->mu);
    return capture_->lines;
  }

  // Selection reads a copy of vaz_: a test that changes vaz_ after Start publishes it.
  void PublishVaz() { lookupd_.Publish(vaz_); }

  std::shared_ptr<devicedb::DB> store_;
  lookupd::LoadBalancer::List vaz_;
  lookupd::Core lookupd_;
  std::function<bool(const conf::VAZ&)> servesWebRTC_;  // empty: every server serves WebRTC
  std::shared_ptr<data::KvClient> kv_;
  std::string lan_ = "192.168.0.10", wan_ = "203.0.113.10";
  std::string sipPassword_ = "12345678";
  std::optional<std::chrono::system_clock::time_point> now_;
  std::atomic<int> lookups_{0};
  std::function<std::expected<void, std::string>(std::string_view, sys::Info&)> lookup_;  // default sys::IP2Info
  std::shared_ptr<PlanCounter> plans_;
  std::shared_ptr<CascadeCounter> cascades_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  std::shared_ptr<FakeGB> gb_ = std::make_shared<FakeGB>();
  std::shared_ptr<FakeOnvif> onvif_ = std::make_shared<FakeOnvif>();
  std::shared_ptr<FakeStreamBridge> push_ = std::make_shared<FakeStreamBridge>();
  std::shared_ptr<FakeStreamBridge> pull_ = std::make_shared<FakeStreamBridge>();
  std::shared_ptr<Core> core_;
};

}  // namespace media::testing
