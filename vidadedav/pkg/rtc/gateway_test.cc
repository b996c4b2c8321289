// The gateway's signalling routes on a real HTTP server: a data-channel request for a stream
// that is not there yet waits on a timer, not on one of the server's handler threads.
#include "vidadedav/pkg/rtc/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"

namespace rtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An offer that parses (no SCTP section: the answer to it fails, which ends a request).
const char kOffer[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=ice-ufrag:Ab12\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD\r\n"
    "a=setup:actpass\r\n";

// Streams appear once released; records which streams were asked for.
struct Streams final : IRtcServerHandlerObserver {
  std::mutex mu;
  std::set<std::string> asked;
  std::atomic<bool> released{false};
  std::optional<sdp::LogicContext> GetSdpCtx(const std::string&, const std::string& stream) override {
    {
      std::lock_guard lk(mu);
      asked.insert(stream);
    }
    if (!released.load()) return std::nullopt;
    return sdp::LogicContext{};
  }
  void OnDelRtcPubSession(const std::shared_ptr<PubSession>&) override {}
  void OnDelRtcSubSession(const std::shared_ptr<SubSession>&) override {}
  Error OnNewRtcPubSession(const std::shared_ptr<PubSession>&) override { return {}; }
  Error OnNewRtcSubSession(const std::shared_ptr<SubSession>&) override { return {}; }
  size_t Asked() {
    std::lock_guard lk(mu);
    return asked.size();
  }
};

bool WaitFor(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Gateway, DatachannelWaitForAStreamHoldsNoHandlerThread) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  Streams streams;
  GatewayOption o;
  o.nextLoop = [&io] { return asio::any_io_executor(io.get_executor()); };
  o.streamAttempts = 1 << 30;  // only the release ends a wait
  o.streamPause = 5ms;
  auto gw = Gateway::New(std::move(o), &streams);
  ASSERT_TRUE(gw);
  http::Router r;
  gw->AddRouter(r);
  r.GET("/other", [](http::Context& c) { c.String(200, "other"); });
  constexpr int kHandlerThreads = 2, kWaiting = 3 * kHandlerThreads;
  http::ServerOptions so;
  so.handler_threads = kHandlerThreads;
  {
    http::testing::TestServer srv(r, so);
    auto offer = http::testing::TempDir() / "offer.sdp";
    {
      std::ofstream f(offer, std::ios::binary);
      f << kOffer;
    }
    std::atomic<int> answered{0};
    std::vector<std::future<http::testing::CurlResult>> waits;
    for (int i = 0; i < kWaiting; ++i) {
      waits.push_back(std::async(std::launch::async, [&, i] {
        auto res = http::testing::Curl({"-X", "POST", "--data-binary", "@" + offer.string(),
                                        srv.Url("/webrtc/play/live/late" + std::to_string(i))});
        ++answered;
        return res;
      }));
    }
    // Every request reached its handler, more than the server has handler threads.
    bool reached = WaitFor([&] { return streams.Asked() == kWaiting; });
    if (!reached) streams.released = true;  // lets blocked handlers go before the failure
    ASSERT_TRUE(reached) << streams.Asked();
    auto other = http::testing::Curl({srv.Url("/other")});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "other");
    EXPECT_EQ(answered.load(), 0) << "the waits were still pending";
    streams.released = true;
    for (auto& w : waits) EXPECT_EQ(w.get().status, 500);  // the offer has no SCTP section
  }
  gw.reset();
  guard.reset();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace rtc
