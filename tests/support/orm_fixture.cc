#include "tests/support/orm_fixture.h"

#include <cstdlib>

#include "tests/support/pg_cluster.h"

namespace testsupport {

std::filesystem::path MakeTempDir() {
  char tmpl[] = "/tmp/ombrino-test-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  return tmpl;
}

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSQLite ? "SQLite" : "Postgres";
}

orm::Dialector FreshDatabase(Engine e, const std::filesystem::path& tmpdir, std::string* skip) {
  if (e == Engine::kSQLite) return orm::SQLite((tmpdir / "test.db").string());
  if (PgCluster::BinDir().empty()) {
    *skip = "PostgreSQL is not installed";
    return orm::Postgres("");
  }
  std::string why;
  PgCluster* pg = PgCluster::Shared(&why);
  if (!pg) {
    ADD_FAILURE() << "PostgreSQL cluster did not start: " << why;
    return orm::Postgres("");
  }
  auto dsn = pg->CreateSchema();
  if (!dsn) {
    ADD_FAILURE() << "CREATE SCHEMA failed: " << dsn.error();
    return orm::Postgres("");
  }
  return orm::Postgres(*dsn);
}

void OrmTest::SetUp() {
  tmpdir_ = MakeTempDir();
  ASSERT_FALSE(tmpdir_.empty());
  std::string skip;
  dialector_ = FreshDatabase(GetParam(), tmpdir_, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_FALSE(dialector_.dsn.empty());
  orm::Config cfg;
  cfg.dialector = dialector_;
  cfg.max_open_conns = 8;
  Configure(cfg);
  auto db = orm::New(cfg);
  ASSERT_TRUE(db) << db.error().message();
  db_ = std::move(*db);
}

orm::Result<orm::DB> OrmTest::Reopen(orm::Config cfg) {
  cfg.dialector = dialector_;
  return orm::New(cfg);
}

void OrmTest::TearDown() {
  db_ = orm::DB();
  std::error_code ec;
  if (!tmpdir_.empty()) std::filesystem::remove_all(tmpdir_, ec);
}

}  // namespace testsupport
