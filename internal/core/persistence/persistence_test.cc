// Persisted settings on both engines: the start-up rows, saved documents, the alarm choice,
// and stored documents of the wrong shape.
#include "internal/core/persistence/persistence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/persistence/store/persistencedb/db.h"
#include "tests/support/orm_fixture.h"

namespace persistence {
namespace {

// Gives each test a migrated "configs" table and a store on the fixture's database. Tests build
// their own Core over store_, so they can check through Core, through the store or with raw SQL.
class PersistenceTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
    // checked here before db() is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<persistencedb::DB>(db());
    ASSERT_TRUE(store_->AutoMerge(true));
  }
  // The stored document as JSON, read without the record's decoding.
  nlohmann::json Stored(const std::string& id) {
    auto r = orm::Raw(db(), "SELECT ext FROM configs WHERE id = ?", id);
    // The message is evaluated only when the check fails, so error() isn't called on a successful
    // result.
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->rows.empty()) return nullptr;
    const auto* s = r->rows[0][0].get<std::string>();
    // A missing row and a value not held as a string both come back as JSON null, which makes the
    // callers' comparisons fail instead of crashing on a null pointer.
    return s ? nlohmann::json::parse(*s) : nlohmann::json();
  }
  // One start-up of the router: the three rows in their order.
  void Start(Core& core, const std::string& title, Plugin p, SystemInfo s) {
    // A failing ASSERT returns from this helper alone; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(core.InitConfigs(title));
    ASSERT_TRUE(core.InitPlugin(p));
    ASSERT_TRUE(core.InitSystem(s));
  }
  std::shared_ptr<persistencedb::DB> store_;
};
OMB_BOTH_ENGINES(PersistenceTest);

TEST_P(PersistenceTest, StartUpRowsAndRestarts) {
  Core core(store_);
  Start(core, "鸿图", {.NTDEnable = false, .EditPasswordEnable = true}, {"v7.3.6", "鸿图"});
  // The web member holds JSON as text, so the comparison is on exact characters, including member
  // order and the lack of spaces.
  EXPECT_EQ(*core.GetConfig("web"), R"({"title":"鸿图"})");
  EXPECT_EQ(*core.GetConfig("plugin"), R"({"ntd_enable":false,"edit_password_enable":true})");
  EXPECT_EQ(*core.GetConfig("system"), R"({"version":"v7.3.6","product_name":"鸿图"})");
  // Both keys are always in the stored document, "alarm" first.
  auto doc = Stored("web");
  // InitConfigs fills only the web text, yet the alarm object is stored with two empty strings
  // rather than being left out.
  EXPECT_EQ(doc["alarm"], (nlohmann::json{{"storage_id", ""}, {"strategy_id", ""}}));
  EXPECT_EQ(doc["web"], R"({"title":"鸿图"})");

  // The interface saves its settings and someone overwrites "plugin"; then a restart.
  ASSERT_TRUE(core.SaveConfig({"web", R"({"title":"x","logo":"data:image/png;base64,AA=="})"}));
  // The empty object stands for damaged plugin settings: the restart has to bring back both flags,
  // whereas the saved "web" text with its logo has to stay.
  ASSERT_TRUE(core.SaveConfig({"plugin", "{}"}));
  // All arguments differ from the first start, so a row that was kept can be told from one that
  // was rewritten: the new title must not show up in "web".
  Start(core, "另一个", {.NTDEnable = true, .EditPasswordEnable = false}, {"v7.3.7", "另一个"});
  EXPECT_EQ(*core.GetConfig("web"), R"({"title":"x","logo":"data:image/png;base64,AA=="})");
  EXPECT_EQ(*core.GetConfig("plugin"), R"({"ntd_enable":true,"edit_password_enable":false})");
  EXPECT_EQ(*core.GetConfig("system"), R"({"version":"v7.3.7","product_name":"另一个"})");
}

