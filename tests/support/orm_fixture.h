// A parameterised fixture that runs a store test on both engines: an SQLite file in a fresh
// temporary folder, and a fresh database of the process's throwaway PostgreSQL cluster.
//
//   class UserStoreTest : public testsupport::OrmTest {};
//   TEST_P(UserStoreTest, Creates) { auto& db = this->db(); ... }
//   OMB_BOTH_ENGINES(UserStoreTest);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/pkg/orm/db.h"

namespace testsupport {

enum class Engine { kSQLite, kPostgres };

class OrmTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  orm::DB& db() { return db_; }
  Engine engine() const { return GetParam(); }
  bool postgres() const { return GetParam() == Engine::kPostgres; }
  // The dialector of the fresh database (SQLite file or PostgreSQL DSN).
  const orm::Dialector& dialector() const { return dialector_; }
  const std::filesystem::path& tmpdir() const { return tmpdir_; }
  // Hook for tests that watch the statement log or need debug mode.
  virtual void Configure(orm::Config& cfg) {}
  // Opens another handle on the same database.
  orm::Result<orm::DB> Reopen(orm::Config cfg);

 private:
  orm::DB db_;
  orm::Dialector dialector_;
  std::filesystem::path tmpdir_;
};

// Makes a database for the engine: (dialector, skip reason). An empty dialector DSN with a
// reason means "skip"; a DSN that cannot be made fails the test.
orm::Dialector FreshDatabase(Engine e, const std::filesystem::path& tmpdir, std::string* skip);
std::filesystem::path MakeTempDir();
std::string EngineName(const ::testing::TestParamInfo<Engine>& info);

}  // namespace testsupport

#define OMB_BOTH_ENGINES(Suite)                                                                           \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                \
                           ::testing::Values(::testsupport::Engine::kSQLite, ::testsupport::Engine::kPostgres), \
                           ::testsupport::EngineName)
