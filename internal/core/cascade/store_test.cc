// The cascade store on both engines: platform rows, the channel list with share state, and
// share rows made, withdrawn, re-shared, renamed and dropped.
#include "internal/core/cascade/cascade_testing.h"

namespace cascade::app {
namespace {

using testing::StoreTest;

class CascadeStoreTest : public StoreTest {};
OMB_BOTH_ENGINES(CascadeStoreTest);

TEST_P(CascadeStoreTest, PlatformRows) {
  std::vector<Cascade> none;
  auto empty = store_->FindCascade(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  EXPECT_TRUE(none.empty());

  for (const char* id : {"b", "c", "a"}) {
    auto p = Platform(id);
    ASSERT_TRUE(store_->AddCascade(p)) << id;
    EXPECT_FALSE(p.CreatedAt.IsZero());
  }
  auto again = Platform("a");
  again.Name = "second";
  auto dup = store_->AddCascade(again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), orm::ErrDuplicatedKey);

  std::vector<Cascade> all;
  auto n = store_->FindCascade(all);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ServerID, "c");
  EXPECT_EQ(all[2].ServerID, "a");
  EXPECT_EQ(all[2].Name, "上级");  // the duplicate changed nothing
  EXPECT_EQ(all[2].Password, "superior-secret");

  bool called = false;
  Cascade out;
  auto missing = store_->UpdateCascade(out, "zz", [&](Cascade&) { called = true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), orm::ErrRecordNotFound);
  EXPECT_FALSE(called);

  // The edit keeps the key and the creation time; values are data, never SQL.
  ASSERT_TRUE(store_->UpdateCascade(out, "a", [](Cascade& c) {
    c.Name = "x'); DROP TABLE cascades; --";
    c.ServerID = "other";
  }));
  Cascade got;
  ASSERT_TRUE(store_->GetCascade(got, "a"));
  EXPECT_EQ(got.Name, "x'); DROP TABLE cascades; --");
  EXPECT_EQ(got.CreatedAt, all[2].CreatedAt);
  EXPECT_EQ(store_->GetCascade(got, "other").error(), orm::ErrRecordNotFound);

  ASSERT_TRUE(store_->DelCascade("a"));
  ASSERT_TRUE(store_->DelCascade("never"));
  std::vector<Cascade> left;
  EXPECT_EQ(*store_->FindCascade(left), 2);
}

// Every channel of the system, by id, page by page, with this platform's share state only.
TEST_P(CascadeStoreTest, ChannelListPagesEveryChannel) {
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "ch%02d", i);
    Channel(id, "dev", std::string("bid-") + id);
  }
  std::vector<CascadeWithChannels> shared;
  ASSERT_TRUE(store_->AddChannelByCascade({{"ch03"}}, shared, "p1"));
  ASSERT_TRUE(store_->AddChannelByCascade({{"ch04"}}, shared, "p2"));

  struct Case {
    int page, size;
    std::size_t rows;
    const char* first;
  } cases[] = {
      {1, 0, 10, "ch00"},      // a size below 2 gives 10
      {3, 0, 5, "ch20"},       // pages of the limited size neither skip nor overlap
      {2, 7, 7, "ch07"},
      {1, 20000, 25, "ch00"},  // at most 10000 a page
      {2, 20000, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "page " << tc.page << " size " << tc.size);
    FindChannelsByCascadeInput in;
    in.CascadeID = "p1";
    in.PagerFilter.Page = tc.page;
    in.PagerFilter.Size = tc.size;
    std::vector<FindChannelsByCascadeOutput> out;
    auto total = store_->FindChannelsByCascade(out, in);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, 25);
    ASSERT_EQ(out.size(), tc.rows);
    if (tc.rows) EXPECT_EQ(out[0].ChannelID, tc.first);
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].ChannelID, out[i].ChannelID);
    for (const auto& row : out) {
      EXPECT_EQ(row.Bid, "bid-" + row.ChannelID);
      EXPECT_EQ(row.DeviceID, "dev");
      bool mine = row.ChannelID == "ch03";
      EXPECT_EQ(row.Enable, mine) << row.ChannelID;
      EXPECT_EQ(row.CascadeID, mine ? "p1" : "") << row.ChannelID;
      EXPECT_EQ(row.CustomID, mine ? "bid-ch03" : "") << row.ChannelID;
    }
  }
}

