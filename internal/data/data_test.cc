/*
 * Checks how a data source name becomes a database: which dialect it selects, where an SQLite file
 * lands, and what limits and logging the opened handle carries. The first two tests only compare
 * values; the fixture tests open databases, each with a fresh temporary folder. Failures are
 * provoked with a regular file in place of the folder and with a loopback port nobody listens on.
 */
#include "internal/data/data.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/pkg/orm/engine.h"
#include "tests/support/orm_fixture.h"
#include "tests/support/pg_cluster.h"

namespace data {
namespace {

namespace fs = std::filesystem;

TEST(GetDialector, ChoosesByPrefix) {
  DatabaseOptions o;
  o.config_dir = "/etc/app/configs";
  struct Case {
    const char* dsn;
    bool sqlite;
    const char* target;
  } cases[] = {
      {"data.db", true, "/etc/app/configs/data.db"},
      {"/var/lib/x.db", true, "/etc/app/configs/var/lib/x.db"},  // still below the folder
      {"db/./a//b.db", true, "/etc/app/configs/db/a/b.db"},
      {"postgres://u@h/db", false, "postgres://u@h/db"},
      {"postgresql://u@h/db?sslmode=disable", false, "postgresql://u@h/db?sslmode=disable"},
      {"postgres", false, "postgres"},
      {"postgre", true, "/etc/app/configs/postgre"},
      {"Postgres://u@h/db", true, "/etc/app/configs/Postgres:/u@h/db"},
  };
  for (const auto& c : cases) {
    auto [d, sqlite] = getDialector(o, c.dsn);
    EXPECT_EQ(sqlite, c.sqlite) << c.dsn;
    EXPECT_EQ(d.dialect, c.sqlite ? orm::Dialect::kSQLite : orm::Dialect::kPostgres) << c.dsn;
    EXPECT_EQ(d.dsn, c.target) << c.dsn;
  }
}

TEST(JoinPath, CleansLikeAFilePathJoin) {
  EXPECT_EQ(JoinPath("configs", "data.db"), "configs/data.db");
  EXPECT_EQ(JoinPath("./configs/", "/x/../y.db"), "configs/y.db");
  // The first ".." removes "c"; the second is already at the root, where nothing is left to
  // remove, so the result stays absolute.
  EXPECT_EQ(JoinPath("/c", "../../d.db"), "/d.db");
  EXPECT_EQ(JoinPath("", "a.db"), "a.db");
}

class SetupDBTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(SetupDBTest, SQLiteFileLivesInTheConfigFolderWithOneConnection) {
  DatabaseOptions o;
  o.config_dir = (dir_ / "configs").string();
  o.dsn = "sub/dir/data.db";
  o.max_idle_conns = 10;
  o.max_open_conns = 50;
  o.conn_max_lifetime = std::chrono::hours(1);
  fs::create_directories(dir_ / "work");
  auto cwd = fs::current_path();
  fs::current_path(dir_ / "work");  // the process works elsewhere
  auto db = SetupDB(o, nullptr);
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // process in a folder that TearDown removes.
  fs::current_path(cwd);
  ASSERT_TRUE(db) << db.error().message();
  // SQLite can put off creating the file until something is written, so a table is made before the
  // path is checked.
  ASSERT_TRUE(orm::Raw(*db, "CREATE TABLE t (id integer)"));
  EXPECT_TRUE(fs::exists(dir_ / "configs/sub/dir/data.db"));
  EXPECT_FALSE(fs::exists(dir_ / "work/sub"));
  // Folders are made so that they can be entered.
  EXPECT_EQ(fs::status(dir_ / "configs/sub/dir").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  auto stats = db->Stats();
  // The 10 and 50 asked for above give way to a single connection, while the lifetime is taken as
  // given.
  EXPECT_EQ(stats.max_open, 1);
  EXPECT_EQ(stats.max_idle, 1);
  EXPECT_EQ(stats.max_lifetime, std::chrono::hours(1));
}

TEST_F(SetupDBTest, LeadingSlashStaysBelowTheConfigFolder) {
  DatabaseOptions o;
  o.config_dir = dir_.string();
  o.dsn = "/abs.db";
  auto db = SetupDB(o, nullptr);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "abs.db"));
}

TEST_F(SetupDBTest, FailuresAreReturned) {
  std::ofstream(dir_ / "afile") << "x";
  DatabaseOptions o;
  o.config_dir = (dir_ / "afile").string();  // not a folder
  EXPECT_FALSE(SetupDB(o, nullptr));

  // Nothing listens on a port that was free a moment ago.
  int port;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back. The socket never listens, so a connection to that port finds no server.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  o.dsn = "postgres://postgres@127.0.0.1:" + std::to_string(port) + "/x?sslmode=disable&connect_timeout=2";
  auto db = SetupDB(o, nullptr);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), orm::Errc::kConnection);
}

TEST_F(SetupDBTest, PostgresUsesThePoolLimitsOfTheFile) {
  if (testsupport::PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
  std::string why;
  auto* pg = testsupport::PgCluster::Shared(&why);
  ASSERT_NE(pg, nullptr) << why;
  DatabaseOptions o;
  o.config_dir = dir_.string();
  o.dsn = pg->Dsn();
  // Both limits differ from the defaults of 10 and 50, so the checks below fail if the options are
  // not passed on.
  o.max_idle_conns = 3;
  o.max_open_conns = 7;
  auto db = SetupDB(o, nullptr);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->dialect(), orm::Dialect::kPostgres);
  EXPECT_EQ(db->Stats().max_open, 7);
  EXPECT_EQ(db->Stats().max_idle, 3);
  EXPECT_TRUE(fs::is_empty(dir_));  // no file was made
}

TEST_F(SetupDBTest, DebugFlagRoutesStatementsToTheLogger) {
  // Declared before the handles whose log callback refers to it, so it is destroyed after them.
  std::vector<std::string> msgs;
  DatabaseOptions o;
  o.config_dir = dir_.string();
  o.debug = true;
  auto db = SetupDB(o, [&](orm::LogLevel, std::string_view m, const orm::LogAttrs&) { msgs.emplace_back(m); });
  ASSERT_TRUE(db);
  ASSERT_TRUE(orm::Raw(*db, "SELECT 1"));
  EXPECT_FALSE(msgs.empty());
  o.debug = false;
  msgs.clear();
  auto quiet = SetupDB(o, [&](orm::LogLevel, std::string_view m, const orm::LogAttrs&) { msgs.emplace_back(m); });
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(orm::Raw(*quiet, "SELECT 1"));
  EXPECT_TRUE(msgs.empty());
}

}  // namespace
}  // namespace data
