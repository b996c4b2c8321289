// The dictionaries on both engines: the seeds of a fresh database and a second seeding, the
// type and row operations with their checks and reasons, the flag selection and the cache.
#include "lib/plugin/core/dict/dict.h"

#include <gtest/gtest.h>

#include <map>

#include "lib/plugin/core/dict/store/dictdb/db.h"
#include "tests/support/orm_fixture.h"

namespace dict {
namespace {

class DictTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<dictdb::DB>(db());
    ASSERT_TRUE(store_->AutoMerge(true));
    dictdb::Seed(*store_, slog::Logger());
    core_ = Core(store_, store_, slog::Logger());
  }
  std::vector<DictData> Rows(FindDictDataInput in, int64_t* total = nullptr) {
    auto r = core_.FindDictData(in);
    EXPECT_TRUE(r) << r.error().Text();
    if (total) *total = r ? r->second : -1;
    return r ? r->first : std::vector<DictData>{};
  }
  static void ExpectError(const std::expected<void, web::Error>& r, const std::string& reason, const std::string& msg) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Reason(), reason);
    EXPECT_EQ(r.error().Message(), msg);
  }
  template <class T>
  static std::expected<void, web::Error> Void(const std::expected<T, web::Error>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::shared_ptr<dictdb::DB> store_;
  Core core_;
};
OMB_BOTH_ENGINES(DictTest);

TEST_P(DictTest, FreshDatabaseHoldsTheSeeds) {
  auto types = core_.FindDictType({.pager = {.Page = 1, .Size = 100}});
  ASSERT_TRUE(types);
  EXPECT_EQ(types->second, 7);
  std::map<std::string, bool> defaults;
  for (const auto& t : types->first) {
    EXPECT_EQ(t.ID, t.Code);
    defaults[t.Code] = t.IsDefault;
  }
  EXPECT_EQ(defaults, (std::map<std::string, bool>{{"alarm_event", false}, {"alarm_level", true}, {"alarm_method", true},
                                                   {"alarm_type", true}, {"cloud", true}, {"device_type", true},
                                                   {"ptz_type", true}}));
  auto two = core_.FindDictType({.pager = {.Size = 2}});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->first.size(), 2u);
  EXPECT_EQ(two->second, 7);

  int64_t total = 0;
  auto levels = Rows({.Code = "alarm_level"}, &total);
  EXPECT_EQ(total, 5);
  ASSERT_EQ(levels.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(levels[i].Value, std::to_string(i));
    EXPECT_TRUE(levels[i].IsDefault);
    EXPECT_TRUE(levels[i].Enabled);
  }
  EXPECT_EQ(levels[1].Label, "一级警情");
  const std::map<std::string, std::size_t> counts = {{"alarm_type", 20}, {"alarm_method", 8}, {"alarm_level", 5},
                                                     {"alarm_event", 2}, {"cloud", 2},         {"device_type", 4},
                                                     {"ptz_type", 5}};
  std::size_t all = 0;
  for (const auto& [code, n] : counts) {
    EXPECT_EQ(Rows({.Code = code}).size(), n) << code;
    all += n;
  }
  EXPECT_EQ(all, 46u);
  auto intrusion = Rows({.Code = "alarm_type", .Label = "入侵"});
  ASSERT_EQ(intrusion.size(), 1u);
  EXPECT_EQ(intrusion[0].ID, "alarm_type_56");
  EXPECT_EQ(intrusion[0].Value, "5-6");
  auto gb = Rows({.Code = "device_type", .Label = "GB"});
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_EQ(gb[0].Remark, "国标设备接入类型");
}

TEST_P(DictTest, SeedingAgainRestoresMissingRowsAndKeepsEdits) {
  ASSERT_TRUE(core_.DeleteDictData("alarm_type_21"));
  ASSERT_TRUE(core_.EditDictData({.Code = "alarm_type", .Label = "改名", .Value = "2-2", .Enabled = true}, "alarm_type_22"));
  dictdb::Seed(*store_, slog::Logger());
  EXPECT_EQ(Rows({.Code = "alarm_type", .Label = "视频丢失"}).size(), 1u);
  auto edited = Rows({.Code = "alarm_type", .Label = "改名"});
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_EQ(edited[0].ID, "alarm_type_22");
}

TEST_P(DictTest, TypesAreCheckedAndProtected) {
  auto t = core_.AddDictType({"  road  ", " 道路 "});
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->ID, "road");
  EXPECT_EQ(t->Code, "road");
  EXPECT_EQ(t->Name, "道路");
  struct Case {
    AddDictTypeInput in;
    std::string reason, msg;
  } cases[] = {
      {{"road", "again"}, "ErrBadRequest", "编码已存在"},
      {{" ", "x"}, "ErrBadRequest", "编码不能为空"},
      {{"blank", "   "}, "ErrBadRequest", "名称不能为空"},
  };
  for (const auto& c : cases) ExpectError(Void(core_.AddDictType(c.in)), c.reason, c.msg);

  DictType before;
  ASSERT_TRUE(store_->GetDictTypeByID(before, "road"));
  ASSERT_TRUE(core_.EditDictType("road", "路"));
  DictType after;
  ASSERT_TRUE(store_->GetDictTypeByID(after, "road"));
  EXPECT_EQ(after.Name, "路");
  EXPECT_TRUE(after.UpdatedAt == before.UpdatedAt);

  ExpectError(core_.EditDictType("", "x"), "ErrBadRequest", "ID不能为空");
  ExpectError(core_.EditDictType("road", ""), "ErrBadRequest", "名称不能为空");
  ExpectError(core_.EditDictType("nope", "x"), "ErrBadRequest", "字典不存在");
  ExpectError(core_.EditDictType("alarm_level", "x"), "ErrUsedLogic", "系统默认参数无法修改");
  ExpectError(core_.DeleteDictType("alarm_level"), "ErrUsedLogic", "系统默认参数无法删除");
  ExpectError(core_.DeleteDictType("nope"), "ErrBadRequest", "字典不存在");
}

