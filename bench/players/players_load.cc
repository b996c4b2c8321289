// Opens N players of one live stream (or spread over --streams) against a running ombrino and
// reports what they got and what the server spent on them:
//   players_load --kind flv|wsflv|ts|fmp4|rtmp|rtsp|rtspudp --players N --seconds S [--threads T]
//                [--pid PID] [--host H] [--http-port P] [--rtmp-port R] [--rtsp-port R]
//                [--app live] [--stream cam1] [--warmup S] [--before-seconds S] [--sources N]
//                [--json]
// The players live on T threads with one io_context each. Every player checks its stream
// (FLV tag sizes and per-track timestamps, TS continuity counters, fMP4 box framing and per-track
// fragment decode times, RTMP message order through
// the tree's own RTMP client, RTP sequence numbers of RTSP players over interleaved TCP, RTP
// loss counted over UDP) and stamps each audio and video unit with its arrival time.
//
// Delay: the publisher (ffmpeg -re) paces the stream by its timestamps, so for each unit
// "arrival - timestamp" is the publisher's start time plus the delay of that unit. Its
// smallest value over every player of the run (per track) is taken as zero delay; each
// unit's delay is its value above that. So the figures are the delay above the best path
// seen in the run (publisher pacing and encoder delay cancel out), not an absolute delay.
// A player's units count only from its second key frame on (the GOP cache burst at the start
// is old media by design).
//
// Server figures: CPU from /proc/PID/stat (utime+stime) over the measured window, per thread
// from /proc/PID/task/*/stat, and VmRSS before the players (the most seen over --before-seconds)
// and during the window (the most seen). Exit status 0 when every player connected, kept
// receiving and saw no error.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/players/proc_stats.h"
#include "bench/players/stream_check.h"
#include "vidadedav/pkg/rtmp/pull_session.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

struct Options {
  std::string kind = "flv", host = "127.0.0.1", app = "live", stream = "cam1";
  std::vector<std::string> streams;  // "app/stream" each; player i plays streams[i % n]
  int http_port = 0, rtmp_port = 0, rtsp_port = 0, players = 10, threads = 4, pid = 0;
  int sources = 1;  // loopback source addresses 127.0.0.1.. (the server caps connections per peer)
  double seconds = 10, warmup = 3;
  double before_seconds = 4.5;  // the window of the figure before the players join
  bool json = false;
};

enum Phase { kRamp, kMeasure, kStop };
std::atomic<int> phase{kRamp};

int64_t NowUs() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }

// One player's state, touched only on its loop.
struct Player {
  int id = 0;
  bool connected = false, ended = false, failed = false;
  std::string error;
  uint64_t bytes = 0, units = 0;
  int keys = 0;
  int64_t last_rx_us = 0;
  int64_t min_off[2] = {INT64_MAX, INT64_MAX};
  std::shared_ptr<tcp::socket> sock;
  std::shared_ptr<rtmp::PullSession> rtmp;
  std::vector<std::shared_ptr<asio::ip::udp::socket>> udp;
  uint64_t lost = 0;
};

// One loop's players and samples.
struct Loop {
  asio::io_context io{1};
  std::vector<std::unique_ptr<Player>> players;
  std::vector<int64_t> offsets[2];  // arrival - timestamp, µs, in the measured window
};

void OnUnit(Loop& l, Player& p, const players::Unit& u) {
  int64_t now = NowUs();
  p.last_rx_us = now;
  ++p.units;
  if (u.track == 0 && u.key) ++p.keys;
  if (p.keys < 2) return;
  int64_t off = now - u.dts_ms * 1000;
  p.min_off[u.track] = std::min(p.min_off[u.track], off);
  if (phase.load(std::memory_order_relaxed) == kMeasure) l.offsets[u.track].push_back(off);
}

