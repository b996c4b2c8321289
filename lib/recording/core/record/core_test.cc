// The record core over the real store on both engines: built-in templates, template edits,
// bindings mirrored into the plan handler, and the recording folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/pkg/logger/capture.h"
#include "lib/recording/core/record/core.h"
#include "lib/recording/core/record/store/recorddb/db.h"
#include "tests/support/orm_fixture.h"

namespace record {
namespace {

namespace fs = std::filesystem;

// Monday 2026-12-14 10:30 and Saturday 2026-12-19 10:30 in the server's zone.
orm::Time Monday() { return orm::Time::Date(2026, 12, 14, 10, 30, 0, 0, orm::Zone::Local()); }
orm::Time Saturday() { return orm::Time::Date(2026, 12, 19, 10, 30, 0, 0, orm::Zone::Local()); }

class RecordCoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped()) return;
    store_ = std::make_shared<recorddb::DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
    // The device core's channel table, with the columns the record queries read.
    ASSERT_TRUE(orm::Raw(db(),
                         "CREATE TABLE channels (id TEXT PRIMARY KEY, device_id TEXT NOT NULL DEFAULT '', bid TEXT NOT "
                         "NULL DEFAULT '', name TEXT NOT NULL DEFAULT '', protocol TEXT NOT NULL DEFAULT '', ip TEXT "
                         "NOT NULL DEFAULT '', port INTEGER NOT NULL DEFAULT 0, remark TEXT NOT NULL DEFAULT '', "
                         "username TEXT NOT NULL DEFAULT '', password TEXT NOT NULL DEFAULT '', child_count INTEGER "
                         "NOT NULL DEFAULT 0, status BOOLEAN NOT NULL DEFAULT FALSE)"));
    dir_ = tmpdir() / "record";
    prev_ = slog::Default();
    slog::SetDefault(slog::Logger(logs_));
  }
  void TearDown() override {
    if (!IsSkipped()) slog::SetDefault(prev_);
    OrmTest::TearDown();
  }
  Core Make() { return NewCore(store_, {}, CoreOptions{.RecordDir = dir_}); }
  void AddChannel(const std::string& id, const std::string& device, const std::string& bid, const std::string& name) {
    ASSERT_TRUE(orm::Raw(db(), "INSERT INTO channels (id, device_id, bid, name, password) VALUES (?, ?, ?, ?, 'pw')", id,
                         device, bid, name));
  }
  RecordPlan Get(std::int64_t id) {
    RecordPlan p;
    EXPECT_TRUE(store_->GetRecordTemplatesByID(p, id)) << id;
    return p;
  }
  std::int64_t Templates() {
    auto n = orm::Raw(db(), "SELECT COUNT(*) FROM record_plans");
    std::int64_t v = 0;
    EXPECT_TRUE(n && orm::detail::ScanInt(n->rows[0][0], v));
    return v;
  }
  bool Logged(const std::string& prefix) {
    std::lock_guard lk(logs_->mu);
    for (const auto& l : logs_->lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  static RecordPlan Template(std::int64_t id, std::string name, std::string plans, bool enabled = true) {
    RecordPlan p;
    p.model.id = id;
    p.Name = std::move(name);
    p.Plans = std::move(plans);
    p.Enabled = enabled;
    p.Days = 7;
    return p;
  }

  std::shared_ptr<recorddb::DB> store_;
  fs::path dir_;
  std::shared_ptr<slog::CaptureHandler> logs_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger prev_;
};
OMB_BOTH_ENGINES(RecordCoreTest);

TEST_P(RecordCoreTest, BuiltinTemplatesComeBackButEditsStay) {
  Core core = Make();
  auto want = BuiltinTemplates();
  for (const auto& w : want) {
    RecordPlan got = Get(w.model.id);
    EXPECT_EQ(got.Name, w.Name);
    EXPECT_EQ(got.Plans, w.Plans);
    EXPECT_TRUE(got.Enabled);
    EXPECT_EQ(got.Days, 7);
  }
  EXPECT_EQ(Get(2).Plans, std::string(120, '1') + std::string(48, '0'));
  EXPECT_EQ(Get(3).Plans, std::string(120, '0') + std::string(48, '1'));

  RecordPlan renamed = Get(1);
  renamed.Name = "全天";
  ASSERT_TRUE(core.EditRecordTemplate(renamed));
  ASSERT_TRUE(core.DeleteRecordTemplate(2));
  Core again = Make();
  EXPECT_EQ(Get(1).Name, "全天");
  EXPECT_EQ(Get(2).Name, "工作日");
  EXPECT_EQ(Get(2).Plans, want[1].Plans);

  // The built-ins were inserted with their own ids: a new template still gets a fresh one.
  RecordPlan fresh = Template(0, "new", std::string(kWeekHours, '0'));
  ASSERT_TRUE(again.EditRecordTemplate(fresh));
  EXPECT_EQ(fresh.model.id, 4);
}

TEST_P(RecordCoreTest, MalformedSchedulesAreRefusedAndNeverStored) {
  Core core = Make();
  struct Case {
    std::string plans;
    std::string detail;
  } cases[] = {
      {std::string(167, '1'), "计划长度不规范"},
      {std::string(169, '1'), "计划长度不规范"},
      {"", "计划长度不规范"},
      {std::string(167, '1') + "x", "计划内容不规范，只能由 0 和 1 组成"},
      {std::string(84, '1') + "\xe4\xb8\x80" + std::string(81, '0'), "计划内容不规范，只能由 0 和 1 组成"},
  };
  for (const auto& tc : cases) {
    for (std::int64_t id : {0, 1}) {
      RecordPlan p = Template(id, "bad", tc.plans);
      auto st = core.EditRecordTemplate(p);
      ASSERT_FALSE(st) << tc.plans;
      EXPECT_TRUE(st.error().Is(web::ErrBadRequest));
      EXPECT_EQ(st.error().Details(), std::vector<std::string>{tc.detail}) << tc.plans;
    }
    auto [made, st] = core.FirstOrCreateRecordTemplates(tc.plans);
    EXPECT_FALSE(st) << tc.plans;
  }
  EXPECT_EQ(Templates(), 3);
  EXPECT_EQ(Get(1).Name, "每天");
}

TEST_P(RecordCoreTest, SavedTemplatesKeepWhatWasSent) {
  Core core = Make();
  // A template sent disabled is stored disabled, on insert and on rewrite.
  RecordPlan off = Template(0, "off", std::string(kWeekHours, '1'), false);
  off.Days = 30;
  ASSERT_TRUE(core.EditRecordTemplate(off));
  RecordPlan stored = Get(off.model.id);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.Days, 30);

  RecordPlan one = Get(1);
  const orm::Time created = one.model.created_at;
  RecordPlan rewrite = Template(1, "每天", std::string(kWeekHours, '1'), false);
  ASSERT_TRUE(core.EditRecordTemplate(rewrite));
  EXPECT_FALSE(Get(1).Enabled);
  EXPECT_EQ(Get(1).model.created_at.Unix(), created.Unix());
  EXPECT_EQ(rewrite.model.created_at.Unix(), created.Unix());

  // An id that names no row is inserted under it; the next new template does not collide.
  RecordPlan own = Template(50, "fifty", std::string(kWeekHours, '0'));
  ASSERT_TRUE(core.EditRecordTemplate(own));
  EXPECT_TRUE(Logged("GetRecordTemplatesByID"));
  EXPECT_EQ(Get(50).Name, "fifty");
  RecordPlan next = Template(0, "next", std::string(kWeekHours, '0'));
  ASSERT_TRUE(core.EditRecordTemplate(next));
  EXPECT_GT(next.model.id, 50);
}

