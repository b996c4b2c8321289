// CPU per HTTP-TS player: one 4 Mbit/s stream group fanned out to N HTTP-TS player sessions
// (the group's one shared TS remux; each player its queue and connection), over real loopback
// sockets. The players'
// peers read and discard on loops of their own. One iteration feeds one second of media into
// the group and waits until every peer has received every TS byte of it, so nothing is
// dropped and the CPU measured is the whole server side of N players for one media second.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>

#include "bench/hls/live_stream.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/null_group_observer.h"
#include "vidadedav/utils/connection/connection.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using NullObserver = logic::NullGroupObserver;

// The TS bytes a remuxer makes from the same messages in the same order, and where the latest
// key frame's packets began: players start there, after PAT and PMT.
struct TsBytes : remux::IRtmp2MpegtsRemuxerObserver {
  uint64_t n = 0;
  uint64_t patpmt = 0;
  uint64_t lastKeyStart = 0;
  void OnPatPmt(std::vector<uint8_t> b) override {
    patpmt = b.size();
    n += b.size();
  }
  void OnTsPackets(std::vector<uint8_t> b, const mpegts::Frame& f, bool) override {
    if (f.Key && f.Sid != mpegts::kStreamIdAudio) lastKeyStart = n;
    n += b.size();
  }
};

class Loop {
 public:
  // Run as the stream server runs its loops, so players' writes may go out from the loop at once.
  Loop() : guard_(asio::make_work_guard(ioc_)), t_([this] { connection::RunOwnLoop(ioc_); }) {}
  ~Loop() {
    guard_.reset();
    ioc_.stop();
    t_.join();
  }
  asio::io_context& ioc() { return ioc_; }
  double CpuSeconds() {
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t_.native_handle(), &cid) != 0 || clock_gettime(cid, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread t_;
};

std::vector<std::unique_ptr<Loop>> Loops(int n) {
  std::vector<std::unique_ptr<Loop>> v;
  for (int i = 0; i < n; ++i) v.push_back(std::make_unique<Loop>());
  return v;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A player's peer: reads and discards, counting bytes.
struct Peer {
  explicit Peer(asio::io_context& ioc) : sock(ioc) {}
  tcp::socket sock;
  std::atomic<uint64_t> bytes{0};
};

asio::awaitable<void> Discard(Peer* p) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await p->sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    p->bytes.fetch_add(n, std::memory_order_relaxed);
  }
}

asio::awaitable<void> RunSession(std::shared_ptr<httpts::SubSession> s, std::atomic<int>* done) {
  co_await s->RunLoop();
  done->fetch_add(1);
}

