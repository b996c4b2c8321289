// A 5,000-channel catalog of one GB28181 device applied through the core's catalog task:
// one batch on ChannelCh, timed until the task has saved it, pruned the rest and counted.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "internal/core/media/core.h"
#include "internal/core/media/store/devicedb/db.h"
#include "lib/pkg/orm/db.h"
#ifdef OMBRINO_BENCH_PG
#include "tests/support/pg_cluster.h"
#endif

namespace {

constexpr int kChannels = 5000;
const std::string kDevice = "34020000001320000001";

std::vector<std::shared_ptr<media::Channel>> Catalog(int generation) {
  std::vector<std::shared_ptr<media::Channel>> out;
  out.reserve(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    auto c = std::make_shared<media::Channel>();
    c->DeviceID = kDevice;
    c->BID = fmt::format("3402000000131{:07d}", i);
    c->ID = c->BID;
    c->Name = fmt::format("camera {} ({})", i, generation);
    c->Status = true;
    // one directory per 100 entries
    if (i % 100 == 0) {
      c->Ext.Parental = 1;
    } else {
      c->Ext.ParentID = fmt::format("3402000000131{:07d}", i - i % 100);
    }
    out.push_back(c);
  }
  return out;
}

void ApplyCatalog(benchmark::State& state, orm::Dialector dialector) {
  orm::Config cfg;
  cfg.dialector = dialector;
  auto db = orm::New(cfg);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  auto store = std::make_shared<devicedb::DB>(*db);
  store->AutoMigrate(true);
  (void)store->Recount();  // as the server starts: the kept counts follow every write
  media::Device d;
  d.ID = kDevice;
  d.Protocol = "GB28181";
  d.MediaTransport = "TCP";
  (void)store->CreateDevice(d);
  int generation = 0;
  for (auto _ : state) {
    state.PauseTiming();
    media::CoreOptions o;
    o.store = store;
    auto core = media::NewCore(o);
    auto batch = Catalog(++generation);
    state.ResumeTiming();
    core->ChannelCh->Send(std::move(batch));
    core->Close();  // returns once the catalog task has applied the batch
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
}

void BM_CatalogSQLite(benchmark::State& state) {
  char tmpl[] = "/tmp/devcore-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  ApplyCatalog(state, orm::SQLite((dir / "bench.db").string()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CatalogSQLite)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef OMBRINO_BENCH_PG
void BM_CatalogPostgres(benchmark::State& state) {
  std::string why;
  auto* pg = testsupport::PgCluster::Shared(&why);
  if (!pg) {
    state.SkipWithError(("PostgreSQL: " + why).c_str());
    return;
  }
  auto dsn = pg->CreateSchema();
  if (!dsn) {
    state.SkipWithError(dsn.error().c_str());
    return;
  }
  ApplyCatalog(state, orm::Postgres(*dsn));
}
BENCHMARK(BM_CatalogPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
