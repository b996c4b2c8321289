// The reader over a socket pair, in both buffer modes: what a peer sends in one write, in
// pieces, or several at once, comes out as the same items.
#include "vidadedav/pkg/rtsp/stream_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace asio = boost::asio;

namespace {

std::string Request(const std::string& method, int cseq, size_t bodyLen = 0) {
  std::string body(bodyLen, 'v');
  std::string r = method + " rtsp://127.0.0.1/live/cam1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  if (bodyLen) r += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
  return r + "\r\n" + body;
}

std::string Interleaved(uint8_t channel, size_t len) {
  std::string f = {'$', static_cast<char>(channel), static_cast<char>(len >> 8), static_cast<char>(len & 0xff)};
  return f + std::string(len, 'r');
}

struct Item {
  bool interleaved;
  int channel;
  std::string what;  // method and CSeq, or the payload's size
  size_t body;
};

// Sends the writes in order from the peer's end, reads `want` items with the reader.
std::vector<Item> ReadAll(bool lean, const std::vector<std::string>& writes, size_t want) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto conn = connection::New(std::move(a), {});
  std::vector<Item> got;
  rtsp::StreamReader reader;
  reader.SetLean(lean);
  auto readTask = [](rtsp::StreamReader& r, std::shared_ptr<connection::Connection> c, size_t n,
                     std::vector<Item>& out) -> asio::awaitable<void> {
    for (size_t i = 0; i < n; ++i) {
      rtsp::StreamItem it;
      if (auto err = co_await r.Next(c, it, std::nullopt)) {
        ADD_FAILURE() << err.Text();
        co_return;
      }
      if (it.interleaved)
        out.push_back({true, it.channel, std::to_string(it.payload.size()), 0});
      else
        out.push_back({false, 0, it.msg.Item1 + " " + it.msg.Header("CSeq"), it.msg.Body.size()});
    }
  };
  auto writeTask = [](asio::local::stream_protocol::socket& s, const std::vector<std::string>& ws) -> asio::awaitable<void> {
    for (const auto& w : ws) co_await asio::async_write(s, asio::buffer(w), asio::use_awaitable);
  };
  asio::co_spawn(io, readTask(reader, conn, want, got), asio::detached);
  asio::co_spawn(io, writeTask(b, writes), asio::detached);
  io.run();
  return got;
}

TEST(RtspStreamReader, ItemsComeOutWholeInBothModes) {
  const std::string sdpAnnounce = Request("ANNOUNCE", 2, 3000);  // far above the lean buffer
  const std::string options = Request("OPTIONS", 1);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> items;  // what, in order
  };
  std::string big = Interleaved(0, 9000);
  const Case cases[] = {
      {"one small request", {options}, {"OPTIONS 1"}},
      {"a body larger than the lean buffer", {sdpAnnounce}, {"ANNOUNCE 2"}},
      {"requests pipelined in one write", {options + Request("GET_PARAMETER", 3) + sdpAnnounce},
       {"OPTIONS 1", "GET_PARAMETER 3", "ANNOUNCE 2"}},
      {"a request cut in pieces", {sdpAnnounce.substr(0, 10), sdpAnnounce.substr(10, 2000), sdpAnnounce.substr(2010)},
       {"ANNOUNCE 2"}},
      {"frames beside requests", {Interleaved(1, 60) + options, big.substr(0, 100), big.substr(100) + Interleaved(3, 52)},
       {"60", "OPTIONS 1", "9000", "52"}},
  };
  for (bool lean : {false, true}) {
    for (const auto& c : cases) {
      auto got = ReadAll(lean, c.writes, c.items.size());
      ASSERT_EQ(got.size(), c.items.size()) << c.name << " lean=" << lean;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].what, c.items[i]) << c.name << " lean=" << lean;
      for (const auto& g : got)
        if (g.what == "ANNOUNCE 2") EXPECT_EQ(g.body, 3000u) << c.name << " lean=" << lean;
    }
  }
}

}  // namespace