TEST_P(RecordCoreTest, TemplateListPagesNewestFirst) {
  Core core = Make();
  for (int i = 0; i < 12; ++i) {
    RecordPlan p = Template(0, "extra-" + std::to_string(i), std::string(kWeekHours, '0'));
    ASSERT_TRUE(core.EditRecordTemplate(p));
  }
  FindRecordTemplatesInput in;
  in.pager.Size = 1;  // below 2: pages of 10
  auto base = core.FindRecordTemplates(in, false);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Total, 15);
  ASSERT_EQ(base->Base.size(), 10u);
  EXPECT_EQ(base->Base[0].ID, "15");
  EXPECT_EQ(base->Base[0].Name, "extra-11");
  EXPECT_TRUE(base->Full.empty());

  in.pager.Page = 2;
  in.pager.Size = 10;
  auto full = core.FindRecordTemplates(in, true);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Full.size(), 5u);
  EXPECT_EQ(full->Full.back().model.id, 1);
  EXPECT_EQ(full->Full.back().Plans, std::string(kWeekHours, '1'));

  FindRecordTemplatesInput named;
  named.Name = "日";
  auto some = core.FindRecordTemplates(named, false);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->Total, 2);  // 工作日, 双休日
  named.Name = "nothing-like-this";
  auto none = core.FindRecordTemplates(named, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Base.empty());
}

