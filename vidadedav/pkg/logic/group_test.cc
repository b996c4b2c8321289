// The stream group in memory: the in-process publisher as input, message-fed players that
// record what they get, a manual clock for the tick.
#include "vidadedav/pkg/logic/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "lib/pkg/conc/executor.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_au_joiner.h"
#include "vidadedav/pkg/logic/group_audio_floor.h"
#include "vidadedav/pkg/logic/null_group_observer.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer_testdata.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker_testing.h"
#include "vidadedav/pkg/sdp/logic_context.h"

namespace logic {
namespace {

using namespace std::chrono_literals;

// A message whose last payload byte is its tag, so a received list reads as a word.
base::RtmpMsg Msg(uint8_t type, std::vector<uint8_t> head, char tag, uint32_t ts = 0) {
  head.push_back(static_cast<uint8_t>(tag));
  base::RtmpMsg m;
  m.Header.MsgTypeId = type;
  m.Header.TimestampAbs = ts;
  m.Header.MsgLen = static_cast<uint32_t>(head.size());
  m.Payload = base::SharedBytes::Adopt(std::move(head));
  return m;
}
base::RtmpMsg Meta(char t) { return Msg(base::kRtmpTypeIdMetadata, {0x02}, t); }
base::RtmpMsg Vsh(char t, uint32_t ts = 0) { return Msg(base::kRtmpTypeIdVideo, {0x17, 0, 0, 0, 0}, t, ts); }
base::RtmpMsg Key(char t, uint32_t ts = 0) { return Msg(base::kRtmpTypeIdVideo, {0x17, 1, 0, 0, 0}, t, ts); }
base::RtmpMsg Inter(char t, uint32_t ts = 0) { return Msg(base::kRtmpTypeIdVideo, {0x27, 1, 0, 0, 0}, t, ts); }
base::RtmpMsg Ash(char t, uint32_t ts = 0) { return Msg(base::kRtmpTypeIdAudio, {0xAF, 0, 0x12, 0x10}, t, ts); }
base::RtmpMsg Aud(char t, uint32_t ts = 0) { return Msg(base::kRtmpTypeIdAudio, {0xAF, 1}, t, ts); }

class RecSub final : public IMsgSubSession {
 public:
  void Feed(const base::RtmpMsg& m) override {
    std::lock_guard lk(mu_);
    got_.push_back(m);
  }
  vornikerrors::Error Dispose() override {
    ++disposed;
    return {};
  }
  void SetLogAppAndStream(const std::string&, const std::string&) override {}
  std::string AppName() override { return "live"; }
  base::StatSession GetStat() override { return base::StatSession{.SessionId = "SRTSUB1"}; }
  std::pair<bool, bool> IsAlive() override {
    std::lock_guard lk(mu_);
    if (alive_.empty()) return {true, true};
    auto a = alive_.front();
    alive_.erase(alive_.begin());
    return a;
  }
  std::string RawQuery() override { return ""; }
  std::string StreamName() override { return "s"; }
  std::string UniqueKey() override { return "SRTSUB1"; }
  void UpdateStat(uint32_t) override {}
  std::string Url() override { return ""; }

  std::string Tags() {
    std::lock_guard lk(mu_);
    std::string s;
    for (auto& m : got_) s.push_back(static_cast<char>(m.Payload[m.Payload.size() - 1]));
    return s;
  }
  std::vector<base::RtmpMsg> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  void ScriptAlive(std::vector<std::pair<bool, bool>> a) {
    std::lock_guard lk(mu_);
    alive_ = std::move(a);
  }
  std::atomic<int> disposed{0};

