// Play to first frame through the library facade, and the receive-port search over a busy range.
//
//   gb_play_bench play [plays=100] [transport=UDP|TCP] [rounds=3]
//   gb_play_bench ports [range=100] [acquisitions=30]
//
// play: the stream server and the facade of this process; one sipp camera per play (our media
// scenarios: they answer the INVITE at once); all plays start together. When a play returns
// (receiver opened, INVITE answered, ACK sent) our PS-over-RTP sender starts at once to the
// receiver's port (paced as a camera, the first unit a key frame) and an HTTP-FLV player asks
// for the stream; "first frame" is its first FLV video tag holding a picture. Times are from
// the play call.
//
// ports: the stream server's receivers are asked for ports of [PortStart, PortEnd) held by this
// process (UDP bound and TCP listening), a share of the range at a time; each acquisition is
// timed and its attempts counted (the distance walked from the last port given).
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "lib/gbsdk/core/testing/media_fixture.h"
#include "tests/rtp/ps_rtp_packetizer.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace gbtest;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
};
Stats Of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5))]; };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.max = v.back();
  for (double x : v) s.mean += x;
  s.mean /= double(v.size());
  return s;
}

double LoadAvg() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  return l[0];
}

std::string DeviceId(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "3402000000132%07d", i + 1);
  return b;
}
std::string ChannelId(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "3402000000131%07d", i + 1);
  return b;
}

core::PlayInput Input(int i, const std::string& name, const std::string& transport, const std::string& http) {
  core::PlayInput in;
  in.DeviceID = DeviceId(i);
  in.ChannelID = ChannelId(i);
  in.VAZStreamID = name;
  in.RTPIP = "127.0.0.1";
  in.MediaTransport = transport;
  in.KeepAliveURL = http;
  return in;
}