void BM_HttptsPlayers(benchmark::State& state) {
  const int players = static_cast<int>(state.range(0));
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  auto conf = std::make_shared<logic::Config>();
  conf->GopCacheConfig.GopNum = 1;
  NullObserver obs;
  auto g = logic::NewGroup("live", "bench", conf, {}, &obs);
  auto [pub, err] = g->AddCustomizePubSession("bench");
  if (err) {
    state.SkipWithError("no publisher");
    return;
  }

  // A GOP in the cache first, as for players who join a running stream.
  TsBytes ref;
  auto refRemuxer = remux::NewRtmp2MpegtsRemuxer(&ref);
  bool joined = false;
  uint64_t startAt = 0;  // where the players' run begins in the reference (set by the first message after the join)
  auto feed = [&](const base::RtmpMsg& m) {
    pub->FeedRtmpMsg(m);
    refRemuxer->FeedRtmpMessage(m);
    if (joined && startAt == 0) startAt = ref.lastKeyStart;
  };
  for (const auto& m : livestream::Headers()) feed(m);
  uint32_t t = 0;
  for (const auto& m : livestream::OneSecond(t)) feed(m);
  t += 1000;

  // As many server loops as the stream server runs at most; two loops of peers. They live for
  // the process, as the server's do: what a removed player leaves behind may be freed late.
  static auto& server = *new std::vector<std::unique_ptr<Loop>>(Loops(4));
  static auto& client = *new std::vector<std::unique_ptr<Loop>>(Loops(2));
  asio::io_context acceptIoc;
  tcp::acceptor acceptor(acceptIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto ep = acceptor.local_endpoint();
  auto ctx = base::ParseUrl("http://127.0.0.1/live/bench.ts", 80).ctx;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::shared_ptr<httpts::SubSession>> sessions;
  std::atomic<int> loopsDone{0};
  for (int i = 0; i < players; ++i) {
    auto& p = *peers.emplace_back(std::make_unique<Peer>(client[i % client.size()]->ioc()));
    p.sock.connect(ep);
    tcp::socket s = acceptor.accept(server[i % server.size()]->ioc());
    auto made = httpts::NewSubSession(std::move(s), false, "", ctx);
    if (!made) {
      state.SkipWithError("session refused");
      return;
    }
    sessions.push_back(*made);
    asio::co_spawn(p.sock.get_executor(), Discard(&p), asio::detached);
    asio::co_spawn((*made)->Conn()->GetExecutor(), RunSession(*made, &loopsDone), asio::detached);
    g->AddHttptsSubSession(*made);
  }
  joined = true;
  // What each peer must have: the reply header, PAT and PMT, the stream from the start point on.
  auto want = [&] { return httpts::HttptsResponseHeader().size() + ref.patpmt + ref.n - startAt; };

  auto clientCpu = [&] {
    double c = 0;
    for (auto& l : client) c += l->CpuSeconds();
    return c;
  };
  // Feeds the next media second; true once every peer has all of it (false after 30 s).
  double waitCpu = 0;
  auto second = [&] {
    for (const auto& m : livestream::OneSecond(t)) feed(m);
    t += 1000;
    double w0 = ThreadCpuSeconds();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      uint64_t least = UINT64_MAX;
      for (auto& p : peers) least = std::min<uint64_t>(least, p->bytes.load(std::memory_order_relaxed));
      done = least >= want();
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waitCpu += ThreadCpuSeconds() - w0;
    if (!done) {
      int shortPeers = 0, closed = 0;
      for (auto& p : peers) shortPeers += p->bytes.load() < want();
      for (auto& s : sessions) closed += s->Conn()->IsClosed();
      std::fprintf(stderr, "%d of %zu peers short of %llu bytes, %d player connections closed\n", shortPeers,
                   peers.size(), static_cast<unsigned long long>(want()), closed);
    }
    return done;
  };
  // Warm-up: the players' catch-up from the cache and the first buffers stay out of the figure.
  bool behind = !second() || !second();
  uint64_t bytes0 = ref.n;
  waitCpu = 0;
  double cpu0 = ProcessCpuSeconds(), peer0 = clientCpu();
  for (auto _ : state) {
    if (behind || !second()) {
      behind = true;
      break;
    }
  }
  double serverCpu = ProcessCpuSeconds() - cpu0 - (clientCpu() - peer0) - waitCpu;
  double peerCpu = clientCpu() - peer0;
  // Marked rather than skipped: this libbenchmark fails on skipped runs among repetitions.
  state.counters["fell_behind"] = behind ? 1 : 0;

  double perPlayerSecond = static_cast<double>(state.iterations()) * players;
  state.counters["server_cpu_us_per_player_s"] = serverCpu * 1e6 / perPlayerSecond;
  state.counters["peer_cpu_us_per_player_s"] = peerCpu * 1e6 / perPlayerSecond;
  state.counters["players_per_core"] = perPlayerSecond / serverCpu;
  state.counters["ts_MB_per_player_s"] =
      static_cast<double>(ref.n - bytes0) / 1e6 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(perPlayerSecond));

  // Players leave, their peers close, the loops drain.
  for (auto& s : sessions) {
    g->DelHttptsSubSession(s);
    s->Dispose();
  }
  std::vector<std::future<void>> closed;
  for (auto& p : peers) {
    closed.push_back(asio::post(p->sock.get_executor(), asio::use_future([q = p.get()] {
      boost::system::error_code ec;
      q->sock.close(ec);
    })));
  }
  for (auto& f : closed) f.wait();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loopsDone.load() < players && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  g->Dispose();
  sessions.clear();
  peers.clear();
}
BENCHMARK(BM_HttptsPlayers)->Arg(1000)->Arg(100)->Iterations(10)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
