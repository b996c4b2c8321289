// A flood of REGISTERs that never authenticate, with made-up ids and with a registered
// device's id, leaves the registry, the device, its snapshot file and the process's resident
// memory as they were.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>

#include <fstream>
#include <random>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/server_testing.h"

// Freed memory held back for use-after-free checks would count as resident: keep it small; and
// freed pages stay mapped, so the resident size follows what the process needed at its peak.
// Short allocation stacks keep the flood's run time down.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=1:allocator_release_to_os_interval_ms=-1:malloc_context_size=4";
}

// Live heap bytes as the sanitizer's allocator counts them; absent without it.
extern "C" __attribute__((weak)) size_t __sanitizer_get_current_allocated_bytes();

namespace gosip {
namespace {

using namespace test;

// Bytes the program holds on the heap.
int64_t HeapBytes() {
  if (__sanitizer_get_current_allocated_bytes) return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
  return static_cast<int64_t>(mallinfo2().uordblks);
}

int64_t RssKb() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Sends the requests from one socket, a window at a time, and counts the answers by status.
std::map<std::string, int> Flood(uint16_t port, const std::vector<std::string>& reqs) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::make_address("127.0.0.1"), port);
  std::map<std::string, int> got;
  std::string buf(65536, '\0');
  // a lost answer only shortens the count; the wait is a bound, not a measure
  timeval limit{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  constexpr size_t kWindow = 64;
  for (size_t at = 0; at < reqs.size(); at += kWindow) {
    size_t n = std::min(kWindow, reqs.size() - at);
    for (size_t i = 0; i < n; ++i) s.send_to(boost::asio::buffer(reqs[at + i]), to);
    for (size_t i = 0; i < n; ++i) {
      ssize_t len = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
      if (len <= 0) break;
      ++got[StatusLine(buf.substr(0, static_cast<size_t>(len)))];
    }
  }
  return got;
}

std::string MadeUpAuth(std::mt19937& rng, const std::string& id) {
  char nonce[25];
  std::snprintf(nonce, sizeof nonce, "%08x%08x%08x", rng(), rng(), rng());
  return "Authorization: Digest username=\"" + id + "\", realm=\"3402000000\", nonce=\"" + nonce +
         "\", uri=\"sip:34020000002000000001@3402000000\", response=\"0123456789abcdef0123456789abcdef\", "
         "algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c\"\r\n";
}

TEST(RegisterFlood, UnauthenticatedRegistersLeaveEverythingAsItWas) {
  Harness h;
  h.tune = [](Options& o) {
    o.answerWait = 100ms;
    o.sip.txIdle = 200ms;  // answered transactions go soon, so what is left is what the flood kept
    o.sip.trace = nullptr;  // the harness would keep every answer
  };
  h.Start();
  Peer dev;
  ASSERT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
  ASSERT_TRUE(Eventually([&] { return h.srv->GetDevice(kDev)->IsOnline(); }));

  std::mt19937 rng(7);
  auto requests = [&](int n, bool sameID) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char id[21];
      std::snprintf(id, sizeof id, "3402%016u", static_cast<unsigned>(rng()));
      const std::string who = sameID ? kDev : id;
      out.push_back(Request("REGISTER", who, 0, "", "Expires: 3600\r\n" + (i % 2 ? MadeUpAuth(rng, who) : "")));
    }
    return out;
  };
  auto drain = [&] {
    return Eventually([&] { return h.srv->GetSipServer()->LiveTransactions() == 0; });
  };
  // A first round brings the allocator (and the sanitizer's books) to their working size; the
  // challenge table is still filling after it.
  (void)Flood(h.port, requests(2000, false));
  (void)Flood(h.port, requests(2000, true));
  ASSERT_TRUE(drain());
  const auto before = *h.srv->GetDevice(kDev);
  const size_t devices = h.srv->Store().Len();
  ASSERT_TRUE(h.srv->WriteSnapshot());
  const auto file = Slurp(h.dir / "temporary" / ".devices.dat");
  // the first burst after a quiet spell still grows the sanitizer's books
  (void)Flood(h.port, requests(1000, false));
  const int64_t rss = RssKb(), heap = HeapBytes();

  auto strangers = Flood(h.port, requests(10000, false));
  auto impostors = Flood(h.port, requests(10000, true));
  ASSERT_TRUE(drain());
  // every answer was a challenge (the made-up nonces get a fresh one)
  EXPECT_EQ(strangers.size(), 1u);
  EXPECT_GT(strangers["SIP/2.0 401 Unauthorized"], 0);
  EXPECT_EQ(impostors.size(), 1u);
  EXPECT_GT(impostors["SIP/2.0 401 Unauthorized"], 0);

  EXPECT_EQ(h.srv->Store().Len(), devices);
  auto after = *h.srv->GetDevice(kDev);
  EXPECT_EQ(after.device.Source, before.device.Source);
  EXPECT_EQ(after.device.ConnNetwork, before.device.ConnNetwork);
  EXPECT_EQ(after.RegisterStatus, "");
  EXPECT_EQ(after.RegisterAt, before.RegisterAt);
  EXPECT_EQ(after.LastRegisterSIP, before.LastRegisterSIP);
  EXPECT_TRUE(after.IsOnline());
  ASSERT_TRUE(h.srv->WriteSnapshot());
  EXPECT_TRUE(Slurp(h.dir / "temporary" / ".devices.dat") == file) << "the snapshot changed";
  // What the server holds is the heap (the bounded challenge table fills up here); the resident
  // size also moves with the sanitizer's own books and the allocator's free lists.
  const int64_t heapGrown = HeapBytes() - heap, grown = RssKb() - rss;
  EXPECT_LT(heapGrown, 3 << 20) << "the heap grew by " << heapGrown << " bytes";
  EXPECT_LT(grown, 16384) << "resident memory grew by " << grown << " KiB";

  // the device itself still keeps alive and registers
  EXPECT_EQ(StatusLine(dev.Call(h.port, Request("MESSAGE", kDev, dev.Port(), Keepalive(kDev)))), "SIP/2.0 200 OK");
  EXPECT_EQ(StatusLine(dev.Register(h.port, kDev, kPassword)), "SIP/2.0 200 OK");
}

}  // namespace
}  // namespace gosip
