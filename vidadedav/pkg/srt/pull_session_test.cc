// The SRT pull against this package's own server as the remote source.
#include "vidadedav/pkg/srt/pull_session.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <future>

#include "vidadedav/pkg/srt/srt_test_util.h"

namespace srt {
namespace {

using namespace testing;

// What the callbacks saw. They write it under mu on the executor's thread, and the test reads it
// from its own thread.
struct PullRecord {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> started, ended;
  int video = 0, audio = 0;
  std::vector<int64_t> pts;

  // Evaluates p with mu held, so p may read the fields directly but must not lock mu itself. The
  // result is p's last value: a callback that never comes gives false after 30 s instead of a hung
  // test.
  template <class P>
  bool waitFor(P p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, p);
  }
};

// The callbacks hold rec by reference, so it must stay alive for as long as they can still run.
std::shared_ptr<PullSession> StartPull(Serial& exec, PullRecord& rec, const std::string& url,
                                       std::function<void(PullSessionOption&)> mod = {}) {
  auto s = std::make_shared<PullSession>(mod);
  auto onPkt = [&rec](const base::AvPacket& p) {
    std::lock_guard lk(rec.mu);
    // The comma keeps both steps under the one condition, so pts gets one entry per counted video
    // packet. Other payload types only wake the waiters.
    if (p.PayloadType == base::AvPacketPtAvc) ++rec.video, rec.pts.push_back(p.Pts);
    if (p.PayloadType == base::AvPacketPtAac) ++rec.audio;
    rec.cv.notify_all();
  };
  auto onStart = [&rec](Error e) {
    std::lock_guard lk(rec.mu);
    rec.started = e;
    rec.cv.notify_all();
  };
  auto onEnd = [&rec](Error e) {
    std::lock_guard lk(rec.mu);
    rec.ended = e;
    rec.cv.notify_all();
  };
  // An Error tests true when it holds a failure. False here means only that the pull was accepted;
  // the connect result comes later through onStart.
  EXPECT_FALSE(s->Pull(url, onPkt, exec.poster(), onStart, onEnd));
  return s;
}

// Feeds the stream to a player of the server over and over until stopped.
class Feeder {
 public:
  // The thread's copy of sub keeps the session alive while it feeds. The index wraps round, 0, 1,
  // 2, 0 for three messages, so Stream() must give at least one.
  Feeder(std::shared_ptr<SubSession> sub, std::chrono::milliseconds pause)
      : th_([this, sub, pause] {
          const auto msgs = Stream();
          for (size_t i = 0; feeding_.load(); i = (i + 1) % msgs.size()) {
            sub->Feed(msgs[i]);
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ~Feeder() { Stop(); }
  // May be called again: after the first join the thread is no longer joinable, so the destructor
  // can follow an explicit Stop().
  void Stop() {
    feeding_ = false;
    if (th_.joinable()) th_.join();
  }

 private:
  // Declared before th_ and so initialised before it: the new thread reads this flag at once.
  std::atomic<bool> feeding_{true};
  std::thread th_;
};

TEST(SrtPull, StreamIdOfTheQuery) {
  EXPECT_EQ(StreamIdOfQuery("streamid=h=cam1,m=request"), "h=cam1,m=request");
  // The value is taken raw: %23 is not decoded to a hash sign.
  EXPECT_EQ(StreamIdOfQuery("streamid=%23!::h=cam1,m=request"), "%23!::h=cam1,m=request");
  EXPECT_EQ(StreamIdOfQuery("latency=200"), "latency=200");
  // The key with nothing after it gives an empty id; it does not fall back to the whole query as a
  // missing key does.
  EXPECT_EQ(StreamIdOfQuery("streamid="), "");
  EXPECT_EQ(StreamIdOfQuery(""), "");
}

TEST(SrtPull, ReadsTheRemoteStreamAsAvPackets) {
  Fixture f(false, "");
  Serial exec;
  PullRecord rec;
  auto url = fmt::format("srt://127.0.0.1:{}?streamid=h=cam1,m=request", f.port());
  auto s = StartPull(exec, rec, url);
  ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.subs.size() == 1; }));
  ASSERT_TRUE(rec.waitFor([&] { return rec.started.has_value(); }));
  EXPECT_FALSE(*rec.started);
  // The URL has no path, so this side has no stream name. The server finds cam1 in the h key of
  // the stream id instead.
  EXPECT_EQ(s->StreamName(), "");
  EXPECT_EQ(s->RawQuery(), "streamid=h=cam1,m=request");
  auto sub = f.obs.subs[0];
  EXPECT_EQ(sub->StreamName(), "cam1");
  Feeder feeder(sub, 2ms);
  EXPECT_TRUE(rec.waitFor([&] { return rec.video >= 10 && rec.audio >= 10; }));
  // Joined before the server's session is closed, so the end seen below comes from that close and
  // not from a feed in progress.
  feeder.Stop();
  EXPECT_GT(s->GetStat().ReadBytesSum, 0u);
  // The remote end closing ends the pull once.
  sub->Dispose();
  ASSERT_TRUE(rec.waitFor([&] { return rec.ended.has_value(); }));
  EXPECT_TRUE(*rec.ended);
  s->Dispose();
}

// listen picks the port: true for the fixture's server, which must refuse the query, false for the
// silent UDP port.
struct FailCase {
  const char* what;
  std::string query;
  bool listen;
};

// The three cases get past Pull() and fail through onStart. In the second, the hash sign starts
// the URL's fragment, so the query is just "streamid=" and the id is empty. The addresses at the
// end fail in Pull() itself.
TEST(SrtPull, FailsToStart) {
  Fixture f(false, "");
  // A port where nobody answers: a UDP socket bound and left silent.
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the system pick a free one, which getsockname reads back.
  // Keeping the socket bound means handshakes are swallowed rather than answered as unreachable.
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  const FailCase cases[] = {
      {"no mode in the stream id", "streamid=h=cam1", true},
      {"the fragment leaves the stream id empty", "streamid=#!::h=cam1,m=request", true},
      {"nobody answers", "streamid=h=cam1,m=request", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serial exec;
    PullRecord rec;
    int port = c.listen ? f.port() : ntohs(sa.sin_port);
    // The silent port can only fail by time-out, so the limit is cut from the default 10 s to 1.5
    // s.
    auto s = StartPull(exec, rec, fmt::format("srt://127.0.0.1:{}?{}", port, c.query),
                       [](PullSessionOption& o) { o.PullTimeoutMs = 1500; });
    ASSERT_TRUE(rec.waitFor([&] { return rec.started.has_value(); }));
    EXPECT_TRUE(*rec.started);
    s->Dispose();
  }
  close(silent);
  Serial exec;
  // Each address lacks a part: host and port, then the port, then the host.
  for (const char* bad : {"srt://", "srt://127.0.0.1?streamid=h=a,m=request", "srt://:9000?x"}) {
    auto s = std::make_shared<PullSession>();
    EXPECT_TRUE(s->Pull(bad, {}, exec.poster(), {}, {})) << bad;
  }
}

// A host name is looked up off the caller's task (here the hosts file's localhost).
TEST(SrtPull, ResolvesAHostName) {
  Fixture f(false, "");
  Serial exec;
  PullRecord rec;
  auto s = StartPull(exec, rec, fmt::format("srt://localhost:{}?streamid=h=cam1,m=request", f.port()));
  ASSERT_TRUE(rec.waitFor([&] { return rec.started.has_value(); }));
  EXPECT_FALSE(*rec.started) << rec.started->Text();
  ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.subs.size() == 1; }));
  s->Dispose();
  // Closing from the caller's side is reported through onEnd too, not just a close by the remote
  // end.
  ASSERT_TRUE(rec.waitFor([&] { return rec.ended.has_value(); }));
}

