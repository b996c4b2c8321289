// GB2312 keep-alive MESSAGEs answered with 200: the parse-and-answer kernel on one core, and
// the whole UDP endpoint (one event-loop thread) fed by a client over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <thread>

#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/gbsdk/pkg/gosip/utils/gbk.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

namespace {

namespace asio = boost::asio;

std::string Keepalive(int n) {
  std::string body = *utils::Utf8ToGbk(
      "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify>\r\n<CmdType>Keepalive</CmdType>\r\n<SN>" +
      std::to_string(n) + "</SN>\r\n<DeviceID>34020000001320000001</DeviceID>\r\n<Status>OK</Status>\r\n"
      "<Info>\r\n<DeviceID>34020000001320000001</DeviceID>\r\n<Name>大门摄像机</Name>\r\n</Info>\r\n</Notify>\r\n");
  return "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=z9hG4bK" + std::to_string(n) + "\r\n"
         "From: <sip:34020000001320000001@3402000000>;tag=" + std::to_string(n) + "\r\n"
         "To: <sip:34020000002000000001@3402000000>\r\n"
         "Call-ID: " + std::to_string(n) + "@127.0.0.1\r\n"
         "CSeq: 20 MESSAGE\r\n"
         "Content-Type: Application/MANSCDP+xml\r\n"
         "Max-Forwards: 70\r\n"
         "User-Agent: IP Camera\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Parse, read the body's CmdType, build and render the 200.
void BM_KeepaliveParseAnswer(benchmark::State& st) {
  auto text = Keepalive(1);
  pugi::xml_document doc;
  for (auto _ : st) {
    auto r = sip::ParseMessage(text);
    auto& req = static_cast<sip::Request&>(*r.msg);
    if (!r.ok() || !utils::XMLDecode(req.Body(), doc)) st.SkipWithError("parse");
    benchmark::DoNotOptimize(doc.child("Notify").child_value("CmdType"));
    auto res = sip::NewResponseFromRequest("", req, 200, "OK", "");
    auto out = res->String();
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_KeepaliveParseAnswer);

// The endpoint on its own loop thread; a client keeps `window` keep-alives in flight.
void BM_KeepaliveUdpEndpoint(benchmark::State& st) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  auto srv = sip::Server::NewServer(io.get_executor(), "127.0.0.1");
  auto port = *srv->ListenUDPServer("127.0.0.1:0");
  srv->RegistHandler("MESSAGE", [](sip::RequestPtr req, sip::TransactionPtr tx) {
    thread_local pugi::xml_document doc;
    (void)utils::XMLDecode(req->Body(), doc);
    (void)tx->Respond(sip::NewResponseFromRequest("", *req, 200, "OK", ""));
  });
  asio::io_context cio;
  asio::ip::udp::socket c(cio, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  c.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  const int window = static_cast<int>(st.range(0));
  std::vector<std::string> msgs;
  for (int i = 0; i < 4096; ++i) msgs.push_back(Keepalive(i));
  std::array<char, 2048> buf;
  size_t n = 0;
  for (auto _ : st) {
    for (int i = 0; i < window; ++i) c.send_to(asio::buffer(msgs[n++ % msgs.size()]), to);
    for (int i = 0; i < window; ++i) c.receive(asio::buffer(buf));
  }
  st.SetItemsProcessed(st.iterations() * window);
  srv->Shutdown();
  guard.reset();
  io.stop();
  loop.join();
}
BENCHMARK(BM_KeepaliveUdpEndpoint)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
