// Whole-path load: N PubSessions on one event loop pinned to one core receive N paced
// PS-over-RTP streams over loopback UDP (1% loss, reordering). Reports the receiving core's
// CPU use, the packets taken against those sent, and the resident memory per stream.
//   ps_ingest_load --streams 300 --mbps 4 --seconds 20 --cpu 2 [--senders 3] [--loss 100 (0: none)]
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ps_ingest/ps_ingest_stream.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Resident memory of this process in kB, from the VmRSS line of /proc. The offset 6 skips the
// matched prefix, and atol skips the blanks before the number. Without such a line the result is
// 0.
long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Acts on the calling thread, so the event loop thread calls it on itself before it enters run().
void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// CPU time used by thread t alone, which keeps the senders' work out of the receive figure. The
// thread must not have been joined yet.
double threadCpuSec(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 100, seconds = 20, cpu = 0, senders = 3, lossEvery = 100;
  double mbps = 4.0;
  // Arguments are read as name and value pairs: an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--streams") streams = std::atoi(argv[i + 1]);
    else if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--cpu") cpu = std::atoi(argv[i + 1]);
    else if (a == "--mbps") mbps = std::atof(argv[i + 1]);
    else if (a == "--senders") senders = std::atoi(argv[i + 1]);
    else if (a == "--loss") lossEvery = std::atoi(argv[i + 1]);
  }
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);

  // One 10 s stream, replayed with running sequence numbers and timestamps.
  const auto pkts = psbench::LossyPackets(10, mbps, lossEvery);
  // Bytes 2 and 3 of an RTP header hold the sequence number. The maximum is taken because
  // reordering can leave a lower number last. If the highest is 999, span becomes 1000 and the
  // third replay (round 2) adds 2000.
  uint32_t span = 0;  // sequence numbers one replay uses
  for (const auto& p : pkts) span = std::max<uint32_t>(span, uint32_t(p.raw[2]) << 8 | p.raw[3]);
  span += 1;
  const double pktPerSec = double(pkts.size()) / 10.0;

  // Read after the packets are built, so the replay data is not charged to the streams.
  const long rss0 = rssKb();
  asio::io_context ioc(1);
  // Keeps run() from returning while no session has been spawned yet.
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&] {
    pin(cpu);
    ioc.run();
  });
  std::vector<std::shared_ptr<mediaserver::PubSession>> sessions;
  std::vector<int> ports;
  std::atomic<uint64_t> avpackets{0};
  for (int i = 0; i < streams; ++i) {
    auto s = mediaserver::NewPubSession("load" + std::to_string(i), ioc.get_executor());
    // The callback runs on the loop thread while main owns the counter. Relaxed order is enough
    // for a plain count that guards no other data.
    s->WithOnAvPacket([&](base::AvPacket) { avpackets.fetch_add(1, std::memory_order_relaxed); });
    s->WithSnapshotSink([](const std::string&, base::SharedBytes) {});
    auto [port, err] = s->Listen(0, "UDP");
    if (err) {
      std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
      return 1;
    }
    ports.push_back(port);
    asio::co_spawn(ioc, s->RunLoop(), [](std::exception_ptr, mediaserver::Error) {});
    sessions.push_back(std::move(s));
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> sendThreads;
  const auto start = Clock::now();
  // Sender k serves streams k, k + senders and so on: with 3 senders, sender 1 has 1, 4, 7. Each
  // stream thus has one sender, and its packets leave in list order.
  for (int k = 0; k < senders; ++k) {
    sendThreads.emplace_back([&, k] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      int big = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      std::vector<size_t> next(size_t(streams), 0);  // packets sent per stream
      // Each packet is copied here whole before its header is rewritten, so none may be longer
      // than 2000 bytes.
      std::vector<uint8_t> buf(2000);
      while (!stop.load()) {
        const double el = std::chrono::duration<double>(Clock::now() - start).count();
        // By the offset below, stream 50 runs 20 ms behind stream 0, while stream 100 is in step
        // with stream 0 again.
        for (int i = k; i < streams; i += senders) {
          // Streams start staggered over the first 10 ms of each second.
          // Like a camera: each picture's packets leave together at the picture's time; the
          // streams are spread over one frame interval.
          const double at = el - 0.04 * (i % 100) / 100.0;
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(uint16_t(ports[size_t(i)]));
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // n refers into next, so progress survives between passes. Everything already due goes
          // out in one burst, which also catches up after a late wake-up. The break skips ++n, so
          // the packet not yet due is tried again on the next pass.
          for (size_t& n = next[size_t(i)]; at > 0; ++n) {
            const auto& p = pkts[n % pkts.size()];
            const uint32_t round = uint32_t(n / pkts.size());
            // Due time in seconds from the stream's start: in round 2, a packet 45000 ticks after
            // the first is due at 20.5 s.
            if (10.0 * round + double(p.scr90k - pkts.front().scr90k) / 90000.0 > at) break;
            std::memcpy(buf.data(), p.raw.data(), p.raw.size());
            // The cast keeps the low 16 bits, so numbers wrap as RTP expects: 10000 in round 2
            // with a span of 30000 gives 70000, sent as 4464.
            const uint16_t seq = uint16_t((uint32_t(p.raw[2]) << 8 | p.raw[3]) + round * span);
            // 900000 is 10 s at 90 kHz, the length of one replay, so timestamps run on across the
            // seam.
            const uint32_t ts = (uint32_t(p.raw[4]) << 24 | uint32_t(p.raw[5]) << 16 | uint32_t(p.raw[6]) << 8 | p.raw[7]) +
                                round * 900000u;
            // Only the copy is changed; pkts is shared by all the sender threads and must stay as
            // built.
            buf[2] = uint8_t(seq >> 8), buf[3] = uint8_t(seq);
            buf[4] = uint8_t(ts >> 24), buf[5] = uint8_t(ts >> 16), buf[6] = uint8_t(ts >> 8), buf[7] = uint8_t(ts);
            sendto(fd, buf.data(), p.raw.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sent.fetch_add(1, std::memory_order_relaxed);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      close(fd);
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(3));  // warm-up: lists and buffers fill
  auto fedNow = [&] {
    uint64_t f = 0;
    for (auto& s : sessions) f += s->FedPackets();
    return f;
  };
  // CPU time and packet counts are running totals, so a reading on each side of the sleep leaves
  // the warm-up out of the result.
  const double cpu0 = threadCpuSec(loop.native_handle());
  const auto t0 = Clock::now();
  const uint64_t sent0 = sent.load(), fed0 = fedNow();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu1 = threadCpuSec(loop.native_handle());
  const auto t1 = Clock::now();
  const uint64_t sent1 = sent.load(), fed1 = fedNow();
  const long rss1 = rssKb();

  stop = true;
  for (auto& t : sendThreads) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drain the socket buffers
  // Covers the whole run, warm-up included, and is read after the senders have ended and the drain
  // pause has passed. The minimum of 1 avoids dividing by zero.
  const double overall = 100.0 * double(fedNow()) / double(std::max<uint64_t>(1, sent.load()));
  for (auto& s : sessions) s->Dispose();
  work.reset();
  // Makes run() return even if handlers are still queued; otherwise the join below could wait on
  // them.
  ioc.stop();
  loop.join();

  const double wall = std::chrono::duration<double>(t1 - t0).count();
  const double cpuPct = 100.0 * (cpu1 - cpu0) / wall;
  // Packets queued at the window's edges shift this slightly: 10010 taken against 10000 sent
  // prints as 100.10%.
  const double taken = sent1 > sent0 ? 100.0 * double(fed1 - fed0) / double(sent1 - sent0) : 0;
  std::printf("streams=%d mbps=%.1f pkt/s/stream=%.0f: receive core %.1f%% (%.3f%% per stream), taken %.2f%% of %llu packets, "
              "%.0f packets/s, rss %+.1f MiB (%.0f KiB per stream), avpackets %llu, all packets taken %.2f%%\n",
              streams, mbps, pktPerSec, cpuPct, cpuPct / streams, taken, static_cast<unsigned long long>(sent1 - sent0),
              double(fed1 - fed0) / wall, double(rss1 - rss0) / 1024, double(rss1 - rss0) / streams,
              static_cast<unsigned long long>(avpackets.load()), overall);
  return 0;
}
