// FenwoFindStreams over 1,000 live streams: every call asks a loopback stand-in of the stream
// server for the statistics of all 1,000, decodes and sorts the bridge's 1,000 records, and
// joins one page with the statistics and the store's channels (SQLite).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/media/core.h"
#include "internal/core/media/ops_streams.h"
#include "internal/core/media/store/devicedb/db.h"
#include "internal/data/kv.h"
#include "lib/gbsdk/pkg/gosip/stream.h"
#include "lib/pkg/orm/db.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

constexpr int kStreams = 1000;
const std::string kDevice = "34020000001320000001";

std::string Bid(int i) { return fmt::format("3402000000131{:07d}", i); }

// A bridge that reports the same 1,000 streams on every call.
class Streams : public media::Liver {
 public:
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string> GetLiveingStreams() override { return texts; }
  bool Living(const std::string&, const std::string&) override { return true; }
  media::asio::awaitable<std::pair<bool, media::Result>> Play(media::PlayInput, bool) override {
    co_return std::pair<bool, media::Result>{false, media::Result{}};
  }
  media::asio::awaitable<std::pair<int64_t, media::Result>> StopPlay(std::string, std::string) override {
    co_return std::pair<int64_t, media::Result>{0, media::Result{}};
  }
  void UpdateStreamKeepalive(media::UpdateStreamKeepaliveInput) override {}
};

// Entries at INFO and above are made (as in production) and dropped.
class Drop : public slog::Handler {
 public:
  bool Enabled(slog::Level l) const override { return l >= slog::Level::kInfo; }
  void Handle(const slog::Record&) override {}
  std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr>) const override {
    return std::make_shared<Drop>();
  }
};

struct World {
  World() {
    char tmpl[] = "/tmp/streams-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    orm::Config cfg;
    cfg.dialector = orm::SQLite((dir / "bench.db").string());
    db = std::make_unique<orm::DB>(*orm::New(cfg));
    auto store = std::make_shared<devicedb::DB>(*db);
    store->AutoMigrate(true);
    media::Device d;
    d.ID = kDevice;
    d.Protocol = "GB28181";
    d.MediaTransport = "TCP";
    (void)store->CreateDevice(d);
    nlohmann::json groups = nlohmann::json::array();
    auto bridge = std::make_shared<Streams>();
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kStreams; ++i) {
      media::Channel c;
      c.DeviceID = kDevice;
      c.BID = Bid(i);
      c.ID = kDevice + "_" + c.BID;
      c.Protocol = "GB28181";
      c.Status = true;
      (void)store->SaveChannel(c);
      gosip::Stream s;
      s.DeviceID = kDevice;
      s.ChannelID = c.BID;
      s.VAZStreamName = c.ID;
      s.Status = true;
      s.RTPIP = "10.1.1.1";
      s.RTPPort = 30000 + i;
      s.CreatedAt = now - std::chrono::seconds(i);
      s.SDP = "v=0\r\no=" + c.BID + " 0 0 IN IP4 10.1.1.1\r\ns=Play\r\nc=IN IP4 10.1.1.1\r\nt=0 0\r\n";
      texts.emplace_back("playing:" + c.BID, s);
      groups.push_back({{"stream_name", c.ID},
                        {"video_codec", "H264"},
                        {"video_width", 1920},
                        {"video_height", 1080},
                        {"pub", {{"protocol", "PS"}, {"bitrate_kbits", 2048}, {"read_bytes_sum", 1 << 20}}},
                        {"subs", nlohmann::json::array({{{"session_id", "FLVSUB" + std::to_string(i)}}})},
                        {"in_frame_per_sec", nlohmann::json::array({{{"unix_sec", 1}, {"v", 25}}})}});
    }
    body = nlohmann::json{{"code", 0}, {"msg", "success"}, {"data", groups}}.dump();
    router.GET("/api/groups", [this](http::Context& c) { c.JSONText(200, body); });
    srv = std::make_unique<http::Server>(http::ServerOptions{.addr = "127.0.0.1:0", .handler = router.AsHandler()});
    (void)srv->Listen();
    th = std::thread([this] { srv->Serve(); });
    const std::string keepAlive = "127.0.0.1:" + std::to_string(srv->Port());
    for (auto& [key, s] : texts) {
      s.KeepAliveURL = keepAlive;
      bridge->texts[key] = s.MarshalBinary();
    }
    auto v = std::make_shared<conf::VAZ>();
    v->ServerID = "bench";
    v->LanIP = "127.0.0.1";
    v->HTTPPort = srv->Port();
    vaz.push_back(v);
    for (bool logged : {false, true}) {
      media::CoreOptions o;
      o.store = store;
      o.log = logged ? slog::Logger(std::make_shared<Drop>()) : slog::Logger();
      o.lookupdCore = lookupd::NewCore(nullptr, slog::Logger(), data::NewMemoryKv(), vaz);
      auto c = media::NewCore(std::move(o));
      c->PULL = bridge;
      (logged ? core : quiet) = c;
    }
  }
  ~World() {
    core->Close();
    quiet->Close();
    srv->Close();
    th.join();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<orm::DB> db;
  std::vector<std::pair<std::string, gosip::Stream>> texts;
  std::string body;
  http::Router router;
  std::unique_ptr<http::Server> srv;
  std::thread th;
  lookupd::LoadBalancer::List vaz;
  std::shared_ptr<media::Core> core;   // INFO entries made (the list of streams), then dropped
  std::shared_ptr<media::Core> quiet;  // a logger that takes nothing
};

World& TheWorld() {
  static World w;
  return w;
}

void Listing(benchmark::State& state) {
  World& w = TheWorld();
  media::FindStreamsInput in;
  in.PagerFilter.Page = 1;
  in.PagerFilter.Size = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto got = (state.range(1) ? w.core : w.quiet)->FenwoFindStreams("bench", in, "");
    if (!got || got->second != kStreams) {
      state.SkipWithError(got ? "wrong total" : got.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}
// The browser's page of 10, a page of 100 and the whole list in one page; with the INFO entry
// of the whole list made (as a server logging at INFO does) and without.
BENCHMARK(Listing)
    ->ArgNames({"size", "info_log"})
    ->ArgsProduct({{10, 100, 1000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