 private:
  std::mutex mu_;
  std::vector<base::RtmpMsg> got_;
  std::vector<std::pair<bool, bool>> alive_;
};

// An SRT-style publisher whose read activity the test decides.
class FakePub final : public ISrtPubSession {
 public:
  vornikerrors::Error Dispose() override {
    ++disposed;
    return {};
  }
  std::pair<bool, bool> IsAlive() override { return {readAlive.load(), true}; }
  std::string UniqueKey() override { return "SRTPUB7"; }
  void SetLogAppAndStream(const std::string&, const std::string&) override {}
  void SetObserver(IAvPacketObserver*) override {}
  std::string AppName() override { return "live"; }
  base::StatSession GetStat() override { return {}; }
  std::string RawQuery() override { return ""; }
  std::string StreamName() override { return "s"; }
  void UpdateStat(uint32_t) override {}
  std::string Url() override { return ""; }
  std::atomic<bool> readAlive{true};
  std::atomic<int> disposed{0};
};

// A WHIP publisher: the test feeds what its tracks deliver through the observer it is given.
class FakeRtcPub final : public IRtcPubSession {
 public:
  vornikerrors::Error Dispose() override { return {}; }
  std::pair<bool, bool> IsAlive() override { return {true, true}; }
  std::string UniqueKey() override { return "RTCPUB1"; }
  void SetLogAppAndStream(const std::string&, const std::string&) override {}
  void SetObserver(IAvPacketObserver* o) override { observer = o; }
  std::string AppName() override { return "live"; }
  base::StatSession GetStat() override { return {}; }
  std::string RawQuery() override { return ""; }
  std::string StreamName() override { return "cam1"; }
  void UpdateStat(uint32_t) override {}
  std::string Url() override { return ""; }
  IAvPacketObserver* observer = nullptr;
};

class FakeRtspPub final : public IRtspPubSession {
 public:
  vornikerrors::Error Dispose() override { return {}; }
  std::pair<bool, bool> IsAlive() override { return {true, true}; }
  std::string UniqueKey() override { return "RTSPPUB1"; }
  void SetLogAppAndStream(const std::string&, const std::string&) override {}
  void SetObserver(IRtspInObserver* o) override { observer = o; }
  std::string AppName() override { return "live"; }
  base::StatSession GetStat() override { return {}; }
  std::string RawQuery() override { return ""; }
  std::string StreamName() override { return "cam1"; }
  void UpdateStat(uint32_t) override {}
  std::string Url() override { return ""; }
  IRtspInObserver* observer = nullptr;
};

class RecObserver final : public NullGroupObserver {
 public:
  void AddClearGroup(std::shared_ptr<Group>) override {
    std::lock_guard lk(mu_);
    ++cleared_;
    cv_.notify_all();
  }
  void UpdateStatGroup(base::StatGroup stat) override {
    std::lock_guard lk(mu_);
    reports_.push_back(std::move(stat));
    cv_.notify_all();
  }

