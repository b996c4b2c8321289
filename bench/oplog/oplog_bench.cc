// Operation-log entries per second through the batch writer (queue of 100, batches of 16,
// one INSERT each) into SQLite in WAL mode and into a throwaway PostgreSQL cluster.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/log/log.h"
#include "lib/plugin/core/log/store/logdb/db.h"
#include "tests/support/pg_cluster.h"

namespace {

constexpr int kEntries = 20000;

// WAL, with the default synchronous=FULL (a sync per commit) or NORMAL (syncs at checkpoints).
std::shared_ptr<logdb::DB> OpenSqlite(bool normal) {
  char tmpl[] = "/tmp/oplog_bench_XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  orm::Config cfg;
  cfg.dialector = orm::SQLite((dir / "data.db").string());
  cfg.slow_threshold = std::chrono::hours(1);
  auto db = orm::New(cfg);
  if (!db) std::abort();
  (void)orm::Raw(*db, "PRAGMA journal_mode=WAL");
  if (normal) (void)orm::Raw(*db, "PRAGMA synchronous=NORMAL");
  auto s = std::make_shared<logdb::DB>(*db);
  if (!s->AutoMigrate(true)) std::abort();
  return s;
}

// A database of the throwaway cluster that the tests use; none when PostgreSQL is not here.
std::shared_ptr<logdb::DB> PgStore() {
  static std::shared_ptr<logdb::DB> store = []() -> std::shared_ptr<logdb::DB> {
    auto* pg = testsupport::PgCluster::Shared();
    if (!pg) return nullptr;
    auto name = pg->CreateDatabase();
    if (!name) return nullptr;
    orm::Config cfg;
    cfg.dialector = orm::Postgres(pg->Dsn(*name));
    cfg.slow_threshold = std::chrono::hours(1);
    auto db = orm::New(cfg);
    if (!db) return nullptr;
    auto s = std::make_shared<logdb::DB>(*db);
    if (!s->AutoMigrate(true)) return nullptr;
    return s;
  }();
  return store;
}

// Writers as many request threads would: each entry handed over, the writer batching.
void Run(benchmark::State& state, const std::shared_ptr<logdb::DB>& store) {
  if (!store) {
    state.SkipWithError("no database");
    return;
  }
  const int writers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    oplog::Core core = oplog::NewCore(store, {});
    std::vector<std::thread> ts;
    for (int w = 0; w < writers; ++w)
      ts.emplace_back([&] {
        for (int i = 0; i < kEntries / writers; ++i) {
          auto e = std::make_shared<oplog::Log>();
          e->Username = "admin";
          e->Remark = "查看设备";
          e->TargetID = 222;
          e->Misc.Method = "GET";
          e->Misc.Path = "/devices?page=1&size=10";
          core.Write(std::move(e));
        }
      });
    for (auto& t : ts) t.join();
    core.Close(std::chrono::minutes(5));  // every entry stored
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_OplogSqliteWal(benchmark::State& state) {
  static auto store = OpenSqlite(false);
  Run(state, store);
}
void BM_OplogSqliteWalNormal(benchmark::State& state) {
  static auto store = OpenSqlite(true);
  Run(state, store);
}
void BM_OplogPostgres(benchmark::State& state) { Run(state, PgStore()); }
BENCHMARK(BM_OplogSqliteWal)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OplogSqliteWalNormal)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OplogPostgres)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
