// Test helpers of the SRT package: a serial executor, a recording server observer, a server
// fixture, a blocking libsrt caller and a small H.264 + AAC stream as RTMP messages.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/remux/testdata.h"
#include "vidadedav/pkg/srt/server.h"
#include "vidadedav/pkg/srt/serial_executor.h"

namespace srt {
namespace testing {

using namespace std::chrono_literals;

// Records what the server reports. Callbacks arrive on other threads, so the fields are guarded by
// mu, and each change wakes waitFor.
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
    // Ended players leave the list while ended publishers stay in pubs, so the tests count the two
    // kinds differently.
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
    // The predicate runs with mu held and must not lock it again; false means 30 seconds passed
    // without it coming true.
    return cv.wait_for(lk, 30s, p);
  }
};

// A listening server with its observer and executor. Members are destroyed in reverse order, srv
// first and obs last, because work left on the executor may still call the observer.
struct Fixture {
  Observer obs;
  Serial exec;  // drained before the observer goes
  std::unique_ptr<Server> srv;
  Fixture(bool require, std::string pass) {
    ServerOption so;
    so.RequireEncrypt = require;
    so.SessionPoster = [this] { return exec.poster(); };
    // Port 0 lets the system choose a free one, so fixtures do not collide; port() reads it back
    // from the bound address.
    srv = std::make_unique<Server>("127.0.0.1:0", &obs, SrtOption{}, std::move(pass), std::move(so));
    EXPECT_FALSE(srv->Listen());
  }
  ~Fixture() {
    {
      // Held across the Dispose calls, so the OnDel callbacks, which lock the same mutex, must not
      // run inside Dispose on this thread.
      std::lock_guard lk(obs.mu);
      for (auto& s : obs.pubs) s->Dispose();
      for (auto& s : obs.subs) s->Dispose();
    }
    srv->Dispose();
  }
  int port() const { return std::stoi(srv->ListenAddr().substr(srv->ListenAddr().rfind(':') + 1)); }
};

// A blocking caller; SRT_INVALID_SOCK when the server refused it.
inline SRTSOCKET Dial(int port, const std::string& sid, const std::string& pass, int keylen = 16) {
  SRTSOCKET s = srt_create_socket();
  // The stream id, passphrase and key length travel in the handshake, so they have to be set
  // before srt_connect.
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

// Yields 102 messages: the video and audio sequence headers, then 50 pairs of a video and an audio
// frame 40 ms apart, the last at 1960 ms. Tests rely on the headers being entries 0 and 1.
inline std::vector<base::RtmpMsg> Stream() {
  auto msg = [](uint8_t type, uint32_t ts, std::vector<uint8_t> body) {
    base::RtmpMsg m;
    m.Header.Csid = type == base::kRtmpTypeIdVideo ? 7 : 6;
    m.Header.MsgTypeId = type;
    m.Header.MsgStreamId = 1;
    // The length is read before the body is moved into the payload below.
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
    // Frames 0 and 25 are key frames.
    bool key = i % 25 == 0;
    // FLV video: frame type and codec, AVC NALU, composition time 0, one NAL of 3000 bytes.
    std::vector<uint8_t> v = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0, 0x00, 0x00, 0x0B, 0xB8};
    v.push_back(key ? 0x65 : 0x41);
    // Nine bytes stand before the NAL unit, whose 3000 bytes include the header byte just pushed;
    // that matches the length field 0x0BB8.
    v.resize(9 + 3000, 0x5A);
    out.push_back(msg(base::kRtmpTypeIdVideo, i * 40, v));
    out.push_back(msg(base::kRtmpTypeIdAudio, i * 40, {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C}));
  }
  return out;
}

}  // namespace testing
}  // namespace srt
