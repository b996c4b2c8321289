// A listener that cannot start stays off on its own: the manager keeps serving the others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/loopback_testing.h"
#include "vidadedav/pkg/logic/notify.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"

namespace logic {
namespace {

// Runs one manager for each SRT address that cannot be listened on, then sends raw RTMP and HTTP
// bytes to the ports it reports. PortOf takes the digits behind the last colon of such an address.
// HeldUdpPort occupies the port for the last case and must outlive the loop. Each round ends with
// Dispose, after which the loop's result is read.
uint16_t PortOf(const std::string& hostPort) {
  return static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
}

// A loopback UDP port held without address reuse, so nothing else can bind it.
struct HeldUdpPort {
  HeldUdpPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname tells which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldUdpPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST(ServerManagerListen, SrtThatCannotListenLeavesRtmpAndHttpServing) {
  HeldUdpPort held;
  struct Case {
    std::string name, addr;
  } cases[] = {
      {"empty address", ""},
      {"port not a number", "127.0.0.1:srt"},
      {"host not an address", "no-such-host:1"},
      {"address in use", "127.0.0.1:" + std::to_string(held.port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = testing::ShippedVazConfig();
    // Port 0 keeps the rounds from colliding; the real port is read after the start.
    cfg->RtmpConfig.Addr = "127.0.0.1:0";
    cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
    cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpsListenAddr = "";
    cfg->HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = "";
    cfg->RtspConfig.Enable = false;
    cfg->HttpNotifyConfig.Enable = false;
    cfg->RecordConfig = {};
    cfg->SrtConfig.Enable = true;
    cfg->SrtConfig.Addr = c.addr;
    auto mgr = NewServerManager({[&](Option& o) { o.Config = cfg; }});
    auto loop = std::async(std::launch::async, [mgr] { return mgr->RunLoop(); });
    EXPECT_TRUE(mgr->WaitRunning(20000)) << "the start goes on without SRT";
    auto addrs = mgr->GetBoundAddrs();
    // An empty address would make PortOf throw, and the manager would not be disposed.
    if (!addrs.Rtmp.empty()) {
      // C0+C1 is answered with S0+S1+S2.
      std::string c0c1(1 + 1536, '\0');
      c0c1[0] = 3;
      EXPECT_EQ(testing::Exchange(PortOf(addrs.Rtmp), c0c1, 1 + 2 * 1536).size(), 1u + 2 * 1536) << "RTMP answers";
    }
    if (!addrs.Http.empty()) {
      // Only "HTTP/1.1 " is compared, so any status will do.
      auto ans = testing::Exchange(PortOf(addrs.Http), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 12);
      EXPECT_EQ(ans.substr(0, 9), "HTTP/1.1 ") << "HTTP answers";
    }
    // A wait of zero seconds just asks whether RunLoop has returned; timeout means it has not.
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the manager keeps running";
    mgr->Dispose();
    // get blocks until RunLoop returns, so it follows Dispose; false means no error.
    EXPECT_FALSE(loop.get());
  }
}

}  // namespace
}  // namespace logic