// HTTP-fMP4: top-level boxes back to back (ftyp and moov first, then moof and mdat pairs); the
// moov gives each track's timescale and kind, every traf its decode time (tfdt) and whether
// its first sample is a sync sample (trun flags, else the tfhd or trex defaults).
class Fmp4Checker {
 public:
  explicit Fmp4Checker(players::OnUnit on) : on_(std::move(on)) {}
  void Feed(std::span<const uint8_t> in) {
    if (!error_.empty()) return;
    buf_.insert(buf_.end(), in.begin(), in.end());
    size_t pos = 0;
    while (error_.empty() && buf_.size() - pos >= 8) {
      uint64_t size = Be32(&buf_[pos]);
      if (size < 8 || size > (64u << 20)) return Fail("bad box size " + std::to_string(size));
      if (buf_.size() - pos < size) break;
      std::string type(reinterpret_cast<const char*>(&buf_[pos + 4]), 4);
      std::span<const uint8_t> body(&buf_[pos + 8], size - 8);
      if (boxes_ == 0 && type != "ftyp") return Fail("first box " + type);
      if (type == "moov") Moov(body);
      else if (type == "moof") Moof(body);
      else if (type != "ftyp" && type != "mdat" && type != "styp" && type != "sidx" && type != "free")
        return Fail("unexpected box " + type);
      ++boxes_;
      pos += size;
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  const std::string& Error() const { return error_; }

 private:
  struct Track {
    uint32_t timescale = 0;
    int kind = -1;  // 0 video, 1 audio
    uint32_t trex_flags = 0;
    int64_t last_ms = -1;
  };
  static uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
  static uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }
  void Fail(std::string e) {
    if (error_.empty()) error_ = "fmp4: " + std::move(e);
  }
  // f(type, body) for each child box of b.
  template <class F>
  bool Children(std::span<const uint8_t> b, F&& f) {
    for (size_t p = 0; p + 8 <= b.size();) {
      uint32_t size = Be32(&b[p]);
      if (size < 8 || size > b.size() - p) {
        Fail("bad child box size");
        return false;
      }
      f(std::string(reinterpret_cast<const char*>(&b[p + 4]), 4), b.subspan(p + 8, size - 8));
      p += size;
    }
    return true;
  }
  void Moov(std::span<const uint8_t> b) {
    Children(b, [&](const std::string& t, std::span<const uint8_t> c) {
      if (t == "trak") Trak(c);
      if (t == "mvex")
        Children(c, [&](const std::string& t2, std::span<const uint8_t> x) {
          if (t2 == "trex" && x.size() >= 24) tracks_[Be32(&x[4])].trex_flags = Be32(&x[20]);
        });
    });
  }
  void Trak(std::span<const uint8_t> b) {
    uint32_t id = 0, timescale = 0;
    int kind = -1;
    Children(b, [&](const std::string& t, std::span<const uint8_t> c) {
      if (t == "tkhd" && c.size() >= 24) id = Be32(&c[c[0] == 1 ? 20 : 12]);
      if (t != "mdia") return;
      Children(c, [&](const std::string& t2, std::span<const uint8_t> m) {
        if (t2 == "mdhd" && m.size() >= 24) timescale = Be32(&m[m[0] == 1 ? 20 : 12]);
        if (t2 == "hdlr" && m.size() >= 12) {
          std::string h(reinterpret_cast<const char*>(&m[8]), 4);
          kind = h == "vide" ? 0 : h == "soun" ? 1 : -1;
        }
      });
    });
    if (id == 0 || timescale == 0) return Fail("track without id or timescale");
    tracks_[id].timescale = timescale;
    tracks_[id].kind = kind;
  }
  void Moof(std::span<const uint8_t> b) {
    if (tracks_.empty()) return Fail("moof before moov");
    Children(b, [&](const std::string& t, std::span<const uint8_t> c) {
      if (t == "traf") Traf(c);
    });
  }
  void Traf(std::span<const uint8_t> b) {
    uint32_t id = 0, tfhd_flags_default = 0;
    bool has_default = false, has_tfdt = false;
    uint64_t dts = 0;
    bool key = false, has_trun = false;
    Children(b, [&](const std::string& t, std::span<const uint8_t> c) {
      if (t == "tfhd" && c.size() >= 8) {
        uint32_t flags = Be32(&c[0]) & 0xFFFFFF;
        id = Be32(&c[4]);
        size_t p = 8 + ((flags & 0x1) ? 8 : 0) + ((flags & 0x2) ? 4 : 0) + ((flags & 0x8) ? 4 : 0) + ((flags & 0x10) ? 4 : 0);
        if ((flags & 0x20) && c.size() >= p + 4) {
          tfhd_flags_default = Be32(&c[p]);
          has_default = true;
        }
      } else if (t == "tfdt" && c.size() >= 8) {
        has_tfdt = true;
        dts = c[0] == 1 && c.size() >= 12 ? Be64(&c[4]) : Be32(&c[4]);
      } else if (t == "trun" && c.size() >= 8 && !has_trun) {
        has_trun = true;
        uint32_t flags = Be32(&c[0]) & 0xFFFFFF;
        size_t p = 8 + ((flags & 0x1) ? 4 : 0);
        uint32_t first;
        if (flags & 0x4) {
          first = c.size() >= p + 4 ? Be32(&c[p]) : 0;
        } else if (flags & 0x400) {
          p += (flags & 0x100) ? 4 : 0;
          p += (flags & 0x200) ? 4 : 0;
          first = c.size() >= p + 4 ? Be32(&c[p]) : 0;
        } else {
          // find, not []: an unknown track must reach the check below, not be made here.
          auto t = tracks_.find(id);
          first = has_default ? tfhd_flags_default : t != tracks_.end() ? t->second.trex_flags : 0;
        }
        key = (first & 0x10000) == 0;  // sample_is_non_sync_sample clear
      }
    });
    auto it = tracks_.find(id);
    if (it == tracks_.end()) return Fail("traf of unknown track " + std::to_string(id));
    if (!has_tfdt || !has_trun) return Fail("traf without tfdt or trun");
    Track& tr = it->second;
    int64_t ms = static_cast<int64_t>(dts * 1000 / tr.timescale);
    if (ms < tr.last_ms) return Fail("track " + std::to_string(id) + " decode time went back");
    tr.last_ms = ms;
    if (tr.kind >= 0) on_(players::Unit{tr.kind, ms, tr.kind == 0 && key});
  }

  players::OnUnit on_;
  std::vector<uint8_t> buf_;
  std::map<uint32_t, Track> tracks_;
  uint64_t boxes_ = 0;
  std::string error_;
};

std::string WsKey() { return "dGhlIHNhbXBsZSBub25jZQ=="; }  // any 16 bytes in base64 serve a load tool

// A read that ended the stream: the player ended early unless the run is stopping.
bool ReadEnded(Player& p, const boost::system::error_code& rerr, size_t n) {
  if (!rerr && n > 0) return false;
  if (phase.load() != kStop) {
    p.ended = true;
    p.error = rerr ? "read: " + rerr.message() : "read: end of stream";
  }
  return true;
}

// Waits for the player's turn in the ramp and connects its TCP socket; false when it should not go on.
awaitable<bool> StartAndConnect(const Options& o, Loop& l, Player& p, Clock::duration start_after, int port) {
  asio::steady_timer t(l.io);
  t.expires_after(start_after);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (phase.load() == kStop) co_return false;
  p.sock = std::make_shared<tcp::socket>(l.io);
  tcp::endpoint ep(asio::ip::make_address(o.host), static_cast<unsigned short>(port));
  if (o.sources > 1) {
    boost::system::error_code berr;
    p.sock->open(tcp::v4(), berr);
    if (!berr)
      p.sock->bind(tcp::endpoint(asio::ip::address_v4(0x7f000001u + static_cast<uint32_t>(p.id % o.sources)), 0), berr);
    if (berr) {
      p.failed = true;
      p.error = "bind: " + berr.message();
      co_return false;
    }
  }
  auto [cerr] = co_await p.sock->async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cerr) {
    p.failed = true;
    p.error = "connect: " + cerr.message();
    co_return false;
  }
  co_return true;
}

