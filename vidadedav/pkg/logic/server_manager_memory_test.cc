// A publisher that sends one key frame and then only inter frames must not grow the server
// without bound: the manager in-process with the shipped settings (plus HLS-fMP4 and DASH),
// a small RTMP publisher in the test, and the process's resident memory read from /proc.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"
#include "vidadedav/pkg/remux/testdata.h"
#include "vidadedav/pkg/rtmp/push_session.h"

// Freed memory held back for use-after-free checks would count as resident: keep it small.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }

namespace logic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VmRSS or VmHWM of this process, in KiB.
int64_t StatusKb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  return -1;
}

base::RtmpMsg Video(uint32_t ts, base::SharedBytes payload) {
  base::RtmpMsg m;
  m.Header.Csid = 7;
  m.Header.MsgLen = static_cast<uint32_t>(payload.size());
  m.Header.MsgTypeId = base::kRtmpTypeIdVideo;
  m.Header.MsgStreamId = 1;
  m.Header.TimestampAbs = ts;
  m.Payload = std::move(payload);
  return m;
}

// An FLV H.264 frame of size bytes holding one NAL unit (IDR or non-IDR slice).
base::SharedBytes Frame(bool key, size_t size) {
  std::vector<uint8_t> b(size, 0x5A);
  const uint32_t nal = static_cast<uint32_t>(size - 9);
  uint8_t head[] = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, static_cast<uint8_t>(nal >> 24),
                    static_cast<uint8_t>(nal >> 16), static_cast<uint8_t>(nal >> 8), static_cast<uint8_t>(nal),
                    static_cast<uint8_t>(key ? 0x65 : 0x41)};
  std::copy(std::begin(head), std::end(head), b.begin());
  return base::SharedBytes::Adopt(std::move(b));
}

// One key frame, then inter frames 40 ms apart, as fast as the server reads them.
asio::awaitable<vornikerrors::Error> PublishOneLongGop(std::string url, int interFrames, size_t frameSize) {
  auto s = std::make_shared<rtmp::PushSession>();
  vornikerrors::Error err;
  for (int i = 0; i < 100; ++i) {
    if (!(err = co_await s->Push(url))) break;
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (err) co_return err;
  auto seq = avc::BuildSeqHeaderFromSpsPps(remux::testdata::kSps, remux::testdata::kPps);
  if ((err = co_await s->WriteMsg(Video(0, base::SharedBytes::Adopt(std::move(*seq)))))) co_return err;
  if ((err = co_await s->WriteMsg(Video(0, Frame(true, frameSize))))) co_return err;
  const base::SharedBytes inter = Frame(false, frameSize);  // one payload for every frame
  for (int i = 1; i <= interFrames; ++i)
    if ((err = co_await s->WriteMsg(Video(static_cast<uint32_t>(i) * 40, inter)))) co_return err;
  err = co_await s->Flush();
  s->Dispose();
  co_return err;
}

std::shared_ptr<Config> ShippedConfig(const fs::path& work) {
  auto cfg = testing::ShippedVazConfig();
  cfg->LogConfig.IsToStdout = false;
  cfg->LogConfig.Filename = (work / "vaz.log").string();
  cfg->RtmpConfig.Addr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
  cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpsListenAddr = "";
  cfg->RtspConfig.Enable = false;
  cfg->HttpNotifyConfig.Enable = false;
  cfg->HlsConfig.MuxerConfig.OutPath = (work / "hls").string();
  // The switches the README names for the other segmented outputs.
  cfg->HlsConfig.Fmp4.Enable = true;
  cfg->DashConfig.CommonHttpServerConfig.Enable = true;
  cfg->DashConfig.Config = {(work / "dash").string(), 3, 2, 6};
  return cfg;
}

TEST(ServerManagerMemory, OneKeyFrameThenOnlyInterFramesStaysBounded) {
  const fs::path work = fs::temp_directory_path() / ("memory_test_" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto cfg = ShippedConfig(work);
  ASSERT_EQ(cfg->GopCacheConfig.SingleGopMaxFrameNum, 0);  // the shipped setting that had no limit
  auto mgr = NewServerManager({[&](Option& o) { o.Config = cfg; }});
  auto loop = std::async(std::launch::async, [m = mgr] { return m->RunLoop(); });
  ASSERT_TRUE(mgr->WaitRunning(20000));
  const std::string url = "rtmp://" + mgr->GetBoundAddrs().Rtmp + "/live/longgop";

  // 20,000 frames of 16 KiB (a 4 Mbit/s camera's): 320 MiB in one GOP, far past every bound.
  constexpr int kInter = 20'000;
  constexpr size_t kFrameSize = 16 << 10;
  const int64_t before = StatusKb("VmRSS");
  asio::io_context io;
  auto sent = asio::co_spawn(io, PublishOneLongGop(url, kInter, kFrameSize), asio::use_future);
  io.run();
  auto err = sent.get();
  EXPECT_FALSE(err) << err.Text();
  // The publisher's end comes after the server has taken every frame it sent.
  for (int i = 0; i < 600; ++i) {
    auto g = mgr->GetGroup("", "longgop");
    if (!g || !g->HasInSession()) break;
    std::this_thread::sleep_for(100ms);
  }
  const int64_t grownMb = (StatusKb("VmHWM") - before) / 1024;
  std::cout << "resident memory grew by at most " << grownMb << " MiB\n";
  // A bounded GOP cache, fMP4 part and DASH segment hold tens of MiB each (about 210 MiB in
  // all under the sanitizers); any one of them unbounded holds the whole 320 MiB besides
  // (with no bound at all the growth was 1.7 GiB).
  EXPECT_LT(grownMb, 320);

  mgr->Dispose();
  loop.wait();
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace
}  // namespace logic
