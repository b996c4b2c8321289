// The HLS pull against a playlist folder served by Python's http.server (segments made by
// ffmpeg, the playlist rolled and restarted by the test) and against scripted bad servers.
#include "vidadedav/pkg/hlsclient/pull_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

namespace hlsclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The pull's executor lives for the process, as the group's pool does: the shared HTTP
// client's thread may still drop its copy of the executor after an answer was delivered.
struct Loop {
  asio::thread_pool& pool = Pool();
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(pool.get_executor());
  static asio::thread_pool& Pool() {
    static auto* p = new asio::thread_pool(2);
    return *p;
  }

  Error Pull(const std::shared_ptr<PullSession>& s, std::string url, PullSession::OnAvPacket onPkt = {}) {
    auto f = asio::co_spawn(strand, s->Pull(std::move(url), std::move(onPkt)), asio::use_future);
    return f.get();
  }
  Error Wait(const std::shared_ptr<PullSession>& s) {
    return asio::co_spawn(strand, s->Wait(), asio::use_future).get();
  }
};

// A scripted HTTP/1.1 server on a loopback port: each request's path picks the reply; an
// empty reply leaves the request unanswered until the server stops.
class Scripted {
 public:
  explicit Scripted(std::function<std::string(const std::string& path)> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    th_ = std::thread([this] { serve(); });
  }
  ~Scripted() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
    for (int c : held_) close(c);
  }
  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int Requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      size_t sp = req.find(' ');
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      std::string out = reply_(path);
      if (out.empty()) {
        held_.push_back(c);
        continue;
      }
      for (size_t off = 0; off < out.size();) {
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread th_;
};

std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(), extra, body);
}

const std::string kLive =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n"
    "#EXTINF:1.0,\nseg7.ts\n#EXTINF:1.0,\nseg8.ts\n";

