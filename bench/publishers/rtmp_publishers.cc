// N RTMP publishers against a running server: each publishes its own stream name with the
// tags of one FLV file (a camera-like recording made by ffmpeg), paced by their timestamps and
// looped, for the given seconds; then all of them close at once.
//
//   rtmp_publishers --url rtmp://127.0.0.1:1935/live/ --flv cam.flv --publishers 200
//                   --seconds 10 [--prefix r1_] [--threads 2]
//
// Prints "published P of N, failed F, messages M" and exits 0 when every publisher published.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/pkg/logic/group_relay.h"
#include "vidadedav/pkg/rtmp/push_session.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string url, flv, prefix = "pub";
  int publishers = 200, seconds = 10, threads = 2;
};

// Returns false for an unknown option or an unusable value. A count that is not a number becomes 0
// through atoi and fails the checks at the end. A last option without a value is ignored.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--url") o.url = v;
    else if (k == "--flv") o.flv = v;
    else if (k == "--prefix") o.prefix = v;
    else if (k == "--publishers") o.publishers = std::atoi(v.c_str());
    else if (k == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (k == "--threads") o.threads = std::atoi(v.c_str());
    else return false;
  }
  return !o.url.empty() && !o.flv.empty() && o.publishers > 0 && o.seconds > 0 && o.threads > 0;
}

// Filled once before the loops start, then read by every publisher on all threads, so it must not
// change while they run.
struct Media {
  std::vector<base::RtmpMsg> head;  // metadata and sequence headers, sent once
  std::vector<base::RtmpMsg> av;    // the rest, looped
  uint32_t duration = 0;            // of av, in ms (one frame beyond the last timestamp)
};

// Reads the whole file into memory and sorts its tags into head and av. Fails on an empty or
// unreadable file, a parse error, or a file with no tags for av.
bool LoadFlv(const std::string& path, Media& m) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  httpflv::TagReader r(true);
  auto err = r.Feed(bytes, [&](httpflv::Tag& t) {
    auto msg = logic::detail::FlvTagToRtmpMsg(t.Header.Type, t.Header.Timestamp, t.Payload());
    if (t.IsMetadata() || t.IsVideoKeySeqHeader() || t.IsAacSeqHeader()) m.head.push_back(std::move(msg));
    else m.av.push_back(std::move(msg));
    return vornikerrors::Error();
  });
  if (err || m.av.empty()) return false;
  // The extra 40 ms keeps the seam between loops one frame wide: a last timestamp of 9960 gives
  // 10000, so a tag at 0 is sent at 10000 in the second loop.
  m.duration = m.av.back().Header.TimestampAbs + 40;
  return true;
}

struct Counts {
  std::atomic<int> published{0}, failed{0};
  std::atomic<uint64_t> messages{0};
};

// url is taken by value because the coroutine runs after the caller's temporary string is gone.
// media and c are references, and main keeps both alive until the threads are joined. A publisher
// that breaks off while sending media counts as both published and failed.
asio::awaitable<void> Publish(std::string url, const Media& media, Clock::time_point end, Counts& c) {
  auto s = std::make_shared<rtmp::PushSession>();
  if (auto err = co_await s->Push(url)) {
    std::fprintf(stderr, "%s: %s\n", url.c_str(), err.Text().c_str());
    c.failed++;
    co_return;
  }
  c.published++;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Taken after the publish succeeds, so a slow connection does not cause a burst of overdue
  // messages.
  auto start = Clock::now();
  for (const auto& m : media.head)
    if (co_await s->WriteMsg(m)) break;
  for (uint32_t loop = 0; Clock::now() < end; ++loop) {
    for (const auto& m : media.av) {
      // Works on a copy, since the timestamp changes with each loop and the original is shared.
      base::RtmpMsg out = m;
      out.Header.TimestampAbs = m.Header.TimestampAbs + loop * media.duration;
      // Deadlines are absolute, so delays do not add up; one already past completes at once and
      // the publisher catches up.
      timer.expires_at(start + std::chrono::milliseconds(out.Header.TimestampAbs));
      co_await timer.async_wait(asio::use_awaitable);
      // The wait may have passed the end. This break leaves only the inner loop, and the outer
      // condition then stops the publisher.
      if (Clock::now() >= end) break;
      if (co_await s->WriteMsg(out) || co_await s->Flush()) {
        c.failed++;
        s->Dispose();
        co_return;
      }
      c.messages++;
    }
  }
  s->Dispose();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: rtmp_publishers --url rtmp://host:port/app/ --flv file --publishers N --seconds S "
                 "[--prefix P] [--threads T]\n");
    return 2;
  }
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelError);
  Media media;
  if (!LoadFlv(o.flv, media)) {
    std::fprintf(stderr, "cannot read %s as FLV\n", o.flv.c_str());
    return 2;
  }
  // Held by pointer because an io_context cannot be moved when the vector grows.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int i = 0; i < o.threads; ++i) loops.push_back(std::make_unique<asio::io_context>());
  Counts c;
  // One deadline for all publishers, fixed before any connects: connecting uses up part of the
  // seconds, and they all stop together.
  auto end = Clock::now() + std::chrono::seconds(o.seconds);
  for (int i = 0; i < o.publishers; ++i) {
    auto& io = *loops[static_cast<size_t>(i % o.threads)];
    // Publishers are dealt out in turn: with 2 threads, number 5 goes to loop 1. They are spawned
    // before run(), which gives each loop work and lets it return once its publishers finish.
    asio::co_spawn(io, Publish(o.url + o.prefix + std::to_string(i), media, end, c), asio::detached);
  }
  std::vector<std::thread> ts;
  for (auto& l : loops) ts.emplace_back([&l] { l->run(); });
  for (auto& t : ts) t.join();
  std::printf("published %d of %d, failed %d, messages %llu\n", c.published.load(), o.publishers, c.failed.load(),
              static_cast<unsigned long long>(c.messages.load()));
  // Both counts are needed, because a publisher that failed midway is still in published.
  return c.published.load() == o.publishers && c.failed.load() == 0 ? 0 : 1;
}
