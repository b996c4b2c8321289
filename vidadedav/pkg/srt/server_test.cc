// The SRT server against libsrt callers on loopback: admission by stream id and passphrase,
// and many players joining, being kicked and leaving at once while the stream is fed.
#include "vidadedav/pkg/srt/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace srt {
namespace {

using namespace std::chrono_literals;

// One worker thread standing in for an event loop.
class Serial {
 public:
  Serial() : th_([this] { run(); }) {}
  ~Serial() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  Post poster() {
    return [this](std::function<void()> f) {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(f));
      cv_.notify_all();
    };
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      auto f = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      f();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread th_;
};

struct Observer final : IServerObserver {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<PubSession>> pubs;
  std::vector<std::shared_ptr<SubSession>> subs;
  int delPub = 0, delSub = 0;

  void OnDelSrtPubSession(const std::shared_ptr<PubSession>&) override {
    std::lock_guard lk(mu);
    ++delPub;
    cv.notify_all();
  }
  void OnDelSrtSubSession(const std::shared_ptr<SubSession>& s) override {
    std::lock_guard lk(mu);
    ++delSub;
    std::erase(subs, s);
    cv.notify_all();
  }
  Error OnNewSrtPubSession(const std::shared_ptr<PubSession>& s) override {
    std::lock_guard lk(mu);
    pubs.push_back(s);
    cv.notify_all();
    return {};
  }
  void OnNewSrtSubSession(const std::shared_ptr<SubSession>& s) override {
    std::lock_guard lk(mu);
    subs.push_back(s);
    cv.notify_all();
  }
  template <class P>
  bool waitFor(P p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, p);
  }
};

struct Fixture {
  Observer obs;
  Serial exec;  // drained before the observer goes
  std::unique_ptr<Server> srv;
  Fixture(bool require, std::string pass) {
    ServerOption so;
    so.RequireEncrypt = require;
    so.SessionPoster = [this] { return exec.poster(); };
    srv = std::make_unique<Server>("127.0.0.1:0", &obs, SrtOption{}, std::move(pass), std::move(so));
    EXPECT_FALSE(srv->Listen());
  }
  ~Fixture() {
    {
      std::lock_guard lk(obs.mu);
      for (auto& s : obs.pubs) s->Dispose();
      for (auto& s : obs.subs) s->Dispose();
    }
    srv->Dispose();
  }
  int port() const { return std::stoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1)); }
};

// A blocking caller; SRT_INVALID_SOCK when the server refused it.
SRTSOCKET Dial(int port, const std::string& sid, const std::string& pass, int keylen = 16) {
  SRTSOCKET s = srt_create_socket();
  srt_setsockflag(s, SRTO_STREAMID, sid.data(), static_cast<int>(sid.size()));
  if (!pass.empty()) {
    srt_setsockflag(s, SRTO_PASSPHRASE, pass.data(), static_cast<int>(pass.size()));
    srt_setsockflag(s, SRTO_PBKEYLEN, &keylen, sizeof keylen);
  }
  int timeoutMs = 10000;
  srt_setsockflag(s, SRTO_CONNTIMEO, &timeoutMs, sizeof timeoutMs);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SRT_ERROR) {
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  return s;
}

struct AdmitCase {
  const char* what;
  bool require;
  const char* serverPass;
  const char* sid;
  const char* callerPass;
  int keylen;
  bool admitted;
  bool publish;
  bool encrypt;
};

TEST(SrtServer, AdmitsByStreamIdAndPassphrase) {
  const AdmitCase cases[] = {
      {"publisher", false, "", "#!::h=cam1,m=publish", "", 16, true, true, false},
      {"player", false, "", "#!::m=request,h=cam1", "", 16, true, false, false},
      {"no mode", false, "", "#!::h=cam1", "", 16, false, false, false},
      {"unknown mode", false, "", "#!::h=cam1,m=play", "", 16, false, false, false},
      // libsrt callers enforce encryption by default: a listener with a passphrase refuses them.
      {"unencrypted while a passphrase is set", false, "0123456789", "#!::h=cam1,m=publish", "", 16, false, false, false},
      {"encrypted 16", false, "0123456789", "#!::h=cam1,m=publish", "0123456789", 16, true, true, true},
      {"encrypted 32 player", false, "0123456789", "#!::h=cam1,m=request", "0123456789", 32, true, false, true},
      {"wrong passphrase", false, "0123456789", "#!::h=cam1,m=publish", "9876543210", 16, false, false, false},
      {"passphrase of 9 bytes", false, "012345678", "#!::h=cam1,m=publish", "0123456789", 16, false, false, false},
      {"required, unencrypted", true, "0123456789", "#!::h=cam1,m=publish", "", 16, false, false, false},
      {"required, wrong passphrase", true, "0123456789", "#!::h=cam1,m=publish", "abcdefghijk", 16, false, false, false},
      {"required, encrypted", true, "0123456789", "#!::h=cam1,m=publish", "0123456789", 24, true, true, true},
      {"required, short server passphrase", true, "short", "#!::h=cam1,m=publish", "", 16, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.require, c.serverPass);
    SRTSOCKET s = Dial(f.port(), c.sid, c.callerPass, c.keylen);
    if (c.admitted) {
      ASSERT_NE(s, SRT_INVALID_SOCK) << srt_getlasterror_str();
      ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.pubs.size() + f.obs.subs.size() == 1; }));
      std::lock_guard lk(f.obs.mu);
      if (c.publish) {
        ASSERT_EQ(f.obs.pubs.size(), 1u);
        EXPECT_EQ(f.obs.pubs[0]->StreamName(), "cam1");
        EXPECT_EQ(f.obs.pubs[0]->AppName(), "live");
        EXPECT_EQ(f.obs.pubs[0]->RawQuery(), "");
        EXPECT_EQ(f.obs.pubs[0]->Encrypted(), c.encrypt);
        EXPECT_EQ(f.obs.pubs[0]->Url(), "srt://" + f.srv->ListenAddr() + "?streamid=" + c.sid);
      } else {
        ASSERT_EQ(f.obs.subs.size(), 1u);
        EXPECT_EQ(f.obs.subs[0]->StreamName(), "cam1");
        EXPECT_EQ(f.obs.subs[0]->Encrypted(), c.encrypt);
      }
    } else if (s != SRT_INVALID_SOCK) {
      // Refused after the handshake: the connection breaks without a session.
      char b[1500];
      int timeoutMs = 10000;
      srt_setsockflag(s, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
      EXPECT_EQ(srt_recvmsg(s, b, sizeof b), SRT_ERROR);
      std::lock_guard lk(f.obs.mu);
      EXPECT_TRUE(f.obs.pubs.empty() && f.obs.subs.empty());
    }
    if (s != SRT_INVALID_SOCK) srt_close(s);
  }
}

