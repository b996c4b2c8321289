// Play to first frame through the library facade, and the receive-port search over a busy range.
//
//   gb_play_bench play [plays=100] [transport=UDP|TCP] [rounds=3]
//   gb_play_bench ports [range=100] [acquisitions=30]
//   gb_play_bench running OMBRINO_BIN [plays=100] [transport=UDP|TCP] [rounds=3]
//
// play: the stream server and the facade of this process; one sipp camera per play (our media
// scenarios: they answer the INVITE at once); all plays start together. When a play returns
// (receiver opened, INVITE answered, ACK sent) our PS-over-RTP sender starts at once to the
// receiver's port (paced as a camera, the first unit a key frame) and an HTTP-FLV player asks
// for the stream; "first frame" is its first FLV video tag holding a picture. Times are from
// the play call.
//
// running: the release program started afresh with the stream server's built-in GB28181 server
// on; one sipp process registers every camera with it (SIP over UDP, or TCP for a TCP round) and
// answers its INVITEs; all plays are asked together with POST /api/gb/start_play. The bench
// reads the INVITEs and ACKs sent to sipp off loopback (a packet socket: root), and at a
// call's ACK its sender starts to the offered port; an HTTP-FLV player of the stream server asks for the stream when its call
// has answered. Times are from the call. The thread count of the program is read before,
// during (its highest) and after the rounds.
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

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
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

// Times how long a camera's play takes to reach its first picture, in this process or in a
// separately started program, and how long a receive port takes to be given when part of the range
// is taken. In both play modes a round starts its calls together, and the senders and players run
// as coroutines on a two-thread io_context named clients. Each call fills a shared One record, and
// the round's thread waits on an atomic count of finished calls before it turns the records into
// percentiles. A round stops its plays first and its senders after that. The io_context's threads
// are joined before the packets and records they refer to go.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Holds milliseconds in most uses, but RunPorts also puts walked port distances through it. With
// no samples it stays all zero, so a printed 0.0 can mean that nothing succeeded.
struct Stats {
  double p50 = 0, p99 = 0, max = 0, mean = 0;
};
Stats Of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded half up. With 100 values p50 is index 0.5 * 99 + 0.5 = 50, and p99 is
  // index 98 (98.01 + 0.5 cut down), the second slowest. The min keeps the index inside the list.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size() - 1) + 0.5))]; };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.max = v.back();
  for (double x : v) s.mean += x;
  s.mean /= double(v.size());
  return s;
}

// The one-minute load average, printed beside the figures so that a run on a busy machine can be
// told apart. It gives 0 when the system has no value, since the array starts as zeros.
double LoadAvg() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  return l[0];
}

// A 13-digit prefix and seven digits make the 20 digits of a GB28181 id: i = 0 gives
// 34020000001320000001.
std::string DeviceId(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "3402000000132%07d", i + 1);
  return b;
}
// Differs from DeviceId in the type digits before the serial number. The length must stay 20:
// RunPlays cuts exactly 20 characters out of the INVITE line to find the channel again.
std::string ChannelId(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "3402000000131%07d", i + 1);
  return b;
}