  // Moves the clock a second at a time until pred holds (the tick thread may not have armed
  // its timer yet when a step is made, so one step is not one tick).
  template <class P>
  bool StepUntil(mock::Clock& clock, P pred) {
    for (int i = 0; i < 200; ++i) {
      {
        std::unique_lock lk(mu_);
        if (pred()) return true;
      }
      clock.Add(1s);
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, 20ms, pred)) return true;
    }
    return false;
  }
  std::vector<base::StatGroup> reports_;
  int cleared_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// The tick thread may still read its clock a moment after the group is disposed, so test
// clocks live for the process.
mock::Clock* NewTestClock() {
  static std::mutex mu;
  static auto* keep = new std::vector<std::unique_ptr<mock::Clock>>();  // never destroyed
  std::lock_guard lk(mu);
  keep->push_back(mock::NewFakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
  return keep->back().get();
}

template <class P>
bool Eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

struct Fixture {
  explicit Fixture(std::function<void(Config&)> mod = {}) {
    conf = std::make_shared<Config>();
    conf->GopCacheConfig.GopNum = 2;
    if (mod) mod(*conf);
    clock = NewTestClock();
    GroupOption opt;
    opt.Clock = clock;
    group = NewGroup("live", "cam1", conf, opt, &observer);
    auto [c, err] = group->AddCustomizePubSession("cam1");
    EXPECT_FALSE(err);
    pub = c;
  }
  ~Fixture() { group->Dispose(); }
  void Feed(std::initializer_list<base::RtmpMsg> ms) {
    for (auto& m : ms) EXPECT_FALSE(pub->FeedRtmpMsg(m));
  }
  std::shared_ptr<Config> conf;
  mock::Clock* clock;
  RecObserver observer;
  std::shared_ptr<Group> group;
  std::shared_ptr<ICustomizePubSessionContext> pub;
};

// A player joins after some media; what it receives from the next message on.
TEST(GroupFanOut, LateJoinerCatchUp) {
  struct Case {
    const char* name;
    int64_t gopNum;
    std::vector<base::RtmpMsg> before, after;
    std::string want;
  };
  std::vector<Case> cases = {
      {"two cached GOPs, oldest first, then the current message",
       2,
       {Meta('m'), Vsh('v'), Ash('s'), Key('K'), Aud('a'), Inter('p'), Key('L'), Aud('b'), Inter('q')},
       {Aud('c')},
       "vsKapLbqc"},
      {"the oldest GOP leaves the ring",
       1,
       {Vsh('v'), Ash('s'), Key('K'), Inter('p'), Key('L'), Inter('q')},
       {Inter('r')},
       "vsLqr"},
      {"no GOP cached: headers, then nothing until the next key frame",
       0,
       {Vsh('v'), Ash('s'), Key('K'), Inter('p')},
       {Aud('a'), Inter('q'), Key('L'), Inter('r')},
       "vsLr"},
      {"audio only: no key frame to wait for", 2, {Ash('s'), Aud('a')}, {Aud('b'), Aud('c')}, "sbc"},
      {"joined before any media: the headers, then from the first key frame",
       2,
       {},
       {Vsh('v'), Ash('s'), Aud('a'), Inter('p'), Key('K'), Inter('q')},
       "vsKq"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([&](Config& conf) { conf.GopCacheConfig.GopNum = c.gopNum; });
    for (auto& m : c.before) f.pub->FeedRtmpMsg(m);
    auto sub = std::make_shared<RecSub>();
    f.group->AddSrtSubSession(sub);
    for (auto& m : c.after) f.pub->FeedRtmpMsg(m);
    EXPECT_EQ(sub->Tags(), c.want);
    f.group->DelSrtSubSession(sub);
  }
}

// What RTMP and FLV players get of a stream whose sound comes late: never sound older than the
// key frame they started at or than the sound they have; a big step back (the input started
// again) passes.
TEST(GroupFanOut, PlayersSoundNeverGoesBack) {
  struct Case {
    const char* name;
    std::vector<base::RtmpMsg> msgs;
    std::string want;
  } cases[] = {
      {"late sound of the pictures before the key frame", {Key('K', 1000), Aud('a', 840), Aud('b', 980), Aud('c', 1010)},
       "Kc"},
      {"cached sound, then older sound", {Key('K', 1000), Aud('a', 1020), Inter('p', 1040), Aud('b', 1000), Aud('c', 1043)},
       "Kapc"},
      {"a player that has sound takes the rest of it", {Aud('a', 900), Aud('b', 920), Key('K', 1000), Aud('c', 990)},
       "abKc"},
      {"the input starting again", {Key('K', 60000), Aud('a', 60010), Key('L', 40), Aud('b', 20)}, "KaLb"},
      {"headers pass", {Key('K', 1000), Ash('s', 0), Aud('a', 1001)}, "Ksa"},
  };
  for (const auto& c : cases) {
    detail::AudioFloor floor;
    std::string got;
    for (const auto& m : c.msgs)
      if (floor.Pass(m)) got.push_back(static_cast<char>(m.Payload[m.Payload.size() - 1]));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(GroupFanOut, EmptyPayloadReachesNobodyAndTakesNoId) {
  Fixture f;
  auto sub = std::make_shared<RecSub>();
  f.group->AddSrtSubSession(sub);
  base::RtmpMsg empty;
  empty.Header.MsgTypeId = base::kRtmpTypeIdVideo;
  f.Feed({Vsh('v'), Key('K'), empty, Inter('p')});
  auto got = sub->Got();
  ASSERT_EQ(sub->Tags(), "vKp");  // a player waiting for its key frame still takes the header
  EXPECT_EQ(got[1].Id, 0u);
  EXPECT_EQ(got[2].Id, 1u);
}

TEST(GroupFanOut, SecondInputRefusedAndNumberingGoesOn) {
  Fixture f;
  auto [second, err] = f.group->AddCustomizePubSession("cam1");
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(err.Is(ErrDupInStream));
  EXPECT_EQ(err.Text(), "vaz.logic: in stream already exist at group");

  auto sub = std::make_shared<RecSub>();
  f.group->AddSrtSubSession(sub);
  f.Feed({Vsh('v'), Key('K'), Inter('p')});
  f.group->DelCustomizePubSession(f.pub);
  EXPECT_FALSE(f.group->HasInSession());
  // The old context is no longer the input: what it feeds reaches nobody.
  f.pub->FeedRtmpMsg(Inter('x'));

  auto [next, err2] = f.group->AddCustomizePubSession("cam1");
  ASSERT_FALSE(err2);
  next->FeedRtmpMsg(Vsh('w'));
  next->FeedRtmpMsg(Key('L'));
  auto got = sub->Got();
  ASSERT_EQ(sub->Tags(), "vKpwL");
  EXPECT_EQ(got[4].Id, 2u);  // video numbering continues across inputs
}

TEST(GroupFanOut, AdjustPtsKeepsTimelinesContinuous) {
  Fixture f([](Config& c) { c.AdjustPts = true; });
  auto sub = std::make_shared<RecSub>();
  f.group->AddSrtSubSession(sub);
  f.Feed({Vsh('v', 5000), Ash('s', 5000), Key('K', 5000), Aud('a', 5020), Inter('p', 5040), Inter('q', 2040),
          Inter('r', 3039)});
  std::vector<uint32_t> video, audio;
  for (auto& m : sub->Got()) (m.IsVideo() ? video : audio).push_back(m.Header.TimestampAbs);
  // A backward jump of 3000 ms becomes a 40 ms step; a 999 ms step is kept (the first of
  // each list is its sequence header).
  EXPECT_EQ(video, (std::vector<uint32_t>{0, 0, 40, 80, 1079}));
  EXPECT_EQ(audio, (std::vector<uint32_t>{0, 20}));
}

TEST(GroupFanOut, FeedsAfterDisposeAreRefused) {
  auto ctx = NewCustomizePubSessionContext("x");
  ctx->Dispose();
  uint8_t asc[2] = {0x12, 0x10};
  EXPECT_TRUE(ctx->FeedAudioSpecificConfig(asc).Is(ErrDisposedInStream));
  EXPECT_TRUE(ctx->FeedAvPacket(base::AvPacket{}).Is(ErrDisposedInStream));
  EXPECT_TRUE(ctx->FeedRtmpMsg(Key('K')).Is(ErrDisposedInStream));
}

TEST(GroupTick, InputTimesOutAfterItsLimit) {
  Fixture f([](Config& c) { c.SrtConfig.PubTimeoutSec = 10; });
  f.group->DelCustomizePubSession(f.pub);
  auto pub = std::make_shared<FakePub>();
  ASSERT_FALSE(f.group->AddSrtPubSession(pub));
  for (uint32_t t = 90; t <= 100; ++t) f.group->Tick(t);
  pub->readAlive = false;
  for (uint32_t t = 101; t <= 110; ++t) f.group->Tick(t);
  EXPECT_EQ(pub->disposed.load(), 0);
  EXPECT_TRUE(f.group->HasInSession());
  f.group->Tick(111);
  EXPECT_EQ(pub->disposed.load(), 1);
  EXPECT_FALSE(f.group->HasInSession());
}

TEST(GroupTick, SilentPlayerSweptAtSecondSweep) {
  Fixture f;
  auto sub = std::make_shared<RecSub>();
  sub->ScriptAlive({{true, true}, {true, false}});
  f.group->AddSrtSubSession(sub);
  f.group->Tick(10);
  std::this_thread::sleep_for(50ms);  // the sweep runs on a task of its own
  EXPECT_EQ(sub->disposed.load(), 0);
  f.group->Tick(20);
  EXPECT_TRUE(Eventually([&] { return sub->disposed.load() == 1; }));
}

TEST(GroupTick, ReportsIdleChangesAndRemovesInactiveGroup) {
  Fixture f;
  auto& obs = f.observer;
  ASSERT_TRUE(obs.StepUntil(*f.clock, [&] { return !obs.reports_.empty(); }));
  EXPECT_GT(obs.reports_[0].IdleStartAt, 0);
  EXPECT_EQ(obs.reports_[0].StreamName, "cam1");

  auto sub = std::make_shared<RecSub>();
  f.group->AddSrtSubSession(sub);
  ASSERT_TRUE(obs.StepUntil(*f.clock, [&] { return obs.reports_.back().IdleStartAt == 0; }));
  EXPECT_EQ(obs.reports_.back().StatSubs.size(), 1u);

  f.group->DelSrtSubSession(sub);
  f.group->DelCustomizePubSession(f.pub);
  ASSERT_TRUE(obs.StepUntil(*f.clock, [&] { return obs.cleared_ == 1; }));
  std::thread waiter([&] { f.group->RunLoop(); });
  waiter.join();  // returns once the group disposed itself
}

// An RTP relay to a superior platform watches the stream: it is not idle while the relay runs,
// and is again once the relay ended.
TEST(GroupTick, AnRtpRelayKeepsTheStreamFromIdling) {
  struct NullRelay final : IRtpRelayConn {
    std::string Network() const override { return "udp"; }
    std::string RemoteAddr() const override { return "127.0.0.1:9"; }
    void WritePacket(std::span<const uint8_t>, std::span<const uint8_t>) override {}
    void Close() override {}
  };
  Fixture f;
  auto& obs = f.observer;
  ASSERT_TRUE(obs.StepUntil(*f.clock, [&] { return !obs.reports_.empty(); }));
  EXPECT_GT(obs.reports_.back().IdleStartAt, 0);
  ASSERT_FALSE(f.group->AddRTPHook("relay-1", std::make_shared<NullRelay>()));
  ASSERT_TRUE(obs.StepUntil(*f.clock, [&] { return obs.reports_.back().IdleStartAt == 0; }));
  f.group->DelRTPHook("relay-1");
  ASSERT_TRUE(obs.StepUntil(*f.clock, [&] { return obs.reports_.back().IdleStartAt > 0; }));
}

// Counts the first report of each group (every group reports at its first tick).
class FirstReports final : public NullGroupObserver {
 public:
  void UpdateStatGroup(base::StatGroup) override { ++reports; }
  void AddClearGroup(std::shared_ptr<Group>) override { ++cleared; }
  std::atomic<int> reports{0}, cleared{0};
};

// Hundreds of groups on the real clock, each with an input and a player, the player sweep and
// the statistics refresh every second: ticks and their tasks run on the shared executors, so
// the thread count stays where it was; and once the groups are empty they all leave.
TEST(GroupLifecycle, ManyGroupsTickWithoutThreadsOfTheirOwn) {
  auto conf = std::make_shared<Config>();
  conf->CheckSessionDisposeInterval = 1;
  conf->UpdateSessionStateInterval = 1;
  FirstReports obs;
  auto warm = NewGroup("live", "warm", conf, {}, &obs);
  auto [wp, werr] = warm->AddCustomizePubSession("warm");
  ASSERT_TRUE(Eventually([&] { return obs.reports.load() >= 1; }));
  const size_t before = conc::ProcessThreadCount();

  constexpr int kGroups = 300;
  std::vector<std::shared_ptr<Group>> groups;
  std::vector<std::shared_ptr<ICustomizePubSessionContext>> pubs;
  std::vector<std::shared_ptr<RecSub>> subs;
  for (int i = 0; i < kGroups; ++i) {
    auto g = NewGroup("live", "s" + std::to_string(i), conf, {}, &obs);
    auto [c, err] = g->AddCustomizePubSession(g->StreamName());
    ASSERT_FALSE(err);
    subs.push_back(std::make_shared<RecSub>());
    g->AddSrtSubSession(subs.back());
    pubs.push_back(c);
    groups.push_back(std::move(g));
  }
  ASSERT_TRUE(Eventually([&] { return obs.reports.load() >= kGroups + 1; })) << obs.reports.load();
  std::this_thread::sleep_for(1500ms);  // more ticks, sweeps and refreshes
  EXPECT_LE(conc::ProcessThreadCount(), before + 2);

  for (int i = 0; i < kGroups; ++i) {
    groups[i]->DelSrtSubSession(subs[i]);
    groups[i]->DelCustomizePubSession(pubs[i]);
  }
  EXPECT_TRUE(Eventually([&] { return obs.cleared.load() == kGroups; })) << obs.cleared.load();
  EXPECT_LE(conc::ProcessThreadCount(), before + 2);
  warm->Dispose();
}

class CountingHook final : public ICustomizeHookSessionContext {
 public:
  void OnMsg(const base::RtmpMsg&) override { ++msgs; }
  void OnStop() override { ++stops; }
  std::atomic<int> msgs{0}, stops{0};
};

TEST(GroupLifecycle, DisposeTearsDownOnce) {
  auto hook = std::make_shared<CountingHook>();
  auto conf = std::make_shared<Config>();
  GroupOption opt;
  opt.Clock = NewTestClock();
  opt.onHookSession = [&](const std::string&, const std::string&) { return hook; };
  RecObserver obs;
  auto g = NewGroup("live", "once", conf, opt, &obs);
  auto [ctx, err] = g->AddCustomizePubSession("once");
  ASSERT_FALSE(err);
  ctx->FeedRtmpMsg(Key('K'));
  EXPECT_EQ(hook->msgs.load(), 1);
  auto sub = std::make_shared<RecSub>();
  g->AddSrtSubSession(sub);
  g->Dispose();
  g->Dispose();
  g->RunLoop();
  EXPECT_EQ(hook->stops.load(), 1);
  EXPECT_EQ(sub->disposed.load(), 1);
  EXPECT_FALSE(g->HasInSession());
}

TEST(GroupKeys, GroupAndContextKeysCount) {
  auto a = NewCustomizePubSessionContext("a");
  auto b = NewCustomizePubSessionContext("b");
  auto num = [](const std::string& k) { return std::stoll(k.substr(std::string("CUSTOMIZEPUB").size())); };
  EXPECT_EQ(a->UniqueKey().rfind("CUSTOMIZEPUB", 0), 0u);
  EXPECT_EQ(num(b->UniqueKey()), num(a->UniqueKey()) + 1);
}

// --- slices to pictures ---

base::AvPacket Nal(base::AvPacketPt pt, std::vector<uint8_t> nal, int64_t ts, bool annexbPrefix = false) {
  std::vector<uint8_t> b;
  uint32_t n = static_cast<uint32_t>(nal.size());
  if (annexbPrefix) {
    b = {0, 0, 0, 1};
  } else {
    b = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  }
  b.insert(b.end(), nal.begin(), nal.end());
  base::AvPacket p;
  p.PayloadType = pt;
  p.Timestamp = ts;
  p.Pts = ts;
  p.Payload = base::SharedBytes::Adopt(std::move(b));
  return p;
}

TEST(AccessUnitJoiner, JoinsSlicesInTheNextStagesFraming) {
  // H.264 IDR slices: byte 1 top bit set = first_mb_in_slice 0 (a new picture).
  std::vector<uint8_t> s1 = {0x65, 0x88, 1}, s2 = {0x65, 0x40, 2}, s3 = {0x65, 0x40, 3}, n1 = {0x41, 0x88, 4};
  std::vector<uint8_t> sps = {0x67, 0x42, 0, 0x1e};
  struct Case {
    const char* name;
    bool annexb;
    std::vector<base::AvPacket> in;
    std::vector<std::vector<uint8_t>> want;  // payloads out, in order
    std::vector<int64_t> wantTs;
  };
  auto avcc = [](std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> b;
    for (auto& n : nals) {
      uint32_t l = static_cast<uint32_t>(n.size());
      b.insert(b.end(), {uint8_t(l >> 24), uint8_t(l >> 16), uint8_t(l >> 8), uint8_t(l)});
      b.insert(b.end(), n.begin(), n.end());
    }
    return b;
  };
  auto annexb = [](std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> b;
    for (auto& n : nals) {
      b.insert(b.end(), {0, 0, 0, 1});
      b.insert(b.end(), n.begin(), n.end());
    }
    return b;
  };
  auto raw = [](std::vector<uint8_t> b, int64_t ts) {
    base::AvPacket p = Nal(96, {}, ts);
    p.Payload = base::SharedBytes::Adopt(std::move(b));
    return p;
  };
  // Slices of one IDR picture, the first 300 bytes long.
  std::vector<uint8_t> s300(300, 0x5a), s4 = {0x65, 0x40, 4};
  s300[0] = 0x65;
  s300[1] = 0x88;
  std::vector<Case> cases = {
      {"three slices, then the next picture",
       false,
       {Nal(96, s1, 40), Nal(96, s2, 40), Nal(96, s3, 40), Nal(96, n1, 80)},
       {avcc({s1, s2, s3})},
       {40}},
      {"start-code framing for an Annex-B stage",
       true,
       {Nal(96, s1, 40, true), Nal(96, s2, 40, true), Nal(96, n1, 80, true)},
       {annexb({s1, s2})},
       {40}},
      {"a parameter set flushes the picture and passes alone",
       false,
       {Nal(96, s1, 40), Nal(96, s2, 40), Nal(96, sps, 80)},
       {avcc({s1, s2}), avcc({sps})},
       {40, 80}},
      // The RTP unpacker's whole picture: its first length 00 00 01 2c is no start code.
      {"a whole picture of four slices, the first of 300 bytes",
       false,
       {raw(avcc({s300, s2, s3, s4}), 40), Nal(96, n1, 80)},
       {avcc({s300, s2, s3, s4})},
       {40}},
      {"three-byte start codes",
       true,
       {raw({0, 0, 1, 0x65, 0x88, 1}, 40), raw({0, 0, 1, 0x65, 0x40, 2}, 40), Nal(96, n1, 80, true)},
       {annexb({s1, s2})},
       {40}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessUnitJoiner j;
    std::vector<base::AvPacket> out;
    for (auto& p : c.in) j.Feed(p, c.annexb, [&](const base::AvPacket& au) { out.push_back(au); });
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].Payload.ToVector(), c.want[i]);
      EXPECT_EQ(out[i].Timestamp, c.wantTs[i]);
    }
  }
}

// Pictures of one NAL unit each with B-frames (decoding order I P B, as an fMP4 source or an
// in-process publisher hands them): each leaves with its own presentation time.
TEST(AccessUnitJoiner, SingleSlicePicturesKeepTheirOwnPresentationTimes) {
  struct In {
    std::vector<uint8_t> nal;
    int64_t dts, pts;
  };
  std::vector<In> in = {{{0x65, 0x88, 1}, 0, 80}, {{0x41, 0x88, 2}, 40, 200}, {{0x01, 0x88, 3}, 80, 120},
                        {{0x67, 0x42, 0, 0x1e}, 120, 120}, {{0x65, 0x88, 4}, 120, 160}, {{0x41, 0x88, 5}, 160, 320}};
  AccessUnitJoiner j;
  std::vector<base::AvPacket> out;
  for (auto& p : in) {
    base::AvPacket pkt = Nal(96, p.nal, p.dts);
    pkt.Pts = p.pts;
    j.Feed(pkt, false, [&](const base::AvPacket& au) { out.push_back(au); });
  }
  // The last picture waits for the next one; the SPS passes alone.
  std::vector<std::pair<int64_t, int64_t>> want = {{0, 80}, {40, 200}, {80, 120}, {120, 120}, {120, 160}};
  ASSERT_EQ(out.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].Timestamp, want[i].first);
    EXPECT_EQ(out[i].Pts, want[i].second);
  }
}

TEST(AccessUnitJoiner, HevcParameterSetKeepsPayloadTypeAndWholePicturesPass) {
  AccessUnitJoiner j;
  std::vector<base::AvPacket> out;
  auto sink = [&](const base::AvPacket& au) { out.push_back(au); };
  // HEVC IDR_W_RADL (19) slice with first_slice_segment_in_pic_flag, then a VPS (32).
  j.Feed(Nal(98, {0x26, 0x01, 0x80, 9}, 40), false, sink);
  j.Feed(Nal(98, {0x40, 0x01, 0x0c, 1}, 80), false, sink);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].PayloadType, 98);
  // A packet that already holds a whole picture (two NAL units) goes on unchanged.
  std::vector<uint8_t> two = {0, 0, 0, 3, 0x65, 0x88, 1, 0, 0, 0, 3, 0x65, 0x40, 2};
  base::AvPacket whole;
  whole.PayloadType = 96;
  whole.Payload = base::SharedBytes::Copy(std::span<const uint8_t>(two));
  j.Feed(whole, false, sink);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].Payload.ToVector(), two);
}