// The player's "app/stream": one of --streams by its number, else --app and --stream.
std::string StreamPath(const Options& o, const Player& p) {
  if (!o.streams.empty()) return o.streams[static_cast<size_t>(p.id) % o.streams.size()];
  return o.app + "/" + o.stream;
}

awaitable<void> HttpPlayer(const Options& o, Loop& l, Player& p, Clock::duration start_after) {
  if (!co_await StartAndConnect(o, l, p, start_after, o.http_port)) co_return;
  std::string path = "/" + StreamPath(o, p) + (o.kind == "ts" ? ".ts" : o.kind == "fmp4" ? ".mp4" : ".flv");
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\n", path, o.host, o.http_port);
  if (o.kind == "wsflv")
    req += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + WsKey() +
           "\r\n";
  req += "\r\n";
  auto [werr, wn] = co_await asio::async_write(*p.sock, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (werr) {
    p.failed = true;
    p.error = "write: " + werr.message();
    co_return;
  }
  players::FlvChecker flv([&](const players::Unit& u) { OnUnit(l, p, u); });
  players::TsChecker ts([&](const players::Unit& u) { OnUnit(l, p, u); });
  Fmp4Checker mp4([&](const players::Unit& u) { OnUnit(l, p, u); });
  players::Dechunker dechunk;
  players::WsDeframer ws;
  std::string head;
  bool in_body = false, chunked = false;
  std::vector<uint8_t> buf(64 * 1024), body;
  for (;;) {
    auto [rerr, n] = co_await p.sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ReadEnded(p, rerr, n)) break;
    p.bytes += n;
    p.last_rx_us = NowUs();
    std::span<const uint8_t> in(buf.data(), n);
    if (!in_body) {
      head.append(reinterpret_cast<const char*>(buf.data()), n);
      auto h = players::ParseResponseHead(head);
      if (h.status == 0) continue;
      int want = o.kind == "wsflv" ? 101 : 200;
      if (h.status != want) {
        p.failed = true;
        p.error = fmt::format("status {}", h.status);
        break;
      }
      p.connected = true;
      in_body = true;
      chunked = h.chunked;
      size_t rest = head.size() - h.length;
      in = std::span<const uint8_t>(buf.data() + n - rest, rest);
    }
    body.clear();
    bool ok = true;
    if (o.kind == "wsflv")
      ok = ws.Feed(in, body);
    else if (chunked)
      ok = dechunk.Feed(in, body);
    else
      body.assign(in.begin(), in.end());
    if (o.kind == "ts")
      ts.Feed(body);
    else if (o.kind == "fmp4")
      mp4.Feed(body);
    else
      flv.Feed(body);
    const std::string& err = o.kind == "ts" ? ts.Error() : o.kind == "fmp4" ? mp4.Error() : flv.Error();
    if (!ok || !err.empty()) {
      p.failed = true;
      p.error = !err.empty() ? err : o.kind == "wsflv" ? "websocket framing or close" : "chunked framing or end";
      break;
    }
  }
  boost::system::error_code ignored;
  p.sock->close(ignored);
}

