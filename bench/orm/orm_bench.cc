// ORM kernels: statement building, the time type's JSON read, and round trips on SQLite.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "lib/pkg/orm/engine.h"
#include "lib/pkg/orm/model.h"

namespace {

// Times ORM work on one small mapped type, Row, keeping setup outside the timed state loops. The
// two SQLite kernels each build their own SqliteDb, which creates the table in a new temporary
// directory, then run an Engine over its handle.
struct Row {
  orm::Model model;
  std::string name;
  std::int64_t port = 0;
  std::string TableName() const { return "rows"; }
};

}  // namespace

OMB_REFLECT(Row, OMB_FIELD(Row, model, "", ""), OMB_FIELD(Row, name, "Name", R"(gorm:"uniqueIndex")"),
            OMB_FIELD(Row, port, "Port", ""));

namespace {

void BM_BuildSelect(benchmark::State& state) {
  // Built once, so the loop times Select alone and not the making of the conditions.
  orm::Query q = orm::Apply({orm::Where("name = ? AND port > ?", "cam", 5), orm::OrderBy("name", true)});
  for (auto _ : state) {
    auto st = orm::sql::Select(orm::TableOf<Row>(), q, orm::Dialect::kPostgres, true);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_BuildSelect);

void BM_TimeUnmarshalJSON(benchmark::State& state) {
  orm::Time t;
  for (auto _ : state) benchmark::DoNotOptimize(t.UnmarshalJSON("\"2024-01-02 15:04:05\""));
}
BENCHMARK(BM_TimeUnmarshalJSON);

struct SqliteDb {
  // mkdtemp fills in the X's in place, so the template must be a writable array.
  std::filesystem::path dir = [] {
    char t[] = "/tmp/orm-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(t));
  }();
  orm::DB db;
  SqliteDb() {
    orm::Config cfg;
    cfg.dialector = orm::SQLite((dir / "bench.db").string());
    db = *orm::New(cfg);
    (void)orm::Raw(db, "PRAGMA synchronous=OFF");
    (void)orm::AutoMigrate<Row>(db);
  }
  ~SqliteDb() {
    // Members outlive the destructor body, so the handle is dropped here, before its files are
    // deleted.
    db = orm::DB();
    std::filesystem::remove_all(dir);
  }
};

void BM_SqliteInsertOne(benchmark::State& state) {
  SqliteDb s;
  orm::Engine e(s.db);
  std::int64_t i = 0;
  for (auto _ : state) {
    Row r;
    // Names count up from "1" because the unique index rejects repeats.
    r.name = std::to_string(++i);
    benchmark::DoNotOptimize(e.InsertOne(r));
  }
}
BENCHMARK(BM_SqliteInsertOne);

void BM_SqliteFirstWithContext(benchmark::State& state) {
  SqliteDb s;
  orm::Engine e(s.db);
  for (int i = 0; i < 1000; ++i) {
    Row r;
    r.name = std::to_string(i);
    (void)e.InsertOne(r);
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    Row r;
    // The lookups cycle through "1" to "999", then "0", matching the names inserted above.
    benchmark::DoNotOptimize(orm::FirstWithContext({}, s.db, r, {orm::Where("name = ?", std::to_string(++i % 1000))}));
  }
}
BENCHMARK(BM_SqliteFirstWithContext);

}  // namespace

BENCHMARK_MAIN();
