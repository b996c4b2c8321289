#include "tests/support/pg_cluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

namespace testsupport {
namespace {

TEST(PgCluster, StartsOnLoopbackAndRemovesItsFolder) {
  if (PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
  std::string dir;
  {
    auto pg = PgCluster::Start();
    ASSERT_TRUE(pg) << pg.error();
    dir = (*pg)->dir();
    EXPECT_GT((*pg)->port(), 0);
    EXPECT_TRUE((*pg)->Exec("SELECT 1"));
    auto dsn = (*pg)->CreateDatabase();
    ASSERT_TRUE(dsn) << dsn.error();
    EXPECT_TRUE((*pg)->Exec("CREATE TABLE t (id int)", dsn->substr(dsn->rfind('/') + 1, dsn->find('?') - dsn->rfind('/') - 1)));
    // Only the loopback address is configured.
    EXPECT_TRUE((*pg)->Exec("DO $$ BEGIN IF current_setting('listen_addresses') <> '127.0.0.1' THEN RAISE 'bad'; END IF; END $$"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A test process killed by a signal runs no destructor: the watchdog stops the server.
TEST(PgCluster, KilledOwnerLeavesNothingRunning) {
  if (PgCluster::BinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    auto pg = PgCluster::Start();
    std::string dir = pg ? (*pg)->dir() : "";
    [[maybe_unused]] auto n = write(pipefd[1], dir.c_str(), dir.size() + 1);
    close(pipefd[1]);
    pause();
    _exit(0);
  }
  close(pipefd[1]);
  char buf[256] = {};
  ASSERT_GT(read(pipefd[0], buf, sizeof buf - 1), 1);
  close(pipefd[0]);
  std::string dir = buf;
  ASSERT_TRUE(std::filesystem::exists(dir + "/data/postmaster.pid"));
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  // pg_ctl -w stop returns once the server is gone; then the folder is removed.
  for (int i = 0; i < 600 && std::filesystem::exists(dir); ++i) usleep(50000);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace testsupport