// Device, channel and stream name together identify one play. StopPlay and GetStream later look it
// up with the same DeviceId(i) and ChannelId(i), so the index must mean the same camera
// everywhere.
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
  // pkts is a reference held across suspensions, so the caller's vector must outlive this
  // coroutine; both callers join the clients' threads before theirs goes. It must not be empty
  // either, as the first packet's clock is read below, and both callers return early when it is.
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
  // The first packet's clock is the zero point, so the stream starts at once whatever value the
  // recording's clock begins with.
  const uint32_t first = pkts.front().scr90k;
  for (const auto& p : pkts) {
    // Looked at once per packet. A stop that comes during the wait below still lets that one
    // packet out before the loop ends.
    if (stop->load()) break;
    // The difference is taken as a signed 32-bit number, so a clock that wraps past 2^32 still
    // gives a small positive step. A packet whose clock lies before the first one is sent at once
    // instead of getting a time in the past.
    const int64_t ticks = std::max<int64_t>(0, static_cast<int32_t>(p.scr90k - first));
    // 90 kHz ticks to microseconds: 3600 ticks give 3600 * 1000 / 90 = 40000, one frame at 25 fps.
    // Due times count from the start and not from the previous packet, so small delays do not add
    // up.
    const auto due = start + std::chrono::microseconds(ticks * 1000 / 90);
    // A sender that is behind skips the wait and sends its backlog without pauses until it has
    // caught up.
    if (due > Clock::now()) {
      t.expires_at(due);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (tcpMode) {
      // A TCP stream keeps no packet borders, so each packet goes out in a frame of its own. The
      // framed copy is a local of the coroutine and so lives until the write has finished.
      auto framed = rtptest::FrameTcp(p.raw);
      co_await asio::async_write(ts, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else {
      // Unlike the TCP branch, an error here does not end the loop: the next packet is tried all
      // the same.
      us.send_to(asio::buffer(p.raw), to, 0, ec);
    }
  }
}

// An HTTP-FLV player: the time its first video tag with a picture (not the decoder
// configuration) is read, or nothing.
asio::awaitable<std::optional<Clock::time_point>> FirstFrame(std::string http, std::string name) {
  // http and name are taken by value because the coroutine outlives the call that starts it.
  // Connection errors, a status other than 200 and the end of the stream all come back as an empty
  // optional, which the callers count as a failed play.
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  // http is "address:port", split at its last colon. The address must be numeric, since
  // make_address resolves no names.
  const auto colon = http.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(http.substr(0, colon)), static_cast<uint16_t>(std::stoi(http.substr(colon + 1))));
  co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  const std::string req = "GET /live/" + name + ".flv HTTP/1.1\r\nHost: " + http + "\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  asio::streambuf buf;
  co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  // The read up to the blank line may have taken in the start of the body as well. All of it is
  // copied, the head is cut at the blank line, and what consume leaves in buf becomes the first
  // input of the loop below. Dropping that rest would lose the FLV header and shift every tag
  // after it.
  std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(buf.size()));
  const auto end = head.find("\r\n\r\n") + 4;
  buf.consume(end);
  head.resize(end);
  if (head.find(" 200 ") == std::string::npos) co_return std::nullopt;
  // Header names and this value are case-insensitive, so the search runs on a lowered copy.
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  // the body with its chunk framing taken off
  std::vector<uint8_t> body;
  std::vector<uint8_t> raw(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  // The chunk state lives outside the read loop because one read can end anywhere, even inside a
  // size line. "1a" CR LF sets chunkLeft to 26, the next 26 bytes go to body, and then the CR LF
  // after the data is skipped before the next size line. Without chunking every byte goes straight
  // to body.
  size_t chunkLeft = 0;
  std::string sizeLine;
  bool inSize = chunked, afterChunk = false;
  // An offset into body, which is never trimmed, so pos stays valid from one read to the next. It
  // moves only over whole tags.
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
          // stoul stops at the first character that is not a hex digit, so a chunk extension after
          // the size is ignored. Size 0 is the last chunk: the stream ended before a picture came.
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
    // An FLV tag is an 11-byte header, its data and a 4-byte previous-tag size. Bytes 1 to 3 hold
    // the data size, high byte first: 00 01 2C is 300, so the next tag starts 11 + 300 + 4 = 315
    // bytes on.
    while (pos + 11 <= body.size()) {
      const size_t size = (size_t(body[pos + 1]) << 16) | (size_t(body[pos + 2]) << 8) | body[pos + 3];
      // The tag is not complete yet. pos stays on it and more is read, so the time returned is
      // when the whole picture had arrived and not just its first bytes.
      if (pos + 11 + size + 4 > body.size()) break;
      // Type 9 is video. The second data byte is the packet type, where 0 is the decoder
      // configuration and 1 a coded picture. The size check keeps that byte inside this tag.
      if (body[pos] == 9 && size >= 2 && body[pos + 11 + 1] == 1) co_return Clock::now();
      pos += 11 + size + 4;
    }
    const size_t n = co_await s.async_read_some(asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    raw.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Runs the rounds against the server and facade of this process and returns 0 only when every play
// of every round gave a picture. A setup step that fails also returns 1, before any round has
// started.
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
  // The port range depends on the process id, so that two runs side by side seldom share it: pid
  // 1234 gives 30000 + 34 * 400 = 43600 up to 44000. The highest possible end is 50000.
  f.cfg->PortStart = 30000 + static_cast<uint32_t>(getpid() % 50) * 400;
  f.cfg->PortEnd = f.cfg->PortStart + 400;

  std::vector<std::unique_ptr<Camera>> cams;
  // Each camera gets eight ports and each process slot 1000, so 100 cameras use 800 and stay
  // inside the slot. From 126 plays on, the bases reach into the next slot.
  for (int i = 0; i < plays; ++i)
    // sipp binds media sockets from its base port on: each camera a base of its own
    cams.push_back(std::make_unique<Camera>(tmp.path, f.port, 15060, 1000000, "u1", DeviceId(i), ChannelId(i),
                                            "media_answers.xml", std::vector<std::string>{"-mp", std::to_string(10000 + (getpid() % 10) * 1000 + i * 8),
                                                                     "-timer_resol", "10"}));
  // The plays may start only when every camera has registered and its channel is known; otherwise
  // the first round would measure registration too.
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
    // missing can still be -1 here, when the last camera became ready between the timeout and this
    // count, so it is checked before it is used as an index.
    std::fprintf(stderr, "devices not ready: %d online, %d with their channel; first missing %d\n%s\n", online, channels,
                 missing, missing >= 0 ? cams[missing]->Log().c_str() : "");
    return 1;
  }

  asio::io_context clients;
  // Keeps run() from returning while no sender or player is queued, as is the case before the
  // first play and between rounds.
  auto guard = asio::make_work_guard(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });

  std::vector<double> allAnswer, allFrame;
  int failed = 0;
  for (int round = 0; round < rounds; ++round) {
    // One play's record, held by shared_ptr because the callbacks and this function both use it.
    // The callbacks fill it in from other threads, and the results are read after the wait on
    // finished.
    struct One {
      Clock::time_point t0, played, frame;
      bool ok = false, framed = false, done = false;
      std::string err;
      std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    };
    std::vector<std::shared_ptr<One>> all;
    std::vector<double> toAnswer, toFrame, toInvite, inviteToAnswer, answerToFrame;
    // Each play must add exactly one, on whichever path it ends: a failed call, no stream, or the
    // player's return. A path that forgets it makes the round wait out the full 60 seconds, and
    // one that adds twice ends the wait early.
    std::atomic<int> finished{0};
    const double load0 = LoadAvg();
    pid_t perf = -1;
    // Profiling is off unless the variable is set. Its value is a file prefix: "out" gives out.0
    // for the first round and out.1 for the second.
    if (const char* out = getenv("PLAY_BENCH_PERF")) {
      const std::string file = std::string(out) + "." + std::to_string(round), self = std::to_string(getpid());
      perf = fork();
      if (perf == 0) {
        execl("/usr/bin/perf", "perf", "record", "-q", "-F", "999", "-g", "-p", self.c_str(), "-o", file.c_str(), nullptr);
        // Reached only when perf could not be started. _exit leaves without running the parent's
        // exit handlers or flushing its copied output buffers a second time.
        _exit(127);
      }
      std::this_thread::sleep_for(1s);  // perf attached
    }
    // Covers all threads of this process, so the server, the facade and also our own senders and
    // players are in the figure. The sipp cameras and perf are processes of their own and are not.
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    size_t sentBefore;
    {
      // sent grows from other threads, hence the lock. The size marks where this round's messages
      // begin, so an INVITE of an earlier round for the same channel is not taken for this one.
      std::lock_guard l(f.mu);
      sentBefore = f.sent.size();
    }
    for (int i = 0; i < plays; ++i) {
      auto one = std::make_shared<One>();
      all.push_back(one);
      // The round is part of the name, so a player can never be handed a stream left from an
      // earlier round: camera 7 in round 1 is gbbench_1_7.
      const std::string name = "gbbench_" + std::to_string(round) + "_" + std::to_string(i);
      one->t0 = Clock::now();
      asio::co_spawn(f.core->Executor(), f.core->Play(Input(i, name, transport, http), false),
                     [&, one, i, name](std::exception_ptr e, std::pair<bool, gosip::Result> r) {
                       // Taken before anything else in the callback, so that the stream lookup and
                       // the two starts below count towards the first frame and not towards the
                       // answer.
                       one->played = Clock::now();
                       if (e || !r.second) {
                         one->err = e ? "exception" : r.second.error();
                         ++finished;
                         return;
                       }
                       one->ok = true;
                       // The receiver's port is known only to the stream record, so a play without
                       // one cannot be sent to and counts as failed.
                       auto st = f.core->GetStream(DeviceId(i), ChannelId(i));
                       if (!st) {
                         one->err = "no stream";
                         ++finished;
                         return;
                       }
                       // Sender and player go to the clients' threads and so do not take up the
                       // executor that is still running the other plays.
                       asio::co_spawn(clients, SendPs(pkts, static_cast<uint16_t>(st->RTPPort), transport == "TCP", one->stop),
                                      asio::detached);
                       asio::co_spawn(clients, FirstFrame(http, name), [&, one](std::exception_ptr, std::optional<Clock::time_point> t) {
                         // The time is stored before the count goes up, so whoever sees the full
                         // count also sees the time.
                         if (t) one->frame = *t, one->framed = true;
                         ++finished;
                       });
                     });
    }
    // A play that has not finished after 60 seconds has framed still false and counts as failed
    // below.
    Eventually([&] { return finished.load() == plays; }, 60s);
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    if (perf > 0) {
      // SIGINT makes perf record write out its data and end. The wait keeps the next round from
      // starting while it still does so.
      kill(perf, SIGINT);
      waitpid(perf, nullptr, 0);
    }
    // when each INVITE went out (its channel in the request line)
    std::map<std::string, Clock::time_point> invited;
    {
      std::lock_guard l(f.mu);
      // "INVITE sip:" is 11 characters, so substr(11, 20) is the 20-digit channel id. emplace
      // keeps the first entry, so a repeated INVITE does not move the time.
      for (size_t k = sentBefore; k < f.sent.size(); ++k)
        if (f.sent[k].rfind("INVITE sip:", 0) == 0) invited.emplace(f.sent[k].substr(11, 20), f.sentAt[k]);
    }
    for (int i = 0; i < plays; ++i) {
      auto& one = all[static_cast<size_t>(i)];
      // Only plays that showed a picture enter the percentiles; the others appear in the failed
      // count alone. The two INVITE phases may therefore hold fewer samples than the rest, when no
      // INVITE was found for a channel.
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
    // Seconds and microseconds are subtracted apart and then added, which also holds when the
    // microseconds run backwards: from 4.9 s to 6.15 s is 2000 - 750 = 1250 ms.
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
    // Every camera is asked to stop, including those whose play failed. The result is not looked
    // at, only counted, so one failed stop does not hold up the round.
    for (int i = 0; i < plays; ++i)
      asio::co_spawn(f.core->Executor(), f.core->StopPlay(DeviceId(i), ChannelId(i)),
                     [&](std::exception_ptr, std::pair<int64_t, gosip::Result>) { ++stopped; });
    Eventually([&] { return stopped.load() == plays; }, 60s);
    for (auto& one : all) one->stop->store(true);
    // The next round plays the same devices and channels again, so it should find none of this
    // round's streams still there.
    Eventually([&] { return f.core->GetAllStreams().empty(); }, 30s);
  }
  auto a = Of(allAnswer), fr = Of(allFrame);
  std::printf("transport=%s plays=%d rounds=%d samples=%zu failed=%d play_returned p50=%.1f p99=%.1f max=%.1f ms "
              "first_frame p50=%.1f p99=%.1f max=%.1f mean=%.1f ms loadavg=%.1f\n",
              transport.c_str(), plays, rounds, allFrame.size(), failed, a.p50, a.p99, a.max, fr.p50, fr.p99, fr.max, fr.mean,
              LoadAvg());
  // The order matters: the guard is released, stop() drops what is still waiting, and the joins
  // make sure that no coroutine runs any more when the packets and the other locals it refers to
  // are destroyed.
  guard.reset();
  clients.stop();
  for (auto& t : threads) t.join();
  cams.clear();
  return failed ? 1 : 0;
}

// Tries two values of portBusyWait, each with a facade of its own, and within each four shares of
// busy ports. Failed acquisitions show only in the printed line: the return value is 1 just when
// the setup fails or no free range is found.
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
      // Goes up in steps of range until each port of a block can be bound over UDP. The probe
      // socket closes at the end of its turn, so the block is free again afterwards. The start
      // depends on the process id: pid 1234 begins at 21000 + 34 * 500 = 38000. start stays 0 when
      // no block is found.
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
      // A fixed seed, so that runs with the same range hold the same positions and their walked
      // distances can be compared.
      std::mt19937 rng(7);
      std::shuffle(ports.begin(), ports.end(), rng);
      // Cut down to a whole number: 0.98 of 30 ports is 29.4, so 29 are held and one stays free.
      const auto held = static_cast<size_t>(busyShare * range);
      std::set<uint32_t> heldSet(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(held));
      // These lists keep the ports taken for as long as the sockets live, so they must stay in
      // scope until the last acquisition is done. Each share starts with new lists and a newly
      // found range.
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
        // The server, address and name are parameters and not captures. A coroutine copies its
        // parameters into its frame, while captures stay in the lambda object, which here is a
        // temporary.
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
        // Counts ports handed out although this process holds them; the printed line shows it as
        // held_port_given.
        if (heldSet.count(static_cast<uint32_t>(d->Port))) ++wrong;
        // The distance walked from the last port given, across the end of the range: with range
        // 100, from 30095 to 30003 is (-92 + 100) % 100 = 8. The first acquisition has no
        // predecessor and adds none. A failed one leaves last as it was.
        if (last >= 0) attempts.push_back(double((d->Port - last + range) % range));
        last = d->Port;
        (void)f.Run([](std::shared_ptr<gosip::Server> s, std::string http, std::string name) -> asio::awaitable<gosip::Result> {
          // Closed before the next request, because at 98% of 100 ports only two are free, and
          // receivers left open would soon use them up.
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


// ---------------------------------------------------------------- against the running program

// Keys of the shipped vaz.toml set: {section ("" the top), key, value text}. Every key must be
// in the file (a renamed key would silently leave the default).
std::optional<std::string> SetKeys(const std::string& text, std::vector<std::array<std::string, 3>> changes) {
  // changes is a copy on purpose: an entry's key name is cleared once it has been applied, so what
  // still has a name at the end was not found.
  std::string out, section, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    // Only a line that ends right at the bracket counts as a section header. Keys before the first
    // one belong to the section "".
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else {
      // Spaces before the equals sign are cut off, those at the start of the line are not, so an
      // indented key does not match. A line without an equals sign gives an empty key, which
      // matches nothing.
      const auto eq = line.find('=');
      std::string key = eq == std::string::npos ? std::string() : line.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      for (auto& c : changes)
        if (!c[1].empty() && c[0] == section && c[1] == key) {
          // The whole line is replaced, along with any remark behind the old value. The value goes
          // in as it stands, so a string must bring its own quotes.
          line = key + " = " + c[2];
          c[1].clear();
        }
    }
    out += line + "\n";
  }
  for (const auto& c : changes)
    if (!c[1].empty()) {
      std::fprintf(stderr, "key %s.%s not in vaz.toml\n", c[0].c_str(), c[1].c_str());
      return std::nullopt;
    }
  return out;
}

// Every occurrence of key replaced; false when there was none.
bool ReplaceAll(std::string& text, const std::string& key, const std::string& value) {
  bool any = false;
  // The search goes on behind the inserted value, so a value that contains the key is not replaced
  // again. The key must not be empty, as an empty one would be found at every position without
  // end.
  for (auto p = text.find(key); p != std::string::npos; p = text.find(key, p + value.size())) {
    text.replace(p, key.size(), value);
    any = true;
  }
  return any;
}

// Each try uses a new socket, which closes again at once: an accepted connection is taken as proof
// that the port is served. Returns false when the limit passes first.
bool WaitTcp(uint16_t port, std::chrono::seconds limit) {
  return Eventually(
      [&] {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        return !ec;
      },
      limit);
}

// One HTTP/1.1 exchange on loopback; the answer's body ("" on failure).
asio::awaitable<std::string> HttpCall(uint16_t port, std::string method, std::string path, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string();
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The length is sent only with a body; a GET goes out without one.
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  co_await asio::async_write(s, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string();
  std::string in;
  // Reads until the server closes, which "Connection: close" asks for. The end of the stream
  // arrives as an error in ec, so ec is not a sign of failure here; a missing blank line is. The
  // status code is not looked at, and callers judge the body.
  co_await asio::async_read(s, asio::dynamic_buffer(in, 8 << 20), asio::redirect_error(asio::use_awaitable, ec));
  const auto end = in.find("\r\n\r\n");
  if (end == std::string::npos) co_return std::string();
  // (our answers to these calls carry a length, no chunks)
  co_return in.substr(end + 4);
}

// Blocks the calling thread: run() returns when the one coroutine has ended, so the future is
// ready when get() is called. It uses an io_context of its own and can be called before the
// clients' threads exist.
std::string HttpSync(uint16_t port, const std::string& method, const std::string& path, const std::string& body = "") {
  asio::io_context io;
  auto f = asio::co_spawn(io, HttpCall(port, method, path, body), asio::use_future);
  io.run();
  return f.get();
}

// The program's threads by name.
std::map<std::string, int> Threads(pid_t pid) {
  std::map<std::string, int> by;
  std::error_code ec;
  // With the error code given, a process that has gone yields an empty map instead of an
  // exception. A thread that ends between the listing and the read is still counted, under an
  // empty name.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++by[name];
  }
  return by;
}

// The total first, then the names in the map's alphabetical order, such as "12 (io 10, main 2)".
std::string ThreadText(const std::map<std::string, int>& by) {
  int n = 0;
  std::string parts;
  for (const auto& [name, k] : by) {
    n += k;
    parts += (parts.empty() ? "" : ", ") + name + " " + std::to_string(k);
  }
  return std::to_string(n) + " (" + parts + ")";
}

// An empty map, from a process that is gone, gives 0.
int Total(const std::map<std::string, int>& by) {
  int n = 0;
  for (const auto& kv : by) n += kv.second;
  return n;
}

// The release program in a folder of its own, stopped (SIGTERM, then SIGKILL) at the end.
struct Program {
  // Above 0 while there is a child that has not been waited for. It stays -1 when the start failed
  // and goes back to -1 once Alive has seen the child end.
  pid_t pid = -1;
  Program(const fs::path& root, const std::string& bin) {
    const auto self = root / "ombrino";
    std::error_code ec;
    // A link costs no copying of a large binary but works only within one file system, so a copy
    // is the fallback. If both fail, pid stays -1 and the caller reports that the program did not
    // come up.
    fs::create_hard_link(bin, self, ec);
    if (ec) fs::copy_file(bin, self, fs::copy_options::overwrite_existing, ec);
    if (ec) return;
    // no LAN multicast from a bench; no log copy on the output
    setenv("OMBRINO_DISCOVERY", "false", 1);
    unsetenv("WITHDEBUG");
    // The child inherits the environment as it is now, so the changes above must come before this
    // line.
    pid = sip::testing::SpawnIn(root, self.string(), {}, root / "stdout.txt");
  }
  // Also collects the child if it has ended. pid is then cleared, so that the destructor does not
  // signal a number the system may have given to another process, and died keeps it for the name
  // of the saved output.
  bool Alive() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
      died = pid;
      pid = -1;
    }
    return pid > 0;
  }
  pid_t died = -1;
  ~Program() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 400 turns of 50 ms give the program 20 seconds to end by itself before it is killed.
    for (int i = 0; i < 400; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// The same i must name the same camera in ids.csv, in start_play and in stop_play. sipp takes its
// ids from the file, and the HTTP calls build them here again.
std::string RunDev(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "3402000000118%07d", i);
  return b;
}
std::string RunCam(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "3402000000131%07d", i);
  return b;
}