awaitable<void> RtmpPlayer(const Options& o, Loop& l, Player& p, Clock::duration start_after) {
  asio::steady_timer t(l.io);
  t.expires_after(start_after);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (phase.load() == kStop) co_return;
  p.rtmp = std::make_shared<rtmp::PullSession>([](rtmp::PullSessionOption& op) { op.PullTimeoutMs = 10000; });
  int64_t last[2] = {-1, -1};
  Player* pp = &p;
  Loop* lp = &l;
  p.rtmp->WithOnReadRtmpAvMsg([pp, lp, last](const base::RtmpMsg& m) mutable {
    pp->bytes += m.Payload.size() + 11;
    if (!m.IsAudio() && !m.IsVideo()) return;
    if (m.IsVideoKeySeqHeader() || m.IsAacSeqHeader()) return;
    int track = m.IsVideo() ? 0 : 1;
    int64_t ts = m.Header.TimestampAbs;
    if (ts < last[track] && !pp->failed) {
      pp->failed = true;
      pp->error = fmt::format("{} timestamp {} after {}", track == 0 ? "video" : "audio", ts, last[track]);
    }
    last[track] = ts;
    OnUnit(*lp, *pp, players::Unit{track, ts, m.IsVideoKeyNalu()});
  });
  std::string url = fmt::format("rtmp://{}:{}/{}", o.host, o.rtmp_port, StreamPath(o, p));
  auto err = co_await p.rtmp->Pull(url);
  if (err) {
    p.failed = true;
    p.error = "play: " + err.Text();
    co_return;
  }
  p.connected = true;
  auto end = co_await p.rtmp->WaitChan();
  if (phase.load() != kStop) {
    p.ended = true;
    p.error = "ended: " + (end ? end.Text() : std::string("no error"));
  }
}

// One RTSP answer off the front of in (interleaved frames before it skipped): "" while incomplete.
std::string TakeAnswer(std::string& in) {
  while (!in.empty() && in[0] == '$') {
    if (in.size() < 4) return "";
    size_t len = 4 + ((uint8_t(in[2]) << 8) | uint8_t(in[3]));
    if (in.size() < len) return "";
    in.erase(0, len);
  }
  auto head = in.find("\r\n\r\n");
  if (head == std::string::npos) return "";
  size_t body = 0;
  auto cl = in.find("Content-Length:");
  if (cl != std::string::npos && cl < head) body = std::strtoul(in.c_str() + cl + 15, nullptr, 10);
  if (in.size() < head + 4 + body) return "";
  std::string a = in.substr(0, head + 4 + body);
  in.erase(0, a.size());
  return a;
}

awaitable<std::string> Ask(tcp::socket& sock, std::string& in, std::string req) {
  auto [werr, wn] = co_await asio::async_write(sock, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (werr) co_return "";
  char buf[4096];
  for (;;) {
    std::string a = TakeAnswer(in);
    if (!a.empty()) co_return a;
    auto [rerr, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return "";
    in.append(buf, n);
  }
}

std::string HeaderOf(const std::string& answer, const std::string& name) {
  auto h = answer.find("\r\n" + name + ": ");
  if (h == std::string::npos) return "";
  h += name.size() + 4;
  return answer.substr(h, answer.find("\r\n", h) - h);
}

// The SDP's tracks: (control, clock rate) of the video and of the audio section.
struct SdpTrack {
  std::string control;
  int rate = 0;
};
std::vector<std::pair<int, SdpTrack>> SdpTracks(const std::string& sdp) {
  std::vector<std::pair<int, SdpTrack>> out;
  size_t pos = 0;
  while ((pos = sdp.find("m=", pos)) != std::string::npos) {
    size_t end = sdp.find("\nm=", pos + 2);
    std::string sec = sdp.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    pos += 2;
    int track = sec.starts_with("m=video") ? 0 : sec.starts_with("m=audio") ? 1 : -1;
    if (track < 0) continue;
    SdpTrack t;
    if (auto c = sec.find("a=control:"); c != std::string::npos) t.control = sec.substr(c + 10, sec.find_first_of("\r\n", c) - c - 10);
    if (auto r = sec.find("a=rtpmap:"); r != std::string::npos) {
      auto slash = sec.find('/', r);
      if (slash != std::string::npos) t.rate = std::atoi(sec.c_str() + slash + 1);
    }
    out.emplace_back(track, t);
  }
  return out;
}

// An RTP and an RTCP socket on consecutive loopback ports.
bool UdpPair(asio::io_context& io, std::shared_ptr<asio::ip::udp::socket>& rtp, std::shared_ptr<asio::ip::udp::socket>& rtcp) {
  using udp = asio::ip::udp;
  for (int tries = 0; tries < 50; ++tries) {
    boost::system::error_code ec;
    rtp = std::make_shared<udp::socket>(io);
    rtp->open(udp::v4(), ec);
    rtp->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) continue;
    uint16_t port = rtp->local_endpoint().port();
    if (port % 2 || port == 65535) continue;
    rtcp = std::make_shared<udp::socket>(io);
    rtcp->open(udp::v4(), ec);
    rtcp->bind(udp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port + 1)), ec);
    if (!ec) {
      asio::socket_base::receive_buffer_size big(1 << 20);
      rtp->set_option(big, ec);
      return true;
    }
  }
  return false;
}