TEST_P(CascadeStoreTest, SharingWithdrawingAndSharingAgain) {
  Channel("c1", "d1", "b1");
  Channel("c2", "d1", "b2");
  Channel("c3", "d2", "b3");

  // A missing channel fails the batch and keeps none of it.
  std::vector<CascadeWithChannels> out;
  auto bad = store_->AddChannelByCascade({{"c1", "nope"}}, out, "p1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), orm::ErrRecordNotFound);
  EXPECT_FALSE(Row("p1", "c1"));

  // The same id twice: two entries, one row; a new row takes the bid as its custom id.
  out.clear();
  ASSERT_TRUE(store_->AddChannelByCascade({{"c1", "c1", "c2"}}, out, "p1"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ChannelID, "c1");
  EXPECT_EQ(out[1].ChannelID, "c1");
  EXPECT_EQ(out[2].CustomID, "b2");
  EXPECT_EQ(out[2].DeviceID, "d1");
  EXPECT_TRUE(out[2].Enable);
  std::vector<CascadeWithChannels> rows;
  ASSERT_TRUE(store_->FindAllChannelsByCascadeID(rows, "p1"));
  EXPECT_EQ(rows.size(), 2u);

  // Withdrawn rows stay, not shared, and are still counted; sharing again keeps the custom id.
  auto renamed = store_->EditCustomIDForChannel({"p1", "c1", "custom-c1", false});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, 1);
  ASSERT_TRUE(store_->DelChannelByCascade({{"c1", "c2"}}, "p1"));
  ASSERT_TRUE(store_->DelChannelByCascade({{}}, "p1"));  // matches nothing
  EXPECT_FALSE(Row("p1", "c1")->Enable);
  auto count = store_->CountCascadeWithChannels("p1", "c1");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->N, 1);
  EXPECT_EQ(count->CustomID, "custom-c1");
  out.clear();
  ASSERT_TRUE(store_->AddChannelByCascade({{"c1"}}, out, "p1"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].Enable);
  EXPECT_EQ(out[0].CustomID, "custom-c1");
  EXPECT_FALSE(Row("p1", "c2")->Enable);

  // A channel never shared with the platform.
  auto never = store_->CountCascadeWithChannels("p1", "c3");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), orm::ErrRecordNotFound);

  // The pair is the key: a second row of it is refused.
  auto twice = orm::Raw(db(), "INSERT INTO cascade_with_channels (channel_id, cascade_id) VALUES (?, ?)", "c1", "p1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), orm::ErrDuplicatedKey);
}

TEST_P(CascadeStoreTest, CustomIDsMakeSharedRowsWhenMissing) {
  Channel("c1", "d1", "b1");
  std::vector<CascadeWithChannels> out;
  ASSERT_TRUE(store_->AddChannelByCascade({{"c1"}}, out, "p1"));
  ASSERT_TRUE(store_->DelChannelByCascade({{"c1"}}, "p1"));

  struct Case {
    const char* cascade;
    const char* channel;
    bool enableAfter;
  } cases[] = {
      {"p1", "c1", false},  // an existing row keeps its enable
      {"p2", "c1", true},   // a new row is shared, whatever the input says
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cascade);
    auto n = store_->EditCustomIDForChannel({tc.cascade, tc.channel, "34020000001320000099", false});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    auto row = Row(tc.cascade, tc.channel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->CustomID, "34020000001320000099");
    EXPECT_EQ(row->Enable, tc.enableAfter);
    EXPECT_EQ(row->BID, "b1");
  }
  auto missing = store_->EditCustomIDForChannel({"p1", "nope", "x", true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), orm::ErrRecordNotFound);
}

TEST_P(CascadeStoreTest, DroppingRowsByDeviceAndByPlatform) {
  Channel("c1", "d1", "b1");
  Channel("c2", "d1", "b2");
  Channel("c3", "d2", "b3");
  std::vector<CascadeWithChannels> out;
  for (const char* p : {"p1", "p2"}) ASSERT_TRUE(store_->AddChannelByCascade({{"c1", "c2", "c3"}}, out, p));

  std::vector<CascadeWithChannels> gone;
  ASSERT_TRUE(store_->DelChannelByDeviceID(gone, "d1"));
  ASSERT_EQ(gone.size(), 4u);
  for (const auto& r : gone) EXPECT_EQ(r.DeviceID, "d1");
  std::vector<CascadeWithChannels> left;
  ASSERT_TRUE(store_->FindAllChannels(left));
  ASSERT_EQ(left.size(), 2u);
  for (const auto& r : left) EXPECT_EQ(r.ChannelID, "c3");

  ASSERT_TRUE(store_->DelChannelByCascadeID("p1"));
  ASSERT_TRUE(store_->DelCachesByCascade("p1"));  // nothing left to delete
  left.clear();
  ASSERT_TRUE(store_->FindAllChannels(left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].CascadeID, "p2");
}

TEST_P(CascadeStoreTest, MigrationIsIdempotentAndOnlyWhenAsked) {
  ASSERT_TRUE(store_->AutoMigrate(true));
  Channel("c1", "d1", "b1");
  std::vector<CascadeWithChannels> out;
  ASSERT_TRUE(store_->AddChannelByCascade({{"c1"}}, out, "p1"));
  ASSERT_TRUE(store_->AutoMigrate(true));
  EXPECT_TRUE(Row("p1", "c1"));
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE cascades"));
  ASSERT_TRUE(store_->AutoMigrate(false));
  auto has = orm::HasTable(db(), "cascades");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

}  // namespace
}  // namespace cascade::app
