// Control-API calls per second from the application's client to a stream server of this
// process over one HTTP/2 connection (cleartext, prior knowledge).
#include <benchmark/benchmark.h>

#include <future>

#include "pkg/brisal/api.h"
#include "pkg/brisal/h2client.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"

namespace {

// Starts a stream server inside the benchmark process. Port 0 lets the system choose free ports,
// so the real one is known only after WaitRunning succeeds and must be read after it.
struct Vaz {
  Vaz() {
    auto cfg = logic::testing::ShippedVazConfig();
    cfg->RtmpConfig.Addr = "127.0.0.1:0";
    cfg->DefaultHttpConfig.CommonHttpAddrConfig.HttpListenAddr = "127.0.0.1:0";
    cfg->HttpflvConfig.CommonHttpServerConfig.CommonHttpAddrConfig.HttpListenAddr = "";
    cfg->RtspConfig.Enable = false;
    cfg->HttpNotifyConfig.Enable = false;
    cfg->RecordConfig = {};
    mgr = logic::NewServerManager({[&](logic::Option& o) { o.Config = cfg; }});
    // The async policy forces a separate thread; a deferred task would not start until its result
    // was asked for, and the wait below would time out.
    loop = std::async(std::launch::async, [m = mgr] { return m->RunLoop(); });
    if (!mgr->WaitRunning(30000)) std::abort();
    std::string addr = mgr->GetBoundAddrs().Http;
    port = addr.substr(addr.rfind(':') + 1);
  }
  std::shared_ptr<logic::ServerManager> mgr;
  std::future<vornikerrors::Error> loop;
  std::string port;
};

// Initialisation of a local static is thread-safe: the first benchmark thread starts the server
// and the others wait for it.
Vaz& Server() {
  static Vaz* v = new Vaz();  // lives for the process
  return *v;
}

void BM_FindGroups(benchmark::State& state) {
  const std::string port = Server().port;
  for (auto _ : state) {
    auto r = brisal::FindGroups("127.0.0.1", port);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads, and each thread reports the same shared client, so averaging
  // restores the true connection count.
  state.counters["conns"] = benchmark::Counter(static_cast<double>(brisal::SharedClient().Conns()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_FindGroups)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