// A caller's executor that stops taking work: what arrives meanwhile waits up to the bound,
// the rest is dropped and counted.
TEST(SrtPull, InputWaitingForTheCallerIsBounded) {
  Fixture f(false, "");
  Serial exec;
  PullRecord rec;
  constexpr size_t kBound = 64 * 1024;
  auto s = StartPull(exec, rec, fmt::format("srt://127.0.0.1:{}?streamid=h=cam1,m=request", f.port()),
                     [](PullSessionOption& o) { o.MaxQueuedBytes = kBound; });
  ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.subs.size() == 1; }));
  ASSERT_TRUE(rec.waitFor([&] { return rec.started.has_value(); }));
  ASSERT_FALSE(*rec.started);
  std::promise<void> release;
  // Blocks the executor's only thread until release is set, so received data can only pile up. The
  // future is shared because std::function needs a copyable callable and a plain future can only
  // be moved.
  exec.poster()([gate = release.get_future().share()] { gate.wait(); });
  auto sub = f.obs.subs[0];
  Feeder feeder(sub, 1ms);
  // Nothing wakes the record meanwhile: polled.
  for (int i = 0; i < 3000 && s->DroppedBytes() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The poll gives up after 3000 waits of 10 ms, about 30 s, so missing drops show here.
  ASSERT_GT(s->DroppedBytes(), 0u);
  EXPECT_LE(s->QueuedBytes(), kBound);
  // Must come before the wait for the end: onEnd runs on the thread that the gate holds.
  release.set_value();
  feeder.Stop();
  sub->Dispose();
  s->Dispose();
  ASSERT_TRUE(rec.waitFor([&] { return rec.ended.has_value(); }));
}

