// The schema version gate: the normal form, the decision over the newest row, and the
// start-up provider on a real database of each engine.
#include <gtest/gtest.h>

#include "lib/pkg/logger/capture.h"
#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/version/gate.h"
#include "lib/plugin/core/version/store/versiondb/db.h"
#include "lib/plugin/core/version/version.h"
#include "tests/support/orm_fixture.h"

namespace version {
namespace {

TEST(VersionTest, NormalForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0.2.32", "000002032"}, {"1.10.3-rc1", "001010003"}, {"2", "002"},           {"", "000"},
      {"0.2.1000", "0000021000"}, {"0.2.32-beta", "000002032"}, {"1..2", "001000002"}, {"中.1", "00中001"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionToStr(c.in), c.want) << c.in;
}

class FakeStore : public Storer {
 public:
  std::vector<Version> rows;
  bool fail = false;
  orm::Status Add(Version& v) override {
    rows.push_back(v);
    return {};
  }
  orm::Status First(Version& v) override {
    if (fail) return orm::Fail(orm::Errc::kDatabase, "no such table: versions");
    if (rows.empty()) return std::unexpected(orm::ErrRecordNotFound);
    v = rows.back();
    return {};
  }
};

TEST(VersionTest, DecisionOverTheNewestRow) {
  struct Case {
    std::vector<std::string> stored;  // oldest first; the last one is the newest
    bool migrate;
  } cases[] = {
      {{}, true},
      {{"0.2.32"}, false},
      {{"0.2.31"}, true},
      {{"0.2.40"}, false},        // same length, the target sorts before it
      {{"0.3"}, true},            // normal forms of different length
      {{"0.2.32-hotfix"}, false},
      {{"0.2.40", "0.2.1"}, true},  // only the highest id counts
      {{"0.2.1", "0.2.32"}, false},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeStore>();
    for (const auto& v : c.stored) store->rows.push_back(Version{{}, v, ""});
    Core core{store, nullptr};
    EXPECT_EQ(core.IsAutoMigrate(kSchemaVersion, kSchemaRemark), c.migrate) << ::testing::PrintToString(c.stored);
    ASSERT_TRUE(core.IsMigrate);
    EXPECT_EQ(*core.IsMigrate, c.migrate);
  }
  auto broken = std::make_shared<FakeStore>();
  broken->fail = true;
  Core core{broken, nullptr};
  EXPECT_TRUE(core.IsAutoMigrate(kSchemaVersion, ""));
}

TEST(VersionTest, NewerSchemaIsRecognised) {
  struct Case {
    const char* stored;
    bool newer;
  } cases[] = {
      {"0.2.32", false}, {"0.2.31", false}, {"0.2.40", true},  {"0.3", true},           {"1", true},
      {"0.2", false},    {"0.2.32.1", true}, {"0.2.32-hotfix", false}, {"0.2.100", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewerVersion(c.stored, kSchemaVersion), c.newer) << c.stored;
}

class GateTest : public testsupport::OrmTest {
 protected:
  std::vector<Version> Rows() {
    orm::Engine e(db());
    std::vector<Version> rows;
    auto n = e.Find(rows, {orm::Order("id ASC")});
    EXPECT_TRUE(n) << n.error().message();
    return rows;
  }
  void Stamp(const std::string& v) {
    versiondb::DB store(db());
    ASSERT_TRUE(store.AutoMigrate(true));
    Version row{{}, v, "earlier"};
    ASSERT_TRUE(store.Add(row));
  }
  std::shared_ptr<slog::CaptureHandler> logs_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger log_{logs_};
};
OMB_BOTH_ENGINES(GateTest);

TEST_P(GateTest, FreshDatabaseIsMigratedAndStampedOnce) {
  auto has = orm::HasTable(db(), "versions");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  auto first = NewVersion(db(), log_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].version, "0.2.32");
  EXPECT_EQ(rows[0].remark, "增加报警表字段");
  EXPECT_FALSE(rows[0].model.created_at.IsZero());
  EXPECT_EQ(logs_->lines, std::vector<std::string>{"更新数据库表结构"});

  // The next start finds its own version: no migration, no new row.
  auto second = NewVersion(db(), log_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_P(GateTest, OlderSchemaIsMigrated) {
  Stamp("0.2.31");
  auto r = NewVersion(db(), log_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].version, "0.2.32");
  versiondb::DB store(db());
  Version newest;
  ASSERT_TRUE(store.First(newest));
  EXPECT_EQ(newest.version, "0.2.32");
}

TEST_P(GateTest, NewerSchemaIsRefusedAndNothingIsWritten) {
  for (const char* v : {"0.2.40", "0.3"}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(orm::Raw(db(), "DROP TABLE IF EXISTS versions"));
    Stamp(v);
    auto r = NewVersion(db(), log_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(v), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("0.2.32"), std::string::npos) << r.error();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].version, v);
  }
  EXPECT_TRUE(logs_->lines.empty());
}

TEST_P(GateTest, SameVersionWithSuffixDoesNotMigrate) {
  Stamp("0.2.32-hotfix");
  auto r = NewVersion(db(), log_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
}  // namespace version