TEST_P(RecordCoreTest, BindingsMoveChannelsAndTheHandlerFollows) {
  Core core = Make();
  AddChannel("c1", "d1", "b1", "cam one");
  AddChannel("c2", "d1", "b2", "cam two");
  ASSERT_TRUE(core.EditRecordWithChannels(1, {"c1", "c2"}));
  ASSERT_TRUE(core.EditRecordWithChannels(3, {"c1"}));
  EXPECT_EQ(*store_->CountPlanWithChannel("c1"), 1);
  EXPECT_EQ(*store_->CountPlanWithChannels(3, "c1"), 1);
  EXPECT_EQ(*store_->CountPlanWithChannels(1, "c1"), 0);
  EXPECT_EQ(*store_->CountPlanWithChannels(1, "c2"), 1);
  EXPECT_FALSE(core.Plan->IsRecordingAt("c1", Monday()));  // 双休日
  EXPECT_TRUE(core.Plan->IsRecordingAt("c1", Saturday()));
  EXPECT_TRUE(core.Plan->IsRecordingAt("c2", Monday()));

  auto listed = core.FindRecordWithChannels(1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->second, 1);
  ASSERT_EQ(listed->first.size(), 1u);
  EXPECT_EQ(listed->first[0].ChannelID, "c2");
  EXPECT_EQ(listed->first[0].PlanID, 1);
  EXPECT_EQ(listed->first[0].Name, "cam two");
  EXPECT_FALSE(listed->first[0].CreatedAt.IsZero());

  auto missing = core.EditRecordWithChannels(99, {"c1"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(web::ErrBadRequest));
  EXPECT_EQ(missing.error().Message(), "录像计划不存在");
  for (const std::string& bad : std::vector<std::string>{"", ".hidden", "a/b", "../c1", "a b", std::string(129, 'c')}) {
    auto st = core.EditRecordWithChannels(1, {"c9", bad});
    EXPECT_FALSE(st) << bad;
  }
  EXPECT_EQ(*store_->CountPlanWithChannel("c9"), 0);  // nothing of a refused list is bound

  // Unbinding ignores which template the channel belongs to.
  ASSERT_TRUE(core.DelRecordWithChannels({"c1"}));
  EXPECT_EQ(*store_->CountPlanWithChannel("c1"), 0);
  EXPECT_FALSE(core.Plan->IsRecordingAt("c1", Saturday()));
  ASSERT_TRUE(core.DelRecordWithChannels({}));

  // Deleting the template takes its bindings and answers the deleted row.
  auto deleted = core.DeleteRecordTemplate(1);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Name, "每天");
  EXPECT_EQ(*store_->CountPlanWithChannel("c2"), 0);
  EXPECT_FALSE(core.Plan->IsRecordingAt("c2", Monday()));
  auto gone = core.DeleteRecordTemplate(1);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->model.id, 0);

  // A new core loads the bindings from the store.
  ASSERT_TRUE(core.EditRecordWithChannels(2, {"c2"}));
  Core restarted = Make();
  EXPECT_TRUE(restarted.Plan->IsRecordingAt("c2", Monday()));
  EXPECT_FALSE(restarted.Plan->IsRecordingAt("c2", Saturday()));
}

