// Pull and push client sessions against ffmpeg listening as an RTMP server.
#include "vidadedav/pkg/rtmp/client_session.h"

#include <gtest/gtest.h>

#include "tests/rtmp/test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/pkg/rtmp/chunk_divider.h"
#include "vidadedav/pkg/rtmp/metadata.h"
#include "vidadedav/pkg/rtmp/server_session.h"

namespace rtmp {
namespace {

namespace asio = boost::asio;

using rtmptest::FreePort;

using rtmptest::Sh;

using rtmptest::CountVideoFrames;

// Two seconds at 25 frames per second give 50 video frames, the number both transfer tests expect.
// Changing -t or rate means changing those checks too.
const char* kSrc =
    "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 -c:v libx264 -g 50 -bf 2 -c:a aac";

// Runs Do with retries while the listening peer starts up.
// The message callback is set before Do: messages may arrive with the start confirmation.
asio::awaitable<Error> DoWithRetry(std::shared_ptr<ClientSession>* s, base::SessionType t, std::string url,
                                   std::function<void(const base::RtmpMsg&)> onMsg = {}) {
  // Each attempt gets a new session, so nothing from a failed start carries over. The 50 ms pauses
  // add up to about 5 seconds over 100 tries, after which the last error is returned.
  Error err;
  for (int i = 0; i < 100; ++i) {
    *s = std::make_shared<ClientSession>(t);
    (*s)->onReadRtmpAvMsg = onMsg;
    err = co_await (*s)->Do(url);
    if (!err) co_return err;
    asio::steady_timer tm(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await tm.async_wait(asio::use_awaitable);
  }
  co_return err;
}

// Encodes a source file, replays its FLV tags through a push session and counts the frames that
// ffmpeg stored at the other end.
TEST(ClientSession, PushToFfmpegListener) {
  auto dir = std::filesystem::temp_directory_path() / ("rtmp_push_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string src = (dir / "src.flv").string(), out = (dir / "out.flv").string();
  ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y {} -f flv '{}'", kSrc, src).c_str()), 0);
  int port = FreePort();
  // std::system blocks, so the listener needs its own thread, and the 60 second timeout keeps the
  // later join from hanging. Copying the streams without encoding keeps the frame count
  // comparable.
  std::thread listener([&] {
    std::system(fmt::format("timeout 60 ffmpeg -nostdin -loglevel error -y -listen 1 -i rtmp://127.0.0.1:{}/live/in -c copy '{}'",
                            port, out).c_str());
  });
  std::ifstream f(src, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), {});
  std::vector<httpflv::Tag> tags;
  httpflv::TagReader r(true);
  r.Feed(all, [&](httpflv::Tag& t) -> Error {
    tags.push_back(std::move(t));
    return {};
  });
  asio::io_context io;
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<Error> {
    std::shared_ptr<ClientSession> s;
    if (auto err = co_await DoWithRetry(&s, base::SessionTypeRtmpPush, fmt::format("rtmp://127.0.0.1:{}/live/in", port))) co_return err;
    for (auto& t : tags) {
      std::vector<uint8_t> body(t.Payload().begin(), t.Payload().end());
      // The metadata body may change size here, so this has to come before MsgLen is taken from
      // it.
      if (t.IsMetadata()) body = MetadataEnsureWithSdf(body).first;
      base::RtmpHeader h;
      // Tag types 8 (audio), 9 (video) and the rest (script data) each get their own chunk stream.
      h.Csid = t.Header.Type == 8 ? 6 : (t.Header.Type == 9 ? 7 : 5);
      h.MsgLen = static_cast<uint32_t>(body.size());
      h.MsgTypeId = t.Header.Type;
      h.MsgStreamId = 1;
      h.TimestampAbs = t.Header.Timestamp;
      // Write expects bytes already cut to this chunk size: a 10000 byte body becomes chunks of
      // 4096, 4096 and 1808 bytes.
      auto chunks = std::make_shared<const std::vector<uint8_t>>(Message2Chunks(body, h, nullptr, LocalChunkSize));
      if (auto err = co_await s->Write(connection::Block(chunks))) co_return err;
    }
    // A push holds written bytes in its write buffer until it fills up or is flushed.
    if (auto err = co_await s->Flush()) co_return err;
    // Ends the reading task, which would otherwise keep io.run() going while the connection lasts.
    s->Dispose();
    co_return Error{};
  }, asio::use_future);
  io.run();
  Error err = fut.get();
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // joinable thread terminates the process. The output file is also complete only once ffmpeg has
  // exited.
  listener.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(CountVideoFrames(out), 50);
  std::filesystem::remove_all(dir);
}

TEST(ClientSession, PullFromFfmpegListener) {
  int port = FreePort();
  std::thread server([&] {
    std::system(fmt::format("timeout 60 ffmpeg -nostdin -loglevel error {} -f flv -listen 1 rtmp://127.0.0.1:{}/live/t",
                            kSrc, port).c_str());
  });
  // The callback changes these inside io.run() on this thread, so they need no lock.
  int video = 0, audio = 0, meta = 0;
  bool firstVideoIsSeq = false;
  asio::io_context io;
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<Error> {
    std::shared_ptr<ClientSession> s;
    auto onMsg = [&](const base::RtmpMsg& m) {
      if (m.IsVideo()) {
        // The search stops once a coded frame has been counted, so the flag ends up true only if a
        // sequence header came before the first one.
        if (video == 0 && !firstVideoIsSeq) firstVideoIsSeq = m.IsAvcKeySeqHeader();
        // The second byte is the AVC packet type, 0 for a sequence header and 1 for coded data, so
        // headers don't disturb the exact count of 50.
        video += m.Payload.size() > 1 && m.Payload[1] == 1;  // coded frames only
      }
      audio += m.IsAudio();
      meta += m.Header.MsgTypeId == 18;
    };
    if (auto err = co_await DoWithRetry(&s, base::SessionTypeRtmpPull, fmt::format("rtmp://127.0.0.1:{}/live/t", port), onMsg))
      co_return err;
    co_await s->WaitChan();  // ends when ffmpeg closes
    co_return Error{};
  }, asio::use_future);
  io.run();
  Error err = fut.get();
  server.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(firstVideoIsSeq);
  EXPECT_EQ(video, 50);
  // At 1024 samples per AAC frame, two seconds of 44100 Hz sound make about 86 messages, so 50 is
  // a loose lower bound.
  EXPECT_GT(audio, 50);
  EXPECT_GE(meta, 1);
}

TEST(ClientSession, BadUrlsRefused) {
  asio::io_context io;
  struct Case {
    const char* url;
    Error want;
  };
  for (auto c : {Case{"rtmp://127.0.0.1/live/a\r\nX: y", ErrUnsafeUrl}, Case{"rtmp://127.0.0.1/li..ve/a", ErrInvalidName},
                 Case{"http://127.0.0.1/live/a", base::ErrInvalidUrl}}) {
    auto s = std::make_shared<ClientSession>(base::SessionTypeRtmpPull);
    auto fut = asio::co_spawn(io, s->Do(c.url), asio::use_future);
    // A context that ran out of work stays stopped. Without the restart, the next run() would
    // return at once and fut.get() would wait forever.
    io.restart();
    io.run();
    Error err = fut.get();
    EXPECT_TRUE(err.Is(c.want)) << c.url << ": " << err.Text();
  }
}

}  // namespace
}  // namespace rtmp
