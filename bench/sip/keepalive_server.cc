// Load target for sipp: one SIP endpoint on one event-loop thread that answers every MESSAGE
// with 200 after decoding its XML body. Usage: sip_keepalive_server PORT SECONDS
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>

#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  boost::asio::io_context io;
  auto srv = sip::Server::NewServer(io.get_executor(), "127.0.0.1");
  auto port = srv->ListenUDPServer(std::string("127.0.0.1:") + argv[1]);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  long handled = 0;
  srv->RegistHandler("MESSAGE", [&](sip::RequestPtr req, sip::TransactionPtr tx) {
    pugi::xml_document doc;
    (void)utils::XMLDecode(req->Body(), doc);
    (void)tx->Respond(sip::NewResponseFromRequest("", *req, 200, "OK", ""));
    ++handled;
  });
  boost::asio::steady_timer stop(io, std::chrono::seconds(std::atoi(argv[2])));
  stop.async_wait([&](auto) {
    srv->Shutdown();
    io.stop();
  });
  io.run();
  std::printf("handled %ld\n", handled);
  return 0;
}