// A WebRTC publisher's pictures come in decode order with presentation times only (RTP), its
// audio on the same clock: players need rising decode times, and the tracks kept where they are.
TEST(GroupWebrtcInput, DecodeTimesFromPresentationOrderAndTracksOnOneClock) {
  // The fixture's pictures in Annex-B, split at its delimiters (the first holds SPS and PPS).
  std::vector<std::vector<uint8_t>> pictures;
  size_t i = 0;
  const auto& es = remux::testdata::kBframesAnnexb;
  auto delimiterAt = [&](size_t k) { return k + 4 < es.size() && es[k] == 0 && es[k + 1] == 0 && es[k + 2] == 0 &&
                                            es[k + 3] == 1 && (es[k + 4] & 0x1F) == 9; };
  for (; i < es.size(); ++i) {
    if (delimiterAt(i)) pictures.emplace_back();
    if (!pictures.empty()) pictures.back().push_back(es[i]);
  }
  ASSERT_EQ(pictures.size(), remux::testdata::kBframesOrder.size());

  struct Case {
    const char* name;
    int64_t videoStart;  // presentation time of the first picture; audio starts at 0
  };
  for (const Case& c : std::vector<Case>{{"video with the audio", 0}, {"video a second after the audio", 1000}}) {
    SCOPED_TRACE(c.name);
    auto conf = std::make_shared<Config>();
    RecObserver observer;
    GroupOption opt;
    opt.Clock = NewTestClock();
    auto group = NewGroup("live", "cam1", conf, opt, &observer);
    auto pub = std::make_shared<FakeRtcPub>();
    ASSERT_FALSE(group->AddWebrtcPubSession(pub));
    ASSERT_NE(pub->observer, nullptr);
    auto sub = std::make_shared<RecSub>();
    group->AddSrtSubSession(sub);
    auto feed = [&](base::AvPacketPt pt, int64_t pts, std::vector<uint8_t> payload) {
      base::AvPacket p;
      p.PayloadType = pt;
      p.Timestamp = p.Pts = pts;
      p.Payload = base::SharedBytes::Adopt(std::move(payload));
      pub->observer->OnAvPacket(p);
    };
    int64_t audioMs = 0;
    auto opusUpTo = [&](int64_t t) {
      for (; audioMs <= t; audioMs += 20) feed(base::AvPacketPtOpus, audioMs, {0xFC, 0x01});
    };
    for (size_t k = 0; k < pictures.size(); ++k) {
      const int64_t pts = c.videoStart + remux::testdata::kBframesOrder[k] * 40;
      opusUpTo(c.videoStart + static_cast<int64_t>(k) * 40);
      feed(base::AvPacketPtAvc, pts, pictures[k]);
    }
    opusUpTo(c.videoStart + 600);

    std::vector<int64_t> dts, pts, audio;
    for (auto& m : sub->Got()) {
      auto p = m.Payload.span();
      if (m.IsVideo() && p.size() > 5 && p[1] == 1) {
        dts.push_back(m.Header.TimestampAbs);
        pts.push_back(m.Header.TimestampAbs + ((int64_t{p[2]} << 16) | (int64_t{p[3]} << 8) | p[4]));
      } else if (!m.IsVideo() && m.Header.MsgTypeId == base::kRtmpTypeIdAudio) {
        audio.push_back(m.Header.TimestampAbs);
      }
    }
    ASSERT_EQ(dts.size(), pictures.size());
    for (size_t k = 1; k < dts.size(); ++k) EXPECT_GT(dts[k], dts[k - 1]) << k;
    for (size_t k = 0; k < dts.size(); ++k) {
      EXPECT_LE(dts[k], pts[k]) << k;
      EXPECT_EQ(pts[k] - pts[0], remux::testdata::kBframesOrder[k] * 40) << k;
    }
    ASSERT_FALSE(audio.empty());
    // The player starts at the key frame; the sound of that moment plays with it.
    EXPECT_EQ(pts[0] - audio.front(), c.videoStart) << "the tracks' distance is kept";
    group->DelSrtSubSession(sub);
    group->Dispose();
  }
}