// The camera's media: the packets sent as a camera paces them, until stopped.
asio::awaitable<void> SendPs(const std::vector<rtptest::PsRtpPacket>& pkts, uint16_t port, bool tcpMode,
                             std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  udp::socket us(ex);
  tcp::socket ts(ex);
  boost::system::error_code ec;
  if (tcpMode) {
    co_await ts.async_connect(tcp::endpoint(to.address(), port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::fprintf(stderr, "connect %u: %s\n", port, ec.message().c_str());
      co_return;
    }
  } else {
    us.open(udp::v4());
  }
  asio::steady_timer t(ex);
  const auto start = Clock::now();
  const uint32_t first = pkts.front().scr90k;
  for (const auto& p : pkts) {
    if (stop->load()) break;
    const int64_t ticks = std::max<int64_t>(0, static_cast<int32_t>(p.scr90k - first));
    const auto due = start + std::chrono::microseconds(ticks * 1000 / 90);
    if (due > Clock::now()) {
      t.expires_at(due);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (tcpMode) {
      auto framed = rtptest::FrameTcp(p.raw);
      co_await asio::async_write(ts, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else {
      us.send_to(asio::buffer(p.raw), to, 0, ec);
    }
  }
}

// An HTTP-FLV player: the time its first video tag with a picture (not the decoder
// configuration) is read, or nothing.
asio::awaitable<std::optional<Clock::time_point>> FirstFrame(std::string http, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  const auto colon = http.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(http.substr(0, colon)), static_cast<uint16_t>(std::stoi(http.substr(colon + 1))));
  co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  const std::string req = "GET /live/" + name + ".flv HTTP/1.1\r\nHost: " + http + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  asio::streambuf buf;
  co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(buf.size()));
  const auto end = head.find("\r\n\r\n") + 4;
  buf.consume(end);
  head.resize(end);
  if (head.find(" 200 ") == std::string::npos) co_return std::nullopt;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  // the body with its chunk framing taken off
  std::vector<uint8_t> body;
  std::vector<uint8_t> raw(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  size_t chunkLeft = 0;
  std::string sizeLine;
  bool inSize = chunked, afterChunk = false;
  size_t pos = 9 + 4;  // FLV header and the first previous-tag size
  std::array<uint8_t, 16384> in{};
  for (;;) {
    for (uint8_t b : raw) {
      if (!chunked) {
        body.push_back(b);
        continue;
      }
      if (afterChunk) {  // the CRLF after a chunk's data
        if (b == '\n') afterChunk = false, inSize = true;
        continue;
      }
      if (inSize) {
        if (b == '\n') {
          chunkLeft = std::stoul(sizeLine, nullptr, 16);
          sizeLine.clear();
          inSize = false;
          if (chunkLeft == 0) co_return std::nullopt;
        } else if (b != '\r') {
          sizeLine.push_back(static_cast<char>(b));
        }
        continue;
      }
      body.push_back(b);
      if (--chunkLeft == 0) afterChunk = true;
    }
    raw.clear();
    while (pos + 11 <= body.size()) {
      const size_t size = (size_t(body[pos + 1]) << 16) | (size_t(body[pos + 2]) << 8) | body[pos + 3];
      if (pos + 11 + size + 4 > body.size()) break;
      if (body[pos] == 9 && size >= 2 && body[pos + 11 + 1] == 1) co_return Clock::now();
      pos += 11 + size + 4;
    }
    const size_t n = co_await s.async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    raw.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

int RunPlays(int plays, const std::string& transport, int rounds) {
  TempDir tmp("gb_play_bench");
  const auto psFile = MakeCameraPs(tmp.path, 10);
  const auto ps = ReadBytes(psFile);
  rtptest::PsRtpOptions po;
  const auto pkts = rtptest::PacketizePs(ps, po, nullptr);
  if (pkts.empty()) {
    std::fprintf(stderr, "no PS made (ffmpeg?)\n");
    return 1;
  }
  RunningManager run(StreamServerConfig(tmp.path));
  const auto http = run.Http();
  Facade f;
  f.Start(tmp.path);
  if (!f.port || http.empty()) return 1;
  f.cfg->PortStart = 30000 + static_cast<uint32_t>(getpid() % 50) * 400;
  f.cfg->PortEnd = f.cfg->PortStart + 400;

  std::vector<std::unique_ptr<Camera>> cams;
  for (int i = 0; i < plays; ++i)
    // sipp binds media sockets from its base port on: each camera a base of its own
    cams.push_back(std::make_unique<Camera>(tmp.path, f.port, 15060, 1000000, "u1", DeviceId(i), ChannelId(i),
                                            "media_answers.xml", std::vector<std::string>{"-mp", std::to_string(10000 + (getpid() % 10) * 1000 + i * 8),
                                                                     "-timer_resol", "10"}));
  const bool ready = Eventually(
      [&] {
        for (int i = 0; i < plays; ++i)
          if (!DeviceReady(f, DeviceId(i), ChannelId(i))) return false;
        return true;
      },
      90s);
  if (!ready) {
    int online = 0, channels = 0, missing = -1;
    for (int i = 0; i < plays; ++i) {
      auto d = f.core->DebugServer().GetDevice(DeviceId(i));
      if (d && d->IsOnline()) ++online;
      if (DeviceReady(f, DeviceId(i), ChannelId(i))) ++channels;
      else if (missing < 0) missing = i;
    }
    std::fprintf(stderr, "devices not ready: %d online, %d with their channel; first missing %d\n%s\n", online, channels,
                 missing, missing >= 0 ? cams[missing]->Log().c_str() : "");
    return 1;
  }

  asio::io_context clients;
  auto guard = asio::make_work_guard(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });

  std::vector<double> allAnswer, allFrame;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    struct One {
      Clock::time_point t0, played, frame;
      bool ok = false, framed = false, done = false;
      std::string err;
      std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    };
    std::vector<std::shared_ptr<One>> all;
    std::vector<double> toAnswer, toFrame, toInvite, inviteToAnswer, answerToFrame;
    std::atomic<int> finished{0};
    const double load0 = LoadAvg();
    pid_t perf = -1;
    if (const char* out = getenv("PLAY_BENCH_PERF")) {
      const std::string file = std::string(out) + "." + std::to_string(round), self = std::to_string(getpid());
      perf = fork();
      if (perf == 0) {
        execl("/usr/bin/perf", "perf", "record", "-q", "-F", "999", "-g", "-p", self.c_str(), "-o", file.c_str(), nullptr);
        _exit(127);
      }
      std::this_thread::sleep_for(1s);  // perf attached
    }
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    size_t sentBefore;
    {
      std::lock_guard l(f.mu);
      sentBefore = f.sent.size();
    }
    for (int i = 0; i < plays; ++i) {
      auto one = std::make_shared<One>();
      all.push_back(one);
      const std::string name = "gbbench_" + std::to_string(round) + "_" + std::to_string(i);
      one->t0 = Clock::now();
      asio::co_spawn(f.core->Executor(), f.core->Play(Input(i, name, transport, http), false),
                     [&, one, i, name](std::exception_ptr e, std::pair<bool, gosip::Result> r) {
                       one->played = Clock::now();
                       if (e || !r.second) {
                         one->err = e ? "exception" : r.second.error();
                         ++finished;
                         return;
                       }
                       one->ok = true;
                       auto st = f.core->GetStream(DeviceId(i), ChannelId(i));
                       if (!st) {
                         one->err = "no stream";
                         ++finished;
                         return;
                       }
                       asio::co_spawn(clients, SendPs(pkts, static_cast<uint16_t>(st->RTPPort), transport == "TCP", one->stop),
                                      asio::detached);
                       asio::co_spawn(clients, FirstFrame(http, name), [&, one](std::exception_ptr, std::optional<Clock::time_point> t) {
                         if (t) one->frame = *t, one->framed = true;
                         ++finished;
                       });
                     });
    }
    Eventually([&] { return finished.load() == plays; }, 60s);
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    if (perf > 0) {
      kill(perf, SIGINT);
      waitpid(perf, nullptr, 0);
    }
    // when each INVITE went out (its channel in the request line)
    std::map<std::string, Clock::time_point> invited;
    {
      std::lock_guard l(f.mu);
      for (size_t k = sentBefore; k < f.sent.size(); ++k)
        if (f.sent[k].rfind("INVITE sip:", 0) == 0) invited.emplace(f.sent[k].substr(11, 20), f.sentAt[k]);
    }
    for (int i = 0; i < plays; ++i) {
      auto& one = all[static_cast<size_t>(i)];
      if (one->framed) {
        toAnswer.push_back(Ms(one->played - one->t0));
        toFrame.push_back(Ms(one->frame - one->t0));
        if (auto it = invited.find(ChannelId(i)); it != invited.end()) {
          toInvite.push_back(Ms(it->second - one->t0));
          inviteToAnswer.push_back(Ms(one->played - it->second));
        }
        answerToFrame.push_back(Ms(one->frame - one->played));
      } else {
        ++failed;
        if (!one->err.empty()) std::fprintf(stderr, "play failed: %s\n", one->err.c_str());
      }
    }
    auto a = Of(toAnswer), fr = Of(toFrame), iv = Of(toInvite), ia = Of(inviteToAnswer), af = Of(answerToFrame);
    allAnswer.insert(allAnswer.end(), toAnswer.begin(), toAnswer.end());
    allFrame.insert(allFrame.end(), toFrame.begin(), toFrame.end());
    std::printf("round %d: phases p50/p99: call to INVITE sent %.1f/%.1f, INVITE to play returned %.1f/%.1f, "
                "play returned to first frame %.1f/%.1f ms\n", round, iv.p50, iv.p99, ia.p50, ia.p99, af.p50, af.p99);
    std::printf("round %d: minor page faults %ld, CPU %.0f ms user %.0f ms system, voluntary/involuntary switches %ld/%ld\n", round,
                ru1.ru_minflt - ru0.ru_minflt,
                (ru1.ru_utime.tv_sec - ru0.ru_utime.tv_sec) * 1e3 + (ru1.ru_utime.tv_usec - ru0.ru_utime.tv_usec) / 1e3,
                (ru1.ru_stime.tv_sec - ru0.ru_stime.tv_sec) * 1e3 + (ru1.ru_stime.tv_usec - ru0.ru_stime.tv_usec) / 1e3,
                ru1.ru_nvcsw - ru0.ru_nvcsw, ru1.ru_nivcsw - ru0.ru_nivcsw);
    std::printf("round %d: load %.1f; play returned p50 %.1f p99 %.1f ms, first frame p50 %.1f p99 %.1f max %.1f ms\n",
                round, load0, a.p50, a.p99, fr.p50, fr.p99, fr.max);
    std::fflush(stdout);
    // stop every play (BYE, receiver closed), then the senders
    std::atomic<int> stopped{0};
    for (int i = 0; i < plays; ++i)
      asio::co_spawn(f.core->Executor(), f.core->StopPlay(DeviceId(i), ChannelId(i)),
                     [&](std::exception_ptr, std::pair<int64_t, gosip::Result>) { ++stopped; });
    Eventually([&] { return stopped.load() == plays; }, 60s);
    for (auto& one : all) one->stop->store(true);
    Eventually([&] { return f.core->GetAllStreams().empty(); }, 30s);
  }
  auto a = Of(allAnswer), fr = Of(allFrame);
  std::printf("transport=%s plays=%d rounds=%d samples=%zu failed=%d play_returned p50=%.1f p99=%.1f max=%.1f ms "
              "first_frame p50=%.1f p99=%.1f max=%.1f mean=%.1f ms loadavg=%.1f\n",
              transport.c_str(), plays, rounds, allFrame.size(), failed, a.p50, a.p99, a.max, fr.p50, fr.p99, fr.max, fr.mean,
              LoadAvg());
  guard.reset();
  clients.stop();
  for (auto& t : threads) t.join();
  cams.clear();
  return failed ? 1 : 0;
}

int RunPorts(uint32_t range, int acquisitions) {
  TempDir tmp("gb_port_bench");
  RunningManager run(StreamServerConfig(tmp.path));
  const auto http = run.Http();
  for (auto wait : {std::chrono::milliseconds(50), std::chrono::milliseconds(0)}) {
    core::CoreOptions o;
    o.server.portBusyWait = wait;
    Facade f;
    f.Start(tmp.path, o);
    if (!f.port || http.empty()) return 1;
    for (double busyShare : {0.0, 0.5, 0.9, 0.98}) {
      // a range of free ports, found afresh, of which a share is then held here
      asio::io_context io;
      uint32_t start = 0;
      for (uint32_t base = 21000 + static_cast<uint32_t>(getpid() % 40) * 500; base < 60000 && !start; base += range) {
        bool free = true;
        for (uint32_t p = base; p < base + range && free; ++p) {
          boost::system::error_code ec;
          udp::socket u(io);
          u.open(udp::v4(), ec);
          u.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(p)), ec);
          free = !ec;
        }
        if (free) start = base;
      }
      if (!start) return 1;
      f.cfg->PortStart = start;
      f.cfg->PortEnd = start + range;
      std::vector<uint32_t> ports(range);
      for (uint32_t i = 0; i < range; ++i) ports[i] = start + i;
      std::mt19937 rng(7);
      std::shuffle(ports.begin(), ports.end(), rng);
      const auto held = static_cast<size_t>(busyShare * range);
      std::set<uint32_t> heldSet(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(held));
      std::vector<udp::socket> us;
      std::vector<tcp::acceptor> ts;
      for (auto p : heldSet) {
        boost::system::error_code ec;
        us.emplace_back(io).open(udp::v4(), ec);
        us.back().bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p)), ec);
        ts.emplace_back(io).open(tcp::v4(), ec);
        ts.back().bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(p)), ec);
        ts.back().listen(1, ec);
      }
      std::vector<double> took, attempts;
      int wrong = 0, failed = 0;
      int64_t last = -1;
      for (int k = 0; k < acquisitions; ++k) {
        const std::string name = "portbench_" + std::to_string(k);
        const auto t0 = Clock::now();
        auto d = f.Run([](std::shared_ptr<gosip::Server> s, std::string http, std::string name)
                           -> asio::awaitable<std::expected<gosip::StreamData, gosip::Error>> {
          co_return co_await s->SureApplyForLive(http, name, "UDP");
        }(f.core->Server(), http, name));
        const auto dt = Clock::now() - t0;
        if (!d || d->Port <= 0) {
          ++failed;
          continue;
        }
        took.push_back(Ms(dt));
        if (heldSet.count(static_cast<uint32_t>(d->Port))) ++wrong;
        if (last >= 0) attempts.push_back(double((d->Port - last + range) % range));
        last = d->Port;
        (void)f.Run([](std::shared_ptr<gosip::Server> s, std::string http, std::string name) -> asio::awaitable<gosip::Result> {
          co_return co_await s->CloseVAZStream(http, name);
        }(f.core->Server(), http, name));
      }
      auto t = Of(took), n = Of(attempts);
      std::printf("range=%u busy=%.0f%% wait=%lldms acquisitions=%zu failed=%d held_port_given=%d attempts mean=%.1f max=%.0f "
                  "time p50=%.1f p99=%.1f max=%.1f mean=%.1f ms loadavg=%.1f\n",
                  range, busyShare * 100, static_cast<long long>(wait.count()), took.size(), failed, wrong, n.mean, n.max,
                  t.p50, t.p99, t.max, t.mean, LoadAvg());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "play";
  if (!sip::testing::HaveSipp() && mode == "play") {
    std::fprintf(stderr, "sipp not installed\n");
    return 1;
  }
  if (mode == "play")
    return RunPlays(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? argv[3] : "UDP", argc > 4 ? std::atoi(argv[4]) : 3);
  if (mode == "ports")
    return RunPorts(argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100, argc > 3 ? std::atoi(argv[3]) : 30);
  std::fprintf(stderr, "usage: gb_play_bench play [plays] [UDP|TCP] [rounds] | ports [range] [acquisitions]\n");
  return 2;
}