std::vector<base::RtmpMsg> Stream() {
  auto msg = [](uint8_t type, uint32_t ts, std::vector<uint8_t> body) {
    base::RtmpMsg m;
    m.Header.Csid = type == base::kRtmpTypeIdVideo ? 7 : 6;
    m.Header.MsgTypeId = type;
    m.Header.MsgStreamId = 1;
    m.Header.MsgLen = static_cast<uint32_t>(body.size());
    m.Header.TimestampAbs = ts;
    m.Payload = base::SharedBytes::Adopt(std::move(body));
    return m;
  };
  std::vector<base::RtmpMsg> out;
  auto seq = avc::BuildSeqHeaderFromSpsPps(remux::testdata::kSps, remux::testdata::kPps);
  EXPECT_TRUE(seq.has_value());
  out.push_back(msg(base::kRtmpTypeIdVideo, 0, *seq));
  out.push_back(msg(base::kRtmpTypeIdAudio, 0, {0xAF, 0x00, 0x12, 0x10}));
  for (uint32_t i = 0; i < 50; ++i) {
    bool key = i % 25 == 0;
    // FLV video: frame type and codec, AVC NALU, composition time 0, one NAL of 3000 bytes.
    std::vector<uint8_t> v = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0, 0x00, 0x00, 0x0B, 0xB8};
    v.push_back(key ? 0x65 : 0x41);
    v.resize(9 + 3000, 0x5A);
    out.push_back(msg(base::kRtmpTypeIdVideo, i * 40, v));
    out.push_back(msg(base::kRtmpTypeIdAudio, i * 40, {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C}));
  }
  return out;
}

// Many players join at once, a third are kicked by the server while the others leave, and
// all the while the stream is fed to whoever is there; every session ends exactly once.
TEST(SrtServer, PlayersChurn) {
  Fixture f(false, "");
  const auto msgs = Stream();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    size_t i = 2;
    while (feeding.load()) {
      std::vector<std::shared_ptr<SubSession>> subs;
      {
        std::lock_guard lk(f.obs.mu);
        subs = f.obs.subs;
      }
      for (auto& s : subs) {
        if (s->IsFresh) {
          s->Feed(msgs[0]);
          s->Feed(msgs[1]);
          s->IsFresh = false;
        }
        s->Feed(msgs[i]);
      }
      i = i + 1 < msgs.size() ? i + 1 : 2;
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kRounds = 3, kPlayers = 40;
  int total = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SRTSOCKET> socks(kPlayers, SRT_INVALID_SOCK);
    std::vector<std::thread> dialers;
    for (int i = 0; i < kPlayers; ++i)
      dialers.emplace_back([&, i] { socks[i] = Dial(f.port(), "#!::h=cam1,m=request", ""); });
    for (auto& t : dialers) t.join();
    for (auto s : socks) ASSERT_NE(s, SRT_INVALID_SOCK);
    total += kPlayers;
    ASSERT_TRUE(f.obs.waitFor([&] { return static_cast<int>(f.obs.subs.size()) == kPlayers; }));
    // Every player gets the stream's bytes.
    for (auto s : socks) {
      char b[1500];
      int timeoutMs = 20000;
      srt_setsockflag(s, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
      ASSERT_GT(srt_recvmsg(s, b, sizeof b), 0) << srt_getlasterror_str();
    }
    std::vector<std::shared_ptr<SubSession>> kicked;
    {
      std::lock_guard lk(f.obs.mu);
      for (size_t i = 0; i < f.obs.subs.size(); i += 3) kicked.push_back(f.obs.subs[i]);
    }
    std::thread kicker([&] {
      for (auto& s : kicked) s->Dispose();
    });
    for (auto s : socks) srt_close(s);
    kicker.join();
    ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.delSub == total && f.obs.subs.empty(); }));
  }
  feeding.store(false);
  feeder.join();
  std::lock_guard lk(f.obs.mu);
  EXPECT_EQ(f.obs.delSub, total);
}

TEST(SrtServer, ListenFailsOnABadOrTakenAddress) {
  Fixture f(false, "");
  Observer obs;
  Serial exec;
  ServerOption so;
  so.SessionPoster = [&] { return exec.poster(); };
  Server taken(f.srv->ListenAddr(), &obs, SrtOption{}, "", so);
  EXPECT_TRUE(taken.Listen());
  Server bad("127.0.0.1:notaport", &obs, SrtOption{}, "", so);
  EXPECT_TRUE(bad.Listen());
}

}  // namespace
}  // namespace srt