// An RTSP camera that cuts every picture into four slices (x264 with slices, as cameras
// often do), sent as single units, FU-A and a STAP-A of the last two, with B-frames: players
// get one message per picture holding all four slices, with rising decode times.
TEST(GroupRtspInput, SlicedPicturesGiveOneMessageEachWithRisingDecodeTimes) {
  std::vector<uint8_t> sps, pps;
  std::vector<std::vector<std::vector<uint8_t>>> pictures;  // NAL units of each, in decode order
  (void)avc::IterateNaluAnnexb(remux::testdata::kBframesAnnexb, [&](std::span<const uint8_t> n) {
    const int t = n[0] & 0x1F;
    if (t == 9) {
      pictures.emplace_back();
      return;
    }
    if (t == 7) sps.assign(n.begin(), n.end());
    if (t == 8) pps.assign(n.begin(), n.end());
    pictures.back().emplace_back(n.begin(), n.end());
    if (t != 1 && t != 5) return;
    for (int k = 1; k < 4; ++k) {
      std::vector<uint8_t> slice(k == 1 ? 90 : 20, static_cast<uint8_t>(k));
      slice[0] = n[0];
      slice[1] = 0x20;  // first_mb_in_slice is not 0: the same picture
      pictures.back().push_back(std::move(slice));
    }
  });
  ASSERT_EQ(pictures.size(), remux::testdata::kBframesOrder.size());

  auto conf = std::make_shared<Config>();
  RecObserver observer;
  GroupOption opt;
  opt.Clock = NewTestClock();
  auto group = NewGroup("live", "cam1", conf, opt, &observer);
  auto pub = std::make_shared<FakeRtspPub>();
  ASSERT_FALSE(group->AddRtspPubSession(pub));
  ASSERT_NE(pub->observer, nullptr);
  auto sub = std::make_shared<RecSub>();
  group->AddSrtSubSession(sub);
  sdp::LogicContext ctx;
  ctx.Sps = sps;
  ctx.Pps = pps;
  pub->observer->OnSdp(ctx);
  auto unpacker = rtprtcp::DefaultRtpUnpackerFactory(base::AvPacketPtAvc, 90000, 1024,
                                                     [&](base::AvPacket p) { pub->observer->OnAvPacket(p); });
  ASSERT_TRUE(unpacker);
  uint16_t seq = 65000;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const auto ts = static_cast<uint32_t>(0x7FFF0000u + remux::testdata::kBframesOrder[i] * 3600);
    for (auto& p : rtprtcp::PicturePackets(seq, ts, pictures[i], pictures[i].size() - 2)) (*unpacker)->Feed(p);
  }

  std::vector<int64_t> dts, pts;
  for (auto& m : sub->Got()) {
    auto p = m.Payload.span();
    if (!m.IsVideo() || p.size() <= 5 || p[1] != 1) continue;
    dts.push_back(m.Header.TimestampAbs);
    pts.push_back(m.Header.TimestampAbs + ((int64_t{p[2]} << 16) | (int64_t{p[3]} << 8) | p[4]));
    int slices = 0;
    for (size_t at = 5; at + 4 < p.size(); at += 4 + ((size_t{p[at]} << 24) | (size_t{p[at + 1]} << 16) |
                                                      (size_t{p[at + 2]} << 8) | p[at + 3])) {
      const int t = p[at + 4] & 0x1F;
      slices += t == 1 || t == 5;
    }
    EXPECT_EQ(slices, 4) << dts.size();
  }
  // The last picture waits for a later one.
  ASSERT_EQ(dts.size(), pictures.size() - 1);
  for (size_t k = 1; k < dts.size(); ++k) EXPECT_GT(dts[k], dts[k - 1]) << k;
  for (size_t k = 0; k < dts.size(); ++k) {
    EXPECT_LE(dts[k], pts[k]) << k;
    EXPECT_EQ(pts[k] - pts[0], remux::testdata::kBframesOrder[k] * 40) << k;
  }
  group->DelSrtSubSession(sub);
  group->Dispose();
}

}  // namespace
}  // namespace logic