// Waits until the socket is readable, then takes every queued datagram, many per system call:
// one wake-up per burst keeps the tool ahead of a thousand players' packets.
awaitable<void> UdpRtpReader(std::shared_ptr<asio::ip::udp::socket> sock, Player& p,
                             std::shared_ptr<players::RtpChecker> rtp, int track) {
  constexpr unsigned kBatch = 32;
  std::vector<uint8_t> buf(kBatch * 2048);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  const int fd = sock->native_handle();
  for (;;) {
    auto [err] = co_await sock->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (err) co_return;
    for (;;) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data() + i * 2048, 2048};
        std::memset(&msgs[i], 0, sizeof(mmsghdr));
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      p.last_rx_us = NowUs();
      for (int i = 0; i < n; ++i) {
        p.bytes += msgs[i].msg_len;
        rtp->Feed(track, std::span<const uint8_t>(buf.data() + i * 2048, msgs[i].msg_len));
      }
      p.lost = rtp->Lost();
      if (!rtp->Error().empty() && !p.failed) {
        p.failed = true;
        p.error = rtp->Error();
      }
      if (static_cast<unsigned>(n) < kBatch) break;
    }
  }
}

// DESCRIBE, SETUP of each track (interleaved TCP or UDP client ports), PLAY, then the media.
awaitable<void> RtspPlayer(const Options& o, Loop& l, Player& p, Clock::duration start_after) {
  if (!co_await StartAndConnect(o, l, p, start_after, o.rtsp_port)) co_return;
  const bool udp = o.kind == "rtspudp";
  auto fail = [&](std::string e) {
    p.failed = true;
    p.error = std::move(e);
  };
  const std::string base = fmt::format("rtsp://{}:{}/{}", o.host, o.rtsp_port, StreamPath(o, p));
  std::string in;
  std::string d = co_await Ask(*p.sock, in, fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", base));
  if (!d.starts_with("RTSP/1.0 200")) co_return fail("DESCRIBE: " + d.substr(0, d.find('\r')));
  auto tracks = SdpTracks(d.substr(d.find("\r\n\r\n") + 4));
  if (tracks.empty()) co_return fail("DESCRIBE: no track");
  Loop* lp = &l;
  Player* pp = &p;
  auto rtp = std::make_shared<players::RtpChecker>([lp, pp](const players::Unit& u) { OnUnit(*lp, *pp, u); }, udp);
  std::string session;
  int channelTrack[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  int cseq = 2, channel = 0;
  for (auto& [track, tr] : tracks) {
    if (tr.rate > 0) rtp->SetClock(track, tr.rate);
    std::string uri = tr.control.starts_with("rtsp://") ? tr.control : base + "/" + tr.control;
    std::string transport;
    std::shared_ptr<asio::ip::udp::socket> rs, cs;
    if (udp) {
      if (!UdpPair(l.io, rs, cs)) co_return fail("no UDP port pair");
      transport = fmt::format("RTP/AVP;unicast;client_port={}-{}", rs->local_endpoint().port(), cs->local_endpoint().port());
      p.udp.push_back(rs);
      p.udp.push_back(cs);
    } else {
      transport = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", channel, channel + 1);
      channelTrack[channel] = track;
      channel += 2;
    }
    std::string req = fmt::format("SETUP {} RTSP/1.0\r\nCSeq: {}\r\nTransport: {}\r\n", uri, cseq++, transport);
    if (!session.empty()) req += "Session: " + session + "\r\n";
    std::string s = co_await Ask(*p.sock, in, req + "\r\n");
    if (!s.starts_with("RTSP/1.0 200")) co_return fail("SETUP: " + s.substr(0, s.find('\r')));
    session = HeaderOf(s, "Session");
    session = session.substr(0, session.find(';'));
    if (udp) asio::co_spawn(l.io, UdpRtpReader(rs, p, rtp, track), asio::detached);
  }
  std::string play = co_await Ask(*p.sock, in, fmt::format("PLAY {} RTSP/1.0\r\nCSeq: {}\r\nSession: {}\r\nRange: npt=0.000-\r\n\r\n",
                                                           base, cseq++, session));
  if (!play.starts_with("RTSP/1.0 200")) co_return fail("PLAY: " + play.substr(0, play.find('\r')));
  p.connected = true;
  // Interleaved frames (over UDP only keep-alive answers come here); a keep-alive every 10 s.
  int64_t next_keepalive = NowUs() + 10'000'000;
  std::vector<uint8_t> buf(64 * 1024);
  std::string frame;
  for (;;) {
    // The frames read are taken off the front at once, not one by one.
    size_t off = 0;
    while (in.size() - off >= 4 && in[off] == '$') {
      size_t len = (uint8_t(in[off + 2]) << 8) | uint8_t(in[off + 3]);
      if (in.size() - off < 4 + len) break;
      int ch = uint8_t(in[off + 1]);
      if (ch < 8 && channelTrack[ch] >= 0) {
        rtp->Feed(channelTrack[ch], std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()) + off + 4, len));
        if (!rtp->Error().empty()) co_return fail(rtp->Error());
      }
      off += 4 + len;
    }
    in.erase(0, off);
    if (!in.empty() && in[0] != '$' && TakeAnswer(in).empty() && in.size() > 65536) co_return fail("bad interleaved framing");
    if (NowUs() > next_keepalive) {
      next_keepalive = NowUs() + 10'000'000;
      std::string ka = fmt::format("OPTIONS {} RTSP/1.0\r\nCSeq: {}\r\nSession: {}\r\n\r\n", base, cseq++, session);
      auto [werr, wn] = co_await asio::async_write(*p.sock, asio::buffer(ka), asio::as_tuple(asio::use_awaitable));
      if (werr) break;
    }
    auto [rerr, n] = co_await p.sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ReadEnded(p, rerr, n)) break;
    if (!udp) {
      p.bytes += n;
      p.last_rx_us = NowUs();
    }
    in.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  boost::system::error_code ignored;
  for (auto& u : p.udp) u->close(ignored);
  p.sock->close(ignored);
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--kind") o.kind = next();
    else if (a == "--host") o.host = next();
    else if (a == "--app") o.app = next();
    else if (a == "--stream") o.stream = next();
    else if (a == "--streams") {
      // a comma list, or @FILE with one per line
      std::string v = next(), text = v;
      if (v.starts_with("@")) {
        std::ifstream in(v.substr(1));
        text.assign(std::istreambuf_iterator<char>(in), {});
      }
      for (size_t b = 0; b < text.size();) {
        size_t e = text.find_first_of(",\n", b);
        if (e == std::string::npos) e = text.size();
        if (e > b) o.streams.push_back(text.substr(b, e - b));
        b = e + 1;
      }
    }
    else if (a == "--http-port") o.http_port = std::atoi(next().c_str());
    else if (a == "--rtmp-port") o.rtmp_port = std::atoi(next().c_str());
    else if (a == "--rtsp-port") o.rtsp_port = std::atoi(next().c_str());
    else if (a == "--players") o.players = std::atoi(next().c_str());
    else if (a == "--threads") o.threads = std::atoi(next().c_str());
    else if (a == "--pid") o.pid = std::atoi(next().c_str());
    else if (a == "--seconds") o.seconds = std::atof(next().c_str());
    else if (a == "--warmup") o.warmup = std::atof(next().c_str());
    else if (a == "--before-seconds") o.before_seconds = std::atof(next().c_str());
    else if (a == "--sources") o.sources = std::max(1, std::atoi(next().c_str()));
    else if (a == "--json") o.json = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return false;
    }
  }
  bool http = o.kind == "flv" || o.kind == "wsflv" || o.kind == "ts" || o.kind == "fmp4";
  bool rtsp = o.kind == "rtsp" || o.kind == "rtspudp";
  if (!http && !rtsp && o.kind != "rtmp") return false;
  if ((http && o.http_port <= 0) || (o.kind == "rtmp" && o.rtmp_port <= 0) || (rtsp && o.rtsp_port <= 0)) return false;
  if (o.players < 1 || o.players > 100000 || o.threads < 1 || o.threads > 64 || o.seconds <= 0) return false;
  return true;
}

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: players_load --kind flv|wsflv|ts|fmp4|rtmp|rtsp|rtspudp --players N --seconds S [--threads T]\n"
                 "       [--pid PID] [--host H] [--http-port P] [--rtmp-port R] [--rtsp-port R] [--app live]\n"
                 "       [--stream cam1] [--streams app/a,app/b|@FILE] [--warmup S] [--before-seconds S]\n"
                 "       [--sources N] [--json]\n");
    return 2;
  }
  // The RTMP client's session logs would drown the figures.
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelError);
  // Every player holds a descriptor.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  players::ProcSample before{}, s0{}, s1{};
  bool have_pid = o.pid > 0 && players::SampleProc(o.pid, before);
  // The figure during the window is the most seen, and a stream's own memory swings with its
  // GOP (the cached GOP is replaced at each key frame, 2-4 s apart), so the figure before the
  // players is the most seen over a few seconds too: a single sample taken at a low point of
  // that swing charged it to the players.
  for (auto until = Clock::now() + std::chrono::duration<double>(o.before_seconds); have_pid && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    players::ProcSample m;
    if (players::SampleProc(o.pid, m) && m.rss_kb > before.rss_kb) before.rss_kb = m.rss_kb;
  }

  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < o.threads; ++i) loops.push_back(std::make_unique<Loop>());
  // Connections spread over the ramp: about 500 a second, so the accept queue never overflows.
  auto ramp = std::chrono::microseconds(static_cast<int64_t>(2000) * o.players);
  for (int i = 0; i < o.players; ++i) {
    Loop& l = *loops[static_cast<size_t>(i % o.threads)];
    l.players.push_back(std::make_unique<Player>());
    Player& p = *l.players.back();
    p.id = i;
    auto after = std::chrono::duration_cast<Clock::duration>(ramp * i / o.players);
    auto done = [](std::exception_ptr e) {
      if (e) try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "player: %s\n", x.what());
        }
    };
    if (o.kind == "rtmp")
      asio::co_spawn(l.io, RtmpPlayer(o, l, p, after), done);
    else if (o.kind == "rtsp" || o.kind == "rtspudp")
      asio::co_spawn(l.io, RtspPlayer(o, l, p, after), done);
    else
      asio::co_spawn(l.io, HttpPlayer(o, l, p, after), done);
  }
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& l : loops) {
    guards.emplace_back(l->io.get_executor());
    threads.emplace_back([&io = l->io] { io.run(); });
  }
  auto self_cpu = [] {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };

  std::this_thread::sleep_for(ramp + std::chrono::duration<double>(o.warmup));
  phase = kMeasure;
  double self0 = self_cpu();
  auto t0 = Clock::now();
  if (have_pid) players::SampleProc(o.pid, s0);
  uint64_t rss_peak = 0;
  while (Clock::now() - t0 < std::chrono::duration<double>(o.seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    players::ProcSample m;
    if (have_pid && players::SampleProc(o.pid, m)) rss_peak = std::max(rss_peak, m.rss_kb);
  }
  if (have_pid) players::SampleProc(o.pid, s1);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double self1 = self_cpu();
  int64_t end_us = NowUs();
  phase = kStop;

  // Stop every player on its own loop, then the loops.
  for (auto& l : loops)
    asio::post(l->io, [&l = *l] {
      for (auto& p : l.players) {
        boost::system::error_code ec;
        if (p->sock) p->sock->close(ec);
        for (auto& u : p->udp) u->close(ec);
        if (p->rtmp) p->rtmp->Dispose();
      }
    });
  guards.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& l : loops) l->io.stop();
  for (auto& t : threads) t.join();

  // Tally.
  int connected = 0, failed = 0, ended = 0, stalled = 0;
  uint64_t bytes = 0, lost = 0;
  std::map<std::string, int> errors;
  int64_t base[2] = {INT64_MAX, INT64_MAX};
  int64_t spread[2] = {INT64_MIN, INT64_MIN};
  for (auto& l : loops)
    for (auto& p : l->players) {
      connected += p->connected;
      failed += p->failed;
      ended += p->ended && !p->failed;
      if (p->connected && !p->failed && !p->ended && end_us - p->last_rx_us > 5'000'000) ++stalled;
      bytes += p->bytes;
      lost += p->lost;
      if (!p->error.empty() && errors.size() < 8) ++errors[p->error];
      for (int k = 0; k < 2; ++k)
        if (p->min_off[k] != INT64_MAX) {
          base[k] = std::min(base[k], p->min_off[k]);
          spread[k] = std::max(spread[k], p->min_off[k]);
        }
    }
  std::vector<int64_t> delays;
  for (auto& l : loops)
    for (int k = 0; k < 2; ++k)
      for (int64_t off : l->offsets[k]) delays.push_back(off - base[k]);
  double p50 = Percentile(delays, 0.50) / 1000, p99 = Percentile(delays, 0.99) / 1000,
         pmax = delays.empty() ? 0 : static_cast<double>(*std::max_element(delays.begin(), delays.end())) / 1000;

  double tps = players::TicksPerSecond();
  double cpu_pct = have_pid ? 100.0 * static_cast<double>(s1.ticks - s0.ticks) / tps / wall : 0;
  double rss_during = static_cast<double>(std::max(rss_peak, s1.rss_kb));
  double kb_per_player = have_pid ? (rss_during - static_cast<double>(before.rss_kb)) / o.players : 0;
  double mbit = static_cast<double>(bytes) * 8 / 1e6 / (wall + o.warmup + std::chrono::duration<double>(ramp).count());
  bool pass = connected == o.players && failed == 0 && ended == 0 && stalled == 0 && !delays.empty();

  // Per-thread CPU of the server over the window, the busiest first.
  std::map<int, uint64_t> t0ticks;
  for (auto& t : s0.threads) t0ticks[t.tid] = t.ticks;
  std::vector<std::pair<double, std::string>> per_thread;
  for (auto& t : s1.threads) {
    auto it = t0ticks.find(t.tid);
    double pct = 100.0 * static_cast<double>(t.ticks - (it == t0ticks.end() ? 0 : it->second)) / tps / wall;
    per_thread.emplace_back(pct, fmt::format("{}/{}", t.name, t.tid));
  }
  std::sort(per_thread.rbegin(), per_thread.rend());

  std::string thread_text, thread_json;
  int shown = 0;
  for (auto& [pct, name] : per_thread) {
    if (shown++ == 12 || pct < 0.05) break;
    thread_text += fmt::format(" {} {:.1f}%", name, pct);
    thread_json += fmt::format("{}{{\"thread\":\"{}\",\"cpu_pct\":{:.2f}}}", thread_json.empty() ? "" : ",", name, pct);
  }
  std::string err_text, err_json;
  for (auto& [e, n] : errors) {
    err_text += fmt::format("\n  {} x{}", e, n);
    err_json += fmt::format("{}\"{} x{}\"", err_json.empty() ? "" : ",", e, n);
  }

  if (o.json) {
    std::printf(
        "{\"kind\":\"%s\",\"players\":%d,\"connected\":%d,\"failed\":%d,\"ended\":%d,\"stalled\":%d,"
        "\"seconds\":%.1f,\"received_mbit_s\":%.1f,\"delay_ms_p50\":%.1f,\"delay_ms_p99\":%.1f,\"delay_ms_max\":%.1f,"
        "\"delay_samples\":%zu,\"server_cpu_pct\":%.2f,\"server_cpu_pct_per_1000\":%.2f,\"rss_kb_before\":%llu,"
        "\"rss_kb_during\":%.0f,\"kb_per_player\":%.1f,\"server_threads\":%zu,\"threads\":[%s],\"tool_cpu_pct\":%.1f,"
        "\"rtp_lost\":%llu,\"errors\":[%s],\"pass\":%s}\n",
        o.kind.c_str(), o.players, connected, failed, ended, stalled, wall, mbit, p50, p99, pmax, delays.size(), cpu_pct,
        cpu_pct * 1000 / o.players, static_cast<unsigned long long>(before.rss_kb), rss_during, kb_per_player,
        s1.threads.size(), thread_json.c_str(), 100 * (self1 - self0) / wall, static_cast<unsigned long long>(lost),
        err_json.c_str(), pass ? "true" : "false");
  } else {
    std::printf("%s: %d players (%d connected, %d failed, %d ended early, %d stalled) for %.1f s, %.1f Mbit/s received\n",
                o.kind.c_str(), o.players, connected, failed, ended, stalled, wall, mbit);
    std::printf("delay above the best path: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu units)\n", p50, p99, pmax,
                delays.size());
    if (have_pid) {
      std::printf("server: %.1f%% of one core (%.1f%% per 1,000 players), RSS %llu -> %.0f KB (%.1f KB per player), "
                  "%zu threads (%zu before the players)\n",
                  cpu_pct, cpu_pct * 1000 / o.players, static_cast<unsigned long long>(before.rss_kb), rss_during,
                  kb_per_player, s1.threads.size(), before.threads.size());
      std::printf("server threads:%s\n", thread_text.c_str());
    }
    std::printf("load tool: %.1f%% of one core on %d threads\n", 100 * (self1 - self0) / wall, o.threads);
    if (o.kind == "rtspudp") std::printf("RTP packets lost over UDP: %llu\n", static_cast<unsigned long long>(lost));
    if (!err_text.empty()) std::printf("errors:%s\n", err_text.c_str());
    std::printf("%s\n", pass ? "PASS" : "FAIL");
  }
  (void)spread;
  return pass ? 0 : 1;
}