// Redirects are followed a few times and only to http(s); replies that are too large, not 2xx
// or not playlists, and an fMP4 init section that does not parse, fail the start.
TEST(HlsPull, StartFailures) {
  Scripted srv([](const std::string& path) -> std::string {
    if (path == "/loop.m3u8") return Reply(302, "", "Location: /loop.m3u8\r\n");
    if (path == "/to-ftp.m3u8") return Reply(302, "", "Location: ftp://127.0.0.1/a.m3u8\r\n");
    if (path == "/to-file.m3u8") return Reply(301, "", "Location: file:///etc/passwd\r\n");
    if (path == "/big.m3u8") return Reply(200, "#EXTM3U\n" + std::string(kMaxPlaylistBytes, '#'));
    if (path == "/gone.m3u8") return Reply(404, "not here");
    if (path == "/text.m3u8") return Reply(200, "<html></html>");
    if (path == "/key.m3u8")
      return Reply(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n#EXTINF:1,\na.ts\n");
    if (path == "/fmp4.m3u8")
      return Reply(200, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\na.m4s\n");
    if (path == "/init.mp4") return Reply(200, "not an mp4 initialisation section");
    return Reply(404, "");
  });
  struct Case {
    const char* path;
    const Error* want;  // null: the HTTP client's own error
  } cases[] = {
      {"/loop.m3u8", &ErrTooManyRedirects}, {"/to-ftp.m3u8", &ErrUnsafeUrl},   {"/to-file.m3u8", &ErrUnsafeUrl},
      {"/big.m3u8", nullptr},               {"/gone.m3u8", &ErrHttpStatus},    {"/text.m3u8", &ErrBadPlaylist},
      {"/key.m3u8", &ErrNotSupported},      {"/fmp4.m3u8", &ErrNotSupported},
  };
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = std::make_shared<PullSession>();
    Error err = loop.Pull(s, srv.Url(c.path));
    ASSERT_TRUE(err);
    if (c.want) EXPECT_TRUE(err.Is(*c.want)) << err.Text();
    s->Dispose();
  }
  // The fMP4 playlist's init section is fetched too.
  EXPECT_EQ(srv.Requests(), 1 + kMaxRedirects + 8);
}

// Dispose stops the client at once, also while a request waits for its answer.
TEST(HlsPull, DisposeStopsTheClient) {
  std::atomic<bool> hang{false};
  Scripted srv([&](const std::string& path) -> std::string {
    if (path == "/live.m3u8" && !hang) return Reply(200, kLive);
    return "";  // segments and later playlists never answer
  });
  Loop loop;
  // Waiting for the first playlist.
  hang = true;
  auto early = std::make_shared<PullSession>();
  auto f = asio::co_spawn(loop.strand, early->Pull(srv.Url("/live.m3u8"), {}), asio::use_future);
  while (srv.Requests() < 1) std::this_thread::sleep_for(10ms);
  early->Dispose();
  EXPECT_TRUE(f.get().Is(ErrDisposed));
  // Started, and waiting for a segment.
  hang = false;
  auto s = std::make_shared<PullSession>();
  ASSERT_FALSE(loop.Pull(s, srv.Url("/live.m3u8")));
  while (srv.Requests() < 3) std::this_thread::sleep_for(10ms);
  s->Dispose();
  EXPECT_TRUE(loop.Wait(s).Is(ErrDisposed));
}

// A playlist that stops growing ends the pull after the stall time; one that has ended is
// not replayed (nothing of it is fetched).
TEST(HlsPull, StalledPlaylistEnds) {
  std::atomic<int> segments{0};
  Scripted srv([&](const std::string& path) -> std::string {
    if (path == "/live.m3u8") return Reply(200, kLive);
    if (path == "/ended.m3u8") return Reply(200, kLive + "#EXT-X-ENDLIST\n");
    ++segments;
    return Reply(404, "");
  });
  Loop loop;
  for (const char* path : {"/live.m3u8", "/ended.m3u8"}) {
    SCOPED_TRACE(path);
    segments = 0;
    auto s = std::make_shared<PullSession>([](PullSessionOption& o) { o.StallTimeoutMs = 300; });
    ASSERT_FALSE(loop.Pull(s, srv.Url(path)));
    EXPECT_TRUE(loop.Wait(s).Is(ErrStalled));
    EXPECT_EQ(segments.load(), std::string(path) == "/live.m3u8" ? 2 : 0);
  }
}

// Many pulls start at once and are disposed at once, some before their start has finished:
// each ends once, with its start error or the dispose.
TEST(HlsPull, Churn) {
  Scripted srv([](const std::string& path) -> std::string {
    if (path == "/live.m3u8") return Reply(200, kLive);
    return Reply(404, "");
  });
  Loop loop;
  constexpr int kRounds = 3, kPulls = 30;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<PullSession>> pulls;
    std::vector<std::future<Error>> starts;
    std::vector<asio::strand<asio::thread_pool::executor_type>> strands;
    for (int i = 0; i < kPulls; ++i) {
      pulls.push_back(std::make_shared<PullSession>());
      // Each on a strand of its own, as the group runs them.
      strands.push_back(asio::make_strand(loop.pool.get_executor()));
      starts.push_back(asio::co_spawn(strands.back(), pulls.back()->Pull(srv.Url("/live.m3u8"), {}), asio::use_future));
    }
    std::thread kicker([&] {
      for (int i = 0; i < kPulls; i += 2) pulls[i]->Dispose();
    });
    for (int i = 1; i < kPulls; i += 2) pulls[i]->Dispose();
    kicker.join();
    for (int i = 0; i < kPulls; ++i) {
      Error err = starts[i].get();
      if (err) {
        EXPECT_TRUE(err.Is(ErrDisposed)) << err.Text();
        continue;
      }
      EXPECT_TRUE(asio::co_spawn(strands[i], pulls[i]->Wait(), asio::use_future).get().Is(ErrDisposed));
    }
  }
}

TEST(HlsPull, RefusesUnsafeAddresses) {
  Loop loop;
  for (const char* url : {"ftp://127.0.0.1:1/live/a.m3u8", "file:///etc/a.m3u8", "http://127.0.0.1:1/a\r\nX: y.m3u8",
                          "http://127.0.0.1:1/a\n.m3u8", "http:///a.m3u8", "http://127.0.0.1:1/a b.m3u8"}) {
    SCOPED_TRACE(url);
    auto s = std::make_shared<PullSession>();
    EXPECT_TRUE(loop.Pull(s, url));
    EXPECT_TRUE(loop.Wait(s).Is(base::ErrSessionNotStarted));
  }
}

}  // namespace
}  // namespace hlsclient
