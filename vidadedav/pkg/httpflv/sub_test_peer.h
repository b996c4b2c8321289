// Test side of the HTTP player sessions: a loopback listener that takes one player's request
// (as the HTTP handler would before handing the connection over), a short H.264+AAC stream
// as RTMP messages made by ffmpeg at test time, and helpers to drive a session's coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/utils/connection/connection.h"

namespace subpeer {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Two seconds of 320x240 H.264 (GOP 25) with AAC, read back as RTMP messages; made once.
inline const std::vector<base::RtmpMsg>& Media() {
  static const std::vector<base::RtmpMsg> msgs = [] {
    fmp4peer::TempDir dir;
    std::string path = dir / "in.flv";
    if (!fmp4peer::MakeFlv(path, "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ar 44100")) return std::vector<base::RtmpMsg>{};
    return fmp4peer::ReadFlvAsRtmp(path);
  }();
  return msgs;
}

struct Request {
  std::string head;  // request line and headers, "\r\n\r\n" included
  std::string path;  // as in the request line
  std::string Header(std::string_view name) const {
    std::string lower = head, key = "\r\n" + std::string(name) + ":";
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower.find(key);
    if (p == std::string::npos) return {};
    auto s = p + key.size(), e = head.find("\r\n", s);
    std::string v = head.substr(s, e - s);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
  bool IsWebSocket() const { return !Header("Sec-WebSocket-Key").empty(); }
  base::UrlContext UrlCtx() const { return base::ParseUrl("http://127.0.0.1" + path, -1).ctx; }
};

class Listener {
 public:
  Listener() : acc_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  int Port() const { return acc_.local_endpoint().port(); }
  asio::io_context& Io() { return io_; }

  // Accepts one connection and reads its request byte by byte, so nothing after the head is
  // taken from the session.
  std::pair<tcp::socket, Request> Accept() {
    tcp::socket s = acc_.accept();
    Request r;
    char c;
    while (!r.head.ends_with("\r\n\r\n") && r.head.size() < 16384) {
      boost::system::error_code ec;
      if (asio::read(s, asio::buffer(&c, 1), ec) != 1) break;
      r.head += c;
    }
    auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    return {std::move(s), std::move(r)};
  }

  // Runs a coroutine on the listener's loop to its end.
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    io_.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one();
    return f.get();
  }
  // Runs what is left on the loop (the close after Dispose, the writer's end), at most about
  // ten seconds.
  void Drain() {
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
  }

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
};

// A raw player: sends the request and reads everything until the server closes.
inline std::future<std::string> RawPlayer(int port, std::string request) {
  return std::async(std::launch::async, [port, request] {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    asio::write(s, asio::buffer(request));
    std::string all;
    char buf[65536];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) break;
    }
    return all;
  });
}

// The reply head every player kind must get, written out here line by line.
inline std::string WantHead(const std::string& contentType) {
  return "HTTP/1.1 200 OK\r\n"
         "Server: Brisal\r\n"
         "Cache-Control: no-cache\r\n"
         "Content-Type: " + contentType + "\r\n"
         "Connection: close\r\n"
         "Expires: -1\r\n"
         "Pragma: no-cache\r\n"
         "Access-Control-Allow-Credentials: true\r\n"
         "Access-Control-Allow-Origin: *\r\n"
         "Access-Control-Allow-Headers: Content-Type\r\n"
         "\r\n";
}

// Hands an accepted player to the package's NewSubSession, as the HTTP handler does.
template <class S, class New>
std::shared_ptr<S> Adopt(New newSubSession, std::pair<tcp::socket, Request> in) {
  auto& [sock, req] = in;
  auto s = newSubSession(std::move(sock), req.IsWebSocket(), req.Header("Sec-WebSocket-Key"), req.UrlCtx());
  if (!s) return nullptr;
  return *s;
}

inline std::string GetRequest(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

// The test stream is 2 s long: players must not wait for 5 s of it before they start.
inline constexpr const char* kShortProbe = "-analyzeduration 500000 -probesize 100000";

// A stuck player is killed: once ffmpeg is transcoding, one SIGTERM does not end a blocked read.
inline constexpr const char* kPlayerTimeout = "timeout -k 10 60 ";

// A real player reading the body; "out" holds whatever it printed (nothing when all is well).
// A live body never ends, so the player leaves after some of the media (ffmpeg reports a close
// by the server as a premature end); the session then sees it go. One decoder thread: frame
// threads hold back up to a picture per core, and the player would wait for more than the
// short test stream to reach its duration.
inline std::future<fmp4peer::RunResult> FfmpegPlayer(int port, const std::string& path, double seconds = 1.5) {
  std::string cmd = std::string(kPlayerTimeout) + "ffmpeg -nostdin -v error " + kShortProbe +
                    " -threads 1 -i http://127.0.0.1:" + std::to_string(port) + path + " -t " + std::to_string(seconds) +
                    " -f null -";
  return std::async(std::launch::async, [cmd] { return fmp4peer::Run(cmd); });
}

// What ffprobe reads from the same kind of body: "codec_type" lines per stream.
inline std::future<fmp4peer::RunResult> FfprobePlayer(int port, const std::string& path) {
  std::string cmd = std::string(kPlayerTimeout) + "ffprobe -v error " + kShortProbe +
                    " -show_entries stream=codec_name -of csv=p=0 http://127.0.0.1:" + std::to_string(port) + path;
  return std::async(std::launch::async, [cmd] { return fmp4peer::Run(cmd); });
}

// ffmpeg decodes, then ffprobe names both codecs of, what `play` writes to a session of kind
// S; each player leaves by itself and the session sees it go, as the HTTP handler would.
template <class S, class New, class Play>
void ExpectRealPlayersRead(New newSubSession, const std::string& path, Play play, double seconds = 1.5) {
  for (bool probe : {false, true}) {
    Listener l;
    auto player = probe ? FfprobePlayer(l.Port(), path) : FfmpegPlayer(l.Port(), path, seconds);
    auto s = Adopt<S>(newSubSession, l.Accept());
    ASSERT_TRUE(s);
    l.Run(play(s));
    auto r = player.get();
    EXPECT_TRUE(l.Run(s->RunLoop()));
    s->Dispose();
    l.Drain();
    EXPECT_EQ(r.rc, 0) << r.out;
    if (probe) {
      EXPECT_NE(r.out.find("h264"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("aac"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace subpeer