// A packet socket on lo that takes only IPv4 UDP and TCP to port (a classic BPF filter on the
// IP header: the protocol, then the destination port after the header's own length).
int WatchSip(uint16_t port) {
  // SOCK_DGRAM takes the link header off, so offset 0 is the first byte of the IP header, both for
  // the filter below and for IpPayload. The caller owns the returned descriptor; -1 means no
  // permission or a failed setup.
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) return -1;
  // The two jump numbers say how many instructions to skip when the test holds and when it does
  // not. UDP skips the TCP test, any other protocol but TCP skips 3 to the "return 0", and a
  // matching port skips 1 over it to take the packet. An added instruction means counting these
  // again. The port is in host order, because the filter's loads already convert from network
  // order.
  sock_filter code[] = {
      {BPF_LD | BPF_B | BPF_ABS, 0, 0, 9},       // the protocol
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 17},     // UDP
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 6},      // TCP
      {BPF_LDX | BPF_B | BPF_MSH, 0, 0, 0},      // x: the IP header's length
      {BPF_LD | BPF_H | BPF_IND, 0, 0, 2},       // the destination port
      {BPF_JMP | BPF_JEQ | BPF_K, 1, 0, port},
      {BPF_RET | BPF_K, 0, 0, 0},
      {BPF_RET | BPF_K, 0, 0, 0xFFFF},
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_IP);
  at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The UDP or TCP payload of an IPv4 packet.