TEST(SrtPull, EndsWhenNoDataComesWithinTheReadTimeout) {
  Fixture f(false, "");
  Serial exec;
  PullRecord rec;
  auto s = StartPull(exec, rec, fmt::format("srt://127.0.0.1:{}?streamid=h=cam1,m=request", f.port()),
                     [](PullSessionOption& o) { o.ReadTimeoutMs = 300; });
  // Nothing is fed, so the server sends no data and the 300 ms limit runs out. Waiting for the end
  // is enough to read started as well, since onStart is posted before onEnd.
  ASSERT_TRUE(rec.waitFor([&] { return rec.ended.has_value(); }));
  EXPECT_TRUE(*rec.started == Error{});
  EXPECT_TRUE(*rec.ended);
  EXPECT_TRUE(s->Dispose() == Error{});
}


// The read deadline is an inactivity limit: a pull that keeps receiving outlives it many
// times over, and ends on it once the data stops.
TEST(SrtPull, ReadDeadlineIsRenewedOnData) {
  Fixture f(false, "");
  Serial exec;
  PullRecord rec;
  constexpr int kReadTimeoutMs = 2000;
  auto s = StartPull(exec, rec, fmt::format("srt://127.0.0.1:{}?streamid=h=cam1,m=request", f.port()),
                     [](PullSessionOption& o) { o.ReadTimeoutMs = kReadTimeoutMs; });
  ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.subs.size() == 1; }));
  ASSERT_TRUE(rec.waitFor([&] { return rec.started.has_value(); }));
  ASSERT_FALSE(*rec.started);
  auto sub = f.obs.subs[0];
  // A message every 2 ms leaves gaps far shorter than the 2000 ms limit.
  Feeder feeder(sub, 2ms);
  // Four read time-outs' worth of data, then the pull must still be running.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kReadTimeoutMs);
  // The clock is looked at when a callback notifies, which the steady packets see to. The 8 s fit
  // within waitFor's own 30 s.
  rec.waitFor([&] { return rec.ended.has_value() || std::chrono::steady_clock::now() >= until; });
  {
    std::lock_guard lk(rec.mu);
    // The streamed text is evaluated only when the check fails, and then ended holds a value.
    EXPECT_FALSE(rec.ended.has_value()) << rec.ended->Text();
    EXPECT_GT(rec.video, 0);
  }
  feeder.Stop();
  // The server's session is still open here, so the end can only come from the read deadline and
  // not from a remote close.
  ASSERT_TRUE(rec.waitFor([&] { return rec.ended.has_value(); }));
  EXPECT_TRUE(*rec.ended);
  sub->Dispose();
  s->Dispose();
}

// Linux lists one directory entry per thread of the process there.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// libsrt gives every local UDP port a send and a receive thread: the pulls share one port, so
// more pulls add no threads.
TEST(SrtPull, PullsShareOneMultiplexer) {
  Fixture f(false, "");
  Serial exec;
  constexpr int kPulls = 8;
  // Held by pointer because the callbacks keep references to the records, which must not move when
  // the vector grows; their mutex could not be moved anyway.
  std::vector<std::unique_ptr<PullRecord>> recs;
  std::vector<std::shared_ptr<PullSession>> pulls;
  auto url = fmt::format("srt://127.0.0.1:{}?streamid=h=cam1,m=request", f.port());
  size_t afterFirst = 0;
  for (int i = 0; i < kPulls; ++i) {
    recs.push_back(std::make_unique<PullRecord>());
    pulls.push_back(StartPull(exec, *recs.back(), url));
    ASSERT_TRUE(recs.back()->waitFor([&] { return recs.back()->started.has_value(); }));
    ASSERT_FALSE(*recs.back()->started) << recs.back()->started->Text();
    // Taken once the first pull is connected, so the threads of the server, the executor, the loop
    // and the shared port are already in the baseline.
    if (i == 0) afterFirst = ThreadCount();
  }
  ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.subs.size() == kPulls; }));
  EXPECT_LE(ThreadCount(), afterFirst);
  for (auto& p : pulls) p->Dispose();
  for (auto& r : recs) ASSERT_TRUE(r->waitFor([&] { return r->ended.has_value(); }));
}

}  // namespace
}  // namespace srt