TEST_P(DictTest, DeletingATypeDeletesItsRows) {
  ASSERT_TRUE(core_.DeleteDictType("alarm_event"));
  int64_t total = -1;
  EXPECT_TRUE(Rows({.Code = "alarm_event"}, &total).empty());
  EXPECT_EQ(total, 0);
  ASSERT_TRUE(core_.AddDictType({"road", "道路"}));
  ASSERT_TRUE(core_.AddDictData({.Code = "road", .Label = "a", .Value = "1"}));
  ASSERT_TRUE(orm::Raw(db(), "UPDATE dict_datas SET is_default = ? WHERE id = ?", true, std::string("road_1")));
  ASSERT_TRUE(core_.DeleteDictType("road"));  // default rows go too
  EXPECT_TRUE(Rows({.Code = "road"}).empty());
}

TEST_P(DictTest, RowsAreCheckedStoredAsSentAndKeepTheirId) {
  auto r = core_.AddDictData({.Code = "alarm_event", .Label = "停留", .Value = " 3 ", .Sort = 7, .Enabled = false,
                              .Remark = "r", .Flag = "gate"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ID, "alarm_event_3");
  EXPECT_EQ(r->Value, "3");
  DictData stored;
  ASSERT_TRUE(store_->GetDictDataByID(stored, "alarm_event_3"));
  EXPECT_FALSE(stored.Enabled);
  EXPECT_EQ(stored.Flag, "gate");
  EXPECT_EQ(stored.Sort, 7);
  auto cached = core_.Cached("alarm_event");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Data.size(), 3u);

  struct Case {
    CreateDictDataInput in;
    std::string reason, msg;
  } cases[] = {
      {{.Code = "alarm_event", .Label = "", .Value = "9"}, "ErrBadRequest", "标签不能为空"},
      {{.Code = "alarm_event", .Label = "x", .Value = "  "}, "ErrBadRequest", "值不能为空"},
      {{.Code = "", .Label = "x", .Value = "9"}, "ErrBadRequest", "编码不能为空"},
      {{.Code = "nope", .Label = "x", .Value = "9"}, "ErrBadRequest", "编码不存在"},
      {{.Code = "alarm_event", .Label = "again", .Value = "3"}, "ErrAccountDisabled", "字典重复"},
  };
  for (const auto& c : cases) ExpectError(Void(core_.AddDictData(c.in)), c.reason, c.msg);

  auto moved = core_.EditDictData({.Code = "alarm_event", .Label = "停留", .Value = "4", .Enabled = true}, "alarm_event_3");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->ID, "alarm_event_3");
  EXPECT_EQ(moved->Value, "4");
  EXPECT_EQ(moved->Flag, "");  // a field left out of the edit is emptied
  ExpectError(Void(core_.AddDictData({.Code = "alarm_event", .Label = "x", .Value = "3"})), "ErrAccountDisabled",
              "字典重复");

  ExpectError(Void(core_.EditDictData({.Code = "alarm_level", .Label = "x", .Value = "1"}, "alarm_level_1")),
              "ErrAccountDisabled", "系统默认参数无法修改");
  ExpectError(Void(core_.EditDictData({.Code = "alarm_event", .Label = "x", .Value = "1"}, "nope")), "ErrNotFound",
              "资源未找到");
  ExpectError(Void(core_.EditDictData({.Code = "nope", .Label = "x", .Value = "1"}, "alarm_event_1")), "ErrBadRequest",
              "编码不存在");
  ExpectError(Void(core_.EditDictData({}, "")), "ErrBadRequest", "ID不能为空");
  ExpectError(core_.DeleteDictData("alarm_level_1"), "ErrUsedLogic", "系统字典不可删除");
  ExpectError(core_.DeleteDictData("nope"), "ErrNotFound", "字典不存在");
  ASSERT_TRUE(core_.DeleteDictData("alarm_event_3"));
  EXPECT_EQ(core_.Cached("alarm_event")->Data.size(), 2u);
}

TEST_P(DictTest, TheFlagSelectsWhileTheTotalCountsCodeAndLabel) {
  ASSERT_TRUE(core_.AddDictData({.Code = "device_type", .Label = "平台", .Value = "PLAT", .Enabled = true, .Flag = "up"}));
  int64_t total = 0;
  EXPECT_EQ(Rows({.Code = "device_type"}, &total).size(), 4u);
  EXPECT_EQ(total, 5);
  auto up = Rows({.Code = "device_type", .Flag = "up"}, &total);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].ID, "device_type_PLAT");
  EXPECT_TRUE(Rows({.Code = "device_type", .Flag = "nothing"}, &total).empty());
  EXPECT_EQ(total, 5);
  auto ptz = Rows({.Code = "ptz_type"});
  ASSERT_EQ(ptz.size(), 5u);
  EXPECT_EQ(ptz.front().Sort, 19);
  EXPECT_EQ(ptz.back().Sort, 23);
}

}  // namespace
}  // namespace dict