std::string_view IpPayload(const char* p, size_t n) {
  if (n < 20) return {};
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. For UDP the payload then
  // starts at 20 + 8 = 28.
  const size_t ihl = (static_cast<uint8_t>(p[0]) & 0x0F) * 4u;
  const uint8_t proto = static_cast<uint8_t>(p[9]);
  size_t off = ihl + (proto == 17 ? 8 : 0);
  // The high four bits at byte 12 of the TCP header give its length in words, options included:
  // 0x80 is 8 * 4 = 32, so the payload starts at 52. A segment without data, such as a bare
  // acknowledgement, comes back empty.
  if (proto == 6 && n >= ihl + 13) off = ihl + (static_cast<uint8_t>(p[ihl + 12]) >> 4) * 4u;
  return off < n ? std::string_view(p + off, n - off) : std::string_view();
}

// What the watcher needs from one request. The port is 0 when there is no video line, and the call
// id ties an ACK to the INVITE whose port it confirms.
struct SipSeen {
  std::string method, callId;
  uint16_t port = 0;  // the SDP's m=video port
};

// The requests in a datagram or segment (a TCP segment may carry more than one).
std::vector<SipSeen> SipRequests(std::string_view d) {
  std::vector<SipSeen> out;
  std::vector<size_t> starts;
  // A match counts only at the start of the data or of a line, so the same words in the middle of
  // a header are not taken for a request.
  for (const char* m : {"INVITE sip:", "ACK sip:"})
    for (auto p = d.find(m); p != std::string_view::npos; p = d.find(m, p + 1))
      if (p == 0 || d[p - 1] == '\n') starts.push_back(p);
  // The search went method by method, so the positions are out of order. Sorted, each message runs
  // up to the start of the next one.
  std::sort(starts.begin(), starts.end());
  for (size_t k = 0; k < starts.size(); ++k) {
    const auto msg = d.substr(starts[k], k + 1 < starts.size() ? starts[k + 1] - starts[k] : std::string_view::npos);
    SipSeen s;
    s.method = std::string(msg.substr(0, msg.find(' ')));
    // The call id header has a long and a compact name, and the first one found is used.
    for (const char* h : {"\nCall-ID:", "\ni:"})
      if (auto c = msg.find(h); c != std::string_view::npos) {
        auto v = msg.substr(c + std::strlen(h));
        v = v.substr(0, v.find('\r'));
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        s.callId = std::string(v);
        break;
      }
    // "\nm=video " is nine characters. The six after it hold at most five digits and the space,
    // where atoi stops: "30002 " gives 30002.
    if (auto m = msg.find("\nm=video "); m != std::string_view::npos) s.port = static_cast<uint16_t>(std::atoi(std::string(msg.substr(m + 9, 6)).c_str()));
    if (!s.callId.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Writes the settings, starts the program, lets one sipp process register the cameras, and then
// runs the rounds over HTTP. Three kinds of threads help: the clients' two, a watcher that starts
// the senders, and a sampler per round that counts the program's threads. Returns 0 only when each
// play gave a picture and the program is still running at the end.
int RunRunning(const std::string& bin, int plays, const std::string& transport, int rounds) {
  const bool tcpMode = transport == "TCP";
  TempDir tmp("gb_run_bench");
  const auto pkts = rtptest::PacketizePs(ReadBytes(MakeCameraPs(tmp.path, 10)), rtptest::PsRtpOptions{}, nullptr);
  if (pkts.empty()) {
    std::fprintf(stderr, "no PS made (ffmpeg?)\n");
    return 1;
  }
  const fs::path root = tmp.path / "root", configs = root / "configs";
  fs::create_directories(configs);
  const uint16_t appHttp = FreePort(), appSip = FreePort(), vazHttp = FreePort(), rtmp = FreePort(), gbSip = FreePort();
  // SetKeys writes values as they stand, so strings are quoted here, while numbers and booleans go
  // in bare.
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  std::ofstream(configs / "config.toml") << "[Server]\nDefaultUsername = 'admin'\nDefaultPassword = 'owner-set-pw'\n"
                                         << "[Server.HTTP]\nLanIP = '127.0.0.1'\nWanIP = '127.0.0.1'\nPort = '127.0.0.1:" << appHttp
                                         << "'\n[Server.HTTPS]\nPort = 0\n[Data.Database]\nDsn = 'data.db'\n"
                                         << "[Sip]\nHost = '127.0.0.1'\nPort = '" << appSip << "'\n"
                                         << "[[VAZ]]\nServerID = 'local'\nLanIP = '127.0.0.1'\nWanIP = '127.0.0.1'\nHTTPPort = "
                                         << vazHttp << "\n[Log]\nDir = './logs'\n";
  auto vaz = SetKeys(sip::testing::ReadFile(std::string(OMBRINO_SOURCE_DIR) + "/configs/vaz.toml"),
                     {{"", "LanIP", q("127.0.0.1")},
                      {"", "WanIP", q("127.0.0.1")},
                      {"", "ServerId", q("bench")},
                      {"RtmpConfig", "Addr", q("127.0.0.1:" + std::to_string(rtmp))},
                      {"DefaultHttpConfig", "HttpListenAddr", q("127.0.0.1:" + std::to_string(vazHttp))},
                      {"DefaultHttpConfig", "HttpsListenAddr", q("")},
                      {"RtspConfig", "Enable", "false"},
                      {"LogConfig", "Filename", q("vazlogs/vaz.log")},
                      {"Gb28181Config", "Enable", "true"},
                      {"Gb28181Config", "ListenAddr", q("127.0.0.1")},
                      {"Gb28181Config", "SipIP", q("127.0.0.1")},
                      {"Gb28181Config", "SipPort", std::to_string(gbSip)},
                      {"Gb28181Config", "Password", q("12345678")},
                      {"Gb28181Config.MediaConfig", "MediaIp", q("127.0.0.1")}});
  if (!vaz) return 1;
  std::ofstream(configs / "vaz.toml") << *vaz;

  // The cameras: the built-in server's device scenarios, one line of ids each, and after the
  // ACK the offered port written to our pipe.
  const std::string scenarios = std::string(OMBRINO_SOURCE_DIR) + "/vidadedav/pkg/gb28181/sip/testdata/sipp";
  const fs::path sippDir = tmp.path / "sipp";
  fs::create_directories(sippDir);
  // The user name must be replaced before the general "[dev]", which would otherwise match inside
  // it and put a field there. The chain stops at the first text that is not found. The longer
  // pause, one hour instead of two minutes, keeps the cameras' calls open through all the rounds.
  std::string device = sip::testing::ReadFile(scenarios + "/builtin_device.xml");
  // (sipp takes no field inside its authentication keyword; the user name is any)
  const bool edited = ReplaceAll(device, "username=[dev]", "username=gb") && ReplaceAll(device, "[dev]", "[field0]") &&
                      ReplaceAll(device, "<pause milliseconds=\"120000\"/>", "<pause milliseconds=\"3600000\"/>");
  if (!edited) {
    std::fprintf(stderr, "the sipp scenario changed: the bench's edits no longer apply\n");
    return 1;
  }
  std::ofstream(sippDir / "device.xml") << device;
  {
    std::ofstream ids(sippDir / "ids.csv");
    // sipp hands the lines out in order, one per call, and [field0] is the part before the
    // semicolon.
    ids << "SEQUENTIAL\n";
    for (int i = 0; i < plays; ++i) ids << RunDev(i) << ";\n";
  }

  // Declared after tmp and before sipp: on return the cameras end first, then the program, and its
  // folder is removed last.
  Program prog(root, bin);
  if (prog.pid <= 0 || !WaitTcp(appHttp, 90s) || !WaitTcp(vazHttp, 30s) || !WaitTcp(gbSip, 30s)) {
    std::fprintf(stderr, "ombrino did not come up:\n%s\n", sip::testing::ReadFile(root / "stdout.txt").c_str());
    return 1;
  }
  // Counts the devices that show exactly one channel. An empty or broken answer parses to a
  // discarded value and counts as 0, so the wait below simply tries again.
  const auto listed = [&] {
    auto j = nlohmann::json::parse(HttpSync(vazHttp, "GET", "/api/gb/device_infos"), nullptr, false);
    int n = 0;
    if (j.is_object() && j.contains("data") && j["data"]["device_items"].is_array())
      for (auto& d : j["data"]["device_items"])
        if (d["channels"].is_array() && d["channels"].size() == 1) ++n;
    return n;
  };
  // Picked here and not left to sipp, because the packet filter below must know the port.
  const uint16_t sippPort = FreePort();
  // -m, -r and -l are all the number of cameras: that many calls in total, started within about a
  // second, and all open at the same time.
  sip::testing::Sipp sipp(sippDir, {"-sf", (sippDir / "device.xml").string(), "-oocsf", scenarios + "/churn_answers.xml",
                                    "-inf", (sippDir / "ids.csv").string(), "-m", std::to_string(plays), "-r", std::to_string(plays),
                                    "-l", std::to_string(plays), "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-t",
                                    tcpMode ? "t1" : "u1", "-timeout", "3600s", std::string("127.0.0.1:") + std::to_string(gbSip)});
  if (!Eventually([&] { return listed() == plays; }, 90s)) {
    std::fprintf(stderr, "cameras not listed: %d of %d\n%s\n", listed(), plays, sipp.Log().c_str());
    return 1;
  }
  const auto threadsIdle = Threads(prog.pid);
  std::printf("program pid %d, threads with %d cameras registered, before any play: %s\n", prog.pid, plays,
              ThreadText(threadsIdle).c_str());

  if (const char* hold = getenv("PLAY_BENCH_HOLD")) {  // and before the plays
    std::printf("holding %s s\n", hold);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  asio::io_context clients;
  auto guard = asio::make_work_guard(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });
  // The ports the cameras were offered, each sent to at once.
  std::mutex mu;
  // One flag per round, replaced under mu when the round ends. A sender keeps the flag it was
  // given, so stopping one round cannot stop the senders of the next.
  auto roundStop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> notified{0};
  std::vector<Clock::time_point> notifiedAt, invitedAt;  // under mu
  // The camera sends from its ACK on: the INVITEs and ACKs to sipp are read off loopback (sipp
  // running a command per call would hold all its calls while it forks).
  const int watchFd = WatchSip(sippPort);
  if (watchFd < 0) {
    std::fprintf(stderr, "no packet socket on lo (root needed): %s\n", std::strerror(errno));
    return 1;
  }
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    // Both containers belong to the watcher thread alone and need no lock. They are kept across
    // the rounds and grow by one entry per call.
    std::map<std::string, uint16_t> offered;  // Call-ID: the INVITE's port
    std::set<std::string> started;
    std::vector<char> buf(70000);
    while (watching.load()) {
      pollfd pf{watchFd, POLLIN, 0};
      // The 100 ms limit lets the loop look at watching again when no packet comes, so the join at
      // the end does not hang.
      if (poll(&pf, 1, 100) <= 0) continue;
      sockaddr_ll from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(watchFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;  // (lo shows each packet twice)
      for (const auto& m : SipRequests(IpPayload(buf.data(), static_cast<size_t>(n)))) {
        // emplace reports false for a call id already known, so a repeated INVITE neither counts
        // twice nor changes the port.
        if (m.method == "INVITE" && m.port && offered.emplace(m.callId, m.port).second) {
          std::lock_guard l(mu);
          invitedAt.push_back(Clock::now());
        }
        // The insert comes last, so only an ACK with a known INVITE marks its call as started. A
        // repeated ACK fails there and does not start a second sender to the same port.
        if (m.method != "ACK" || !offered.count(m.callId) || !started.insert(m.callId).second) continue;
        std::shared_ptr<std::atomic<bool>> stop;
        {
          std::lock_guard l(mu);
          stop = roundStop;
          notifiedAt.push_back(Clock::now());
        }
        ++notified;
        asio::co_spawn(clients, SendPs(pkts, offered[m.callId], tcpMode, stop), asio::detached);
      }
    }
  });

  std::vector<double> allFrame, allAnswer;
  int failed = 0, peakThreads = 0;
  std::map<std::string, int> peakBy, afterBy;
  for (int round = 0; round < rounds; ++round) {
    struct One {
      Clock::time_point t0, answered, frame;
      bool framed = false;
      std::string err;
    };
    std::vector<std::shared_ptr<One>> all;
    std::atomic<int> finished{0};
    std::atomic<bool> sampling{true};
    // The sampler thread writes these two, and this thread reads them only after the join, so they
    // need no lock.
    int roundPeak = 0;
    std::map<std::string, int> roundPeakBy;
    std::thread sampler([&] {
      while (sampling.load()) {
        auto by = Threads(prog.pid);
        if (Total(by) > roundPeak) roundPeak = Total(by), roundPeakBy = by;
        // A peak shorter than the pause between two samples can be missed, so the result is the
        // highest count seen.
        std::this_thread::sleep_for(5ms);
      }
    });
    const double load0 = LoadAvg();
    pid_t perf = -1;
    if (const char* out = getenv("PLAY_BENCH_PERF")) {
      const std::string file = std::string(out) + "." + transport + "." + std::to_string(round), target = std::to_string(prog.pid);
      perf = fork();
      if (perf == 0) {
        // PLAY_BENCH_PERF_DWARF: call graphs from DWARF (the release build keeps no frame pointers)
        const char* graph = getenv("PLAY_BENCH_PERF_DWARF") ? "dwarf,32768" : "fp";
        execl("/usr/bin/perf", "perf", "record", "-q", "-F", "999", "--call-graph", graph, "-p", target.c_str(), "-o", file.c_str(),
              nullptr);
        _exit(127);
      }
      std::this_thread::sleep_for(1s);  // perf attached
    }
    // Reset after the wait for perf and right before the first call, so that late packets of the
    // last round do not count in this one.
    notified = 0;
    {
      std::lock_guard l(mu);
      notifiedAt.clear();
      invitedAt.clear();
    }
    // INVITEs and ACKs seen on the wire are not matched to their calls, so their times count from
    // this common start. The answer and frame times count from each call's own t0, so the two
    // groups cannot be subtracted from each other.
    const auto roundStart = Clock::now();
    for (int i = 0; i < plays; ++i) {
      auto one = std::make_shared<One>();
      all.push_back(one);
      const std::string name = "gbrun_" + std::to_string(round) + "_" + std::to_string(i);
      const std::string body = nlohmann::json{{"device_id", RunDev(i)}, {"channel_id", RunCam(i)}, {"stream_name", name},
                                              {"network", tcpMode ? "tcp" : "udp"}}.dump();
      one->t0 = Clock::now();
      asio::co_spawn(clients, HttpCall(vazHttp, "POST", "/api/gb/start_play", body),
                     [&, one, name](std::exception_ptr, std::string answer) {
                       one->answered = Clock::now();
                       auto j = nlohmann::json::parse(answer, nullptr, false);
                       // Text that is not JSON gives a discarded value, and a missing code reads
                       // as -1. Both count as a failed play, with the answer kept as its error.
                       if (!j.is_object() || j.value("code", -1) != 0) {
                         one->err = answer.empty() ? "no answer" : answer;
                         ++finished;
                         return;
                       }
                       asio::co_spawn(clients, FirstFrame("127.0.0.1:" + std::to_string(vazHttp), name),
                                      [&, one](std::exception_ptr, std::optional<Clock::time_point> t) {
                                        if (t) one->frame = *t, one->framed = true;
                                        else one->err = "no frame";
                                        ++finished;
                                      });
                     });
    }
    Eventually([&] { return finished.load() == plays; }, 60s);
    // The sampler must have ended before its peak is read, and the joined thread is also what lets
    // the next round start one of its own.
    sampling = false;
    sampler.join();
    if (perf > 0) {
      kill(perf, SIGINT);
      waitpid(perf, nullptr, 0);
    }
    std::vector<double> toAnswer, toFrame, answerToFrame;
    int roundFailed = 0;
    for (auto& one : all) {
      if (one->framed) {
        toAnswer.push_back(Ms(one->answered - one->t0));
        toFrame.push_back(Ms(one->frame - one->t0));
        answerToFrame.push_back(Ms(one->frame - one->answered));
      } else {
        ++roundFailed;
        std::fprintf(stderr, "play failed: %s\n", one->err.c_str());
      }
    }
    failed += roundFailed;
    allAnswer.insert(allAnswer.end(), toAnswer.begin(), toAnswer.end());
    allFrame.insert(allFrame.end(), toFrame.begin(), toFrame.end());
    std::vector<double> toPort, toInvite;
    {
      std::lock_guard l(mu);
      for (auto t : notifiedAt) toPort.push_back(Ms(t - roundStart));
      for (auto t : invitedAt) toInvite.push_back(Ms(t - roundStart));
    }
    auto a = Of(toAnswer), fr = Of(toFrame), af = Of(answerToFrame), po = Of(toPort), iv = Of(toInvite);
    std::printf("round %d: from the first call: INVITE seen p50 %.1f p99 %.1f ms, ACK seen p50 %.1f p99 %.1f ms\n", round, iv.p50,
                iv.p99, po.p50, po.p99);
    std::printf("round %d: load %.2f; start_play answered p50 %.1f p99 %.1f ms; answer to first frame p50 %.1f p99 %.1f ms; "
                "first frame p50 %.1f p99 %.1f max %.1f ms; failed %d; ACKs seen %d\n",
                round, load0, a.p50, a.p99, af.p50, af.p99, fr.p50, fr.p99, fr.max, roundFailed, notified.load());
    std::printf("round %d: threads at most during the plays: %s\n", round, ThreadText(roundPeakBy).c_str());
    std::fflush(stdout);
    // The names are kept together with the number, so the peak of all rounds can still be told
    // apart by thread.
    if (roundPeak > peakThreads) peakThreads = roundPeak, peakBy = roundPeakBy;
    // every play stopped (BYE, receiver closed), then the senders
    std::atomic<int> stopped{0};
    // The same three names as in start_play, built again from round and i. The answers are only
    // counted, so a refused stop does not hold up the round.
    for (int i = 0; i < plays; ++i)
      asio::co_spawn(clients,
                     HttpCall(vazHttp, "POST", "/api/gb/stop_play",
                              nlohmann::json{{"device_id", RunDev(i)}, {"channel_id", RunCam(i)},
                                             {"stream_name", "gbrun_" + std::to_string(round) + "_" + std::to_string(i)}}.dump()),
                     [&](std::exception_ptr, std::string) { ++stopped; });
    Eventually([&] { return stopped.load() == plays; }, 60s);
    {
      std::lock_guard l(mu);
      // Setting the old flag and putting a new one in its place happen under one lock, so the
      // watcher gets either a flag that stops with this round or one that belongs to the next.
      roundStop->store(true);
      roundStop = std::make_shared<std::atomic<bool>>(false);
    }
    std::this_thread::sleep_for(3s);  // the senders and the players end
    afterBy = Threads(prog.pid);
    std::printf("round %d: threads after the plays stopped: %s\n", round, ThreadText(afterBy).c_str());
  }
  auto a = Of(allAnswer), fr = Of(allFrame);
  std::printf("running transport=%s plays=%d rounds=%d samples=%zu failed=%d start_play_answered p50=%.1f p99=%.1f ms "
              "first_frame p50=%.1f p99=%.1f max=%.1f mean=%.1f ms threads before=%d peak=%d after=%d loadavg=%.2f\n",
              transport.c_str(), plays, rounds, allFrame.size(), failed, a.p50, a.p99, fr.p50, fr.p99, fr.max, fr.mean,
              Total(threadsIdle), peakThreads, Total(afterBy), LoadAvg());
  if (const char* hold = getenv("PLAY_BENCH_HOLD")) {  // time to look at the program's threads after
    std::printf("holding %s s\n", hold);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold)));
  }
  // The watcher goes first, as it polls the descriptor closed next and starts senders on clients.
  // Only then is clients stopped and joined, after which nothing refers to the packets any more.
  watching = false;
  watcher.join();
  close(watchFd);
  guard.reset();
  clients.stop();
  for (auto& t : threads) t.join();
  // A program that died during the bench makes the run fail even if every play had shown its
  // picture before.
  if (!prog.Alive()) {
    // its output kept for a look (the temporary folder goes)
    const auto kept = fs::temp_directory_path() / ("gb_run_bench_died_" + std::to_string(prog.died) + ".txt");
    std::error_code ec;
    fs::copy_file(root / "stdout.txt", kept, fs::copy_options::overwrite_existing, ec);
    std::fprintf(stderr, "ombrino ended during the bench; its output: %s\n", kept.c_str());
    return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments the play mode runs with its defaults. "running" without a program path and
  // an unknown mode both end at the usage text with code 2, while a failed run gives 1.
  const std::string mode = argc > 1 ? argv[1] : "play";
  // The port search uses no cameras, so that mode also works where sipp is not installed.
  if (!sip::testing::HaveSipp() && (mode == "play" || mode == "running")) {
    std::fprintf(stderr, "sipp not installed\n");
    return 1;
  }
  if (mode == "play")
    return RunPlays(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? argv[3] : "UDP", argc > 4 ? std::atoi(argv[4]) : 3);
  if (mode == "running" && argc > 2)
    return RunRunning(argv[2], argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 ? argv[4] : "UDP", argc > 5 ? std::atoi(argv[5]) : 3);
  if (mode == "ports")
    return RunPorts(argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100, argc > 3 ? std::atoi(argv[3]) : 30);
  std::fprintf(stderr, "usage: gb_play_bench play [plays] [UDP|TCP] [rounds] | running OMBRINO_BIN [plays] [UDP|TCP] [rounds] | "
                       "ports [range] [acquisitions]\n");
  return 2;
}
