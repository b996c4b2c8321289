// The device server reads a REGISTER whose Authorization value fills the message limit like any
// other: challenged, over UDP and TCP, and it goes on answering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/s/test_loop.h"
#include "lib/gbsdk/pkg/gosip/s/test_peer.h"

namespace gosip {
namespace {

namespace fs = std::filesystem;

TEST(DeviceRegister, LongestAuthorizationValueIsChallenged) {
  sip::test::Loop loop;
  const fs::path dir = fs::temp_directory_path() / ("gosip_auth_" + std::to_string(getpid()));
  auto cfg = std::make_shared<Config>();
  cfg->Host = "127.0.0.1";
  cfg->Port = "0";
  cfg->Domain = "3402000000";
  cfg->ID = "34020000002000000001";
  cfg->Password = "12345678";
  Options o;
  o.snapshotFile = dir / ".devices.dat";
  std::shared_ptr<Server> srv;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && !port; ++attempt) {  // TCP on UDP's free number may be taken
    srv = Server::NewServer(loop.io.get_executor(), cfg, o);
    if (auto p = srv->Reload()) port = *p;
    else srv->Close();
  }
  ASSERT_NE(port, 0);
  sip::test::ExpectLongestAuthorizationChallenged(port);
  srv->Close();
  auto sip = srv->GetSipServer();
  sip::test::WaitFor([&] { return sip->TCPConnections() == 0; });
  srv.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gosip