TEST_P(PersistenceTest, AnyIdAndMissingIds) {
  Core core(store_);
  auto missing = core.GetConfig("never");
  ASSERT_FALSE(missing);
  // Unlike GBAlarm, GetConfig reports a missing row as a store error, and its single detail text
  // names the id that was asked for.
  EXPECT_TRUE(missing.error().Is(web::ErrStore));
  ASSERT_EQ(missing.error().Details().size(), 1u);
  EXPECT_NE(missing.error().Details()[0].find("never"), std::string::npos);

  // Ids and texts are data, never SQL.
  const std::string id = "x'); DROP TABLE configs; --";
  // The id would end a concatenated statement and the text mixes both kinds of quotes, so the
  // round trip works only if they travel as bound arguments.
  ASSERT_TRUE(core.SaveConfig({id, "它\"的'值"}));
  EXPECT_EQ(*core.GetConfig(id), "它\"的'值");
  ASSERT_TRUE(core.SaveConfig({id, "second"}));  // the later write wins
  EXPECT_EQ(*core.GetConfig(id), "second");
}

// Follows the alarm row from absent, through a saved choice, to being overwritten by the general
// save, since both save methods can write the same id.
TEST_P(PersistenceTest, AlarmChoice) {
  Core core(store_);
  auto none = core.GBAlarm();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ID, "");
  EXPECT_EQ(none->Ext.Alarm.StorageID, "");

  ASSERT_TRUE(core.SaveGBAlarm({"s3-1", "keep-7d"}));
  auto got = core.GBAlarm();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "gb_alarm");
  EXPECT_EQ(got->Ext.Alarm.StorageID, "s3-1");
  EXPECT_EQ(got->Ext.Alarm.StrategyID, "keep-7d");
  // The row exists but its web text is empty, so the plain read succeeds with an empty string
  // instead of failing as for a missing id.
  EXPECT_EQ(*core.GetConfig("gb_alarm"), "");

  // A plain save under the alarm id empties the choice.
  ASSERT_TRUE(core.SaveConfig({"gb_alarm", "text"}));
  got = core.GBAlarm();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Ext.Alarm.StorageID, "");
  EXPECT_EQ(got->Ext.Web, "text");
}

TEST_P(PersistenceTest, DocumentsOfTheWrongTypeAreRefused) {
  Core core(store_);
  struct Case {
    const char* id;
    const char* ext;
  } cases[] = {
      {"num", R"({"alarm":{"storage_id":"","strategy_id":""},"web":5})"},
      {"alarm_text", R"({"alarm":"s3","web":""})"},
      {"id_number", R"({"alarm":{"storage_id":7,"strategy_id":""},"web":""})"},
      {"not_object", R"([1,2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Raw SQL is needed here because saving through Core encodes a ConfigExt and so can't produce
    // these shapes.
    ASSERT_TRUE(orm::Raw(db(), "INSERT INTO configs (id, ext) VALUES (?, ?)", std::string(c.id), std::string(c.ext)));
    auto r = core.GetConfig(c.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(web::ErrStore));
  }
  // The row is present but storage_id is an array, so GBAlarm must return an error and not the
  // empty record it gives for a missing row.
  ASSERT_TRUE(orm::Raw(db(), "INSERT INTO configs (id, ext) VALUES (?, ?)", std::string(idByGBBase),
                       std::string(R"({"alarm":{"storage_id":[],"strategy_id":""},"web":""})")));
  auto alarm = core.GBAlarm();
  ASSERT_FALSE(alarm);
  EXPECT_TRUE(alarm.error().Is(web::ErrStore));
}

TEST_P(PersistenceTest, NoTableWithoutMigration) {
  // SetUp has already migrated the table, so it is dropped first; otherwise AutoMerge(false)
  // couldn't be shown to leave the schema alone.
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE configs"));
  persistencedb::DB store(db());
  ASSERT_TRUE(store.AutoMerge(false));
  auto has = orm::HasTable(db(), "configs");
  // The first check covers the query itself, the second its answer.
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

}  // namespace
}  // namespace persistence