TEST_P(RecordCoreTest, CloudPlansWorkOnlyWhereTheirTableExists) {
  Core core = Make();
  auto r = core.DelChannelRecord("c1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(web::ErrStore));
  EditRecordPlanInput in{.TemplateID = 2, .Enabled = false, .ChannelIDs = {"c1", "c2"}, .TavrikID = " svc "};
  auto noTable = core.EditRecordPlan(in);
  ASSERT_FALSE(noTable);
  EXPECT_TRUE(noTable.error().Is(web::ErrStore));

  ASSERT_TRUE(orm::Migrate(db(), orm::TableOf<RecordPlan2>()));
  auto empty = core.EditRecordPlan(EditRecordPlanInput{.ChannelIDs = {"c1", ""}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "channelID 必须不能为空");
  auto n = core.EditRecordPlan(in);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  in.Stream = "sub";
  ASSERT_TRUE(core.EditRecordPlan(in));  // written again: rewritten, not duplicated
  auto deleted = core.DelChannelRecord("c1");
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(deleted->ChannelID, "c1");
  EXPECT_EQ(deleted->TemplateID, 2);
  EXPECT_EQ(deleted->Stream, "sub");
  EXPECT_EQ(deleted->TavrikID, "svc");
  EXPECT_FALSE(deleted->Enabled);  // sent disabled, stored disabled
  EXPECT_FALSE(core.DelChannelRecord("c1"));  // gone
  EXPECT_TRUE(core.DelChannelRecord("c2"));
}

TEST_P(RecordCoreTest, FolderListingPagesEntriesAndFindsTheirChannels) {
  Core core = Make();
  auto empty = core.FindRecordChannel({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 0);
  EXPECT_TRUE(Logged("Error opening directory"));

  AddChannel("c1", "d1", "k1", "one");
  AddChannel("c2", "d2", "k2", "two");
  AddChannel("c3", "d2", "k3", "not recorded");
  fs::create_directories(dir_ / "d1_k1");
  fs::create_directories(dir_ / "d2_k2_extra");
  fs::create_directories(dir_ / "plain");
  auto listed = core.FindRecordChannel({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->second, 3);
  std::vector<std::string> ids;
  for (const auto& c : listed->first) ids.push_back(c.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(Logged("存在不规范的命名文件"));

  FindRecordChannelInput past;
  past.pager.Page = 3;
  past.pager.Size = 2;
  auto none = core.FindRecordChannel(past);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, 3);
}

TEST_P(RecordCoreTest, FolderDeleteStaysInsideTheChannelsOwnFolder) {
  Core core = Make();
  fs::create_directories(dir_ / "dev_ch" / "2026-12-17");
  std::ofstream(dir_ / "dev_ch" / "2026-12-17" / "a.ts") << "x";
  fs::create_directories(dir_ / "dev_ch_more");
  const fs::path outside = tmpdir() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.ts") << "x";
  fs::create_directory_symlink(outside, dir_ / "dev_link");

  struct Case {
    std::string device, channel;
  } refused[] = {{"dev", "ch.x"}, {"dev.x", "ch"}, {"..", "ch"},    {"dev", "../../outside"}, {"/tmp", "ch"},
                 {"", "ch"},      {"dev", ""},     {"dev_ch", "more"}, {"dev", std::string(129, 'c')}};
  for (const auto& tc : refused) {
    auto st = core.DelRecordChannel({tc.device, tc.channel});
    ASSERT_FALSE(st) << tc.device << " " << tc.channel;
    EXPECT_EQ(st.error().Message(), "ID不能包含特殊字符");
  }
  EXPECT_TRUE(fs::exists(dir_ / "dev_ch_more"));

  ASSERT_TRUE(core.DelRecordChannel({"dev", "ch"}));
  EXPECT_FALSE(fs::exists(dir_ / "dev_ch"));
  EXPECT_TRUE(fs::exists(dir_ / "dev_ch_more"));
  ASSERT_TRUE(core.DelRecordChannel({"dev", "ch"}));  // already gone: no error

  // A link in the record folder goes, never what it points to.
  ASSERT_TRUE(core.DelRecordChannel({"dev", "link"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "dev_link")));
  EXPECT_TRUE(fs::exists(outside / "keep.ts"));
}

}  // namespace
}  // namespace record
