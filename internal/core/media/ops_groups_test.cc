// The root group, user grants and the share-token check over the real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/media/core_testing.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::CoreTest;

class GroupsTest : public CoreTest {
 protected:
  int64_t AddGroup(int64_t pid, int64_t level, std::string name) {
    Group g;
    g.PID = pid;
    g.Level = level;
    g.Name = std::move(name);
    EXPECT_TRUE(store_->AddGroup(g));
    return g.ID;
  }
  void Bind(int64_t group, const Channel& c) {
    GroupWithChannel l;
    l.GroupID = group;
    l.ChannelID = c.ID;
    l.DeviceID = c.DeviceID;
    EXPECT_TRUE(store_->AddGroupChannel(l));
  }
  std::vector<std::string> Grants(const std::string& user) {
    std::vector<std::string> out;
    auto rows = orm::Raw(db(), "SELECT cid, did FROM user_channels WHERE username = ?", user);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : rows->rows) out.push_back(r[0].ToString() + "|" + r[1].ToString());
    return out;
  }
};
OMB_BOTH_ENGINES(GroupsTest);

TEST_P(GroupsTest, InitGroupMakesTheRootOnce) {
  ASSERT_TRUE(core_->InitGroup());
  Group root;
  ASSERT_TRUE(store_->GetGroupByID(root, 1));
  EXPECT_EQ(root.Name, "本域");
  EXPECT_EQ(root.PID, 0);
  EXPECT_EQ(root.Level, 0);

  // An existing group 1 is left as it is.
  Group renamed;
  ASSERT_TRUE(store_->UpdateGroup(renamed, "1", [](Group& g) { g.Name = "总部"; }));
  ASSERT_TRUE(core_->InitGroup());
  ASSERT_TRUE(store_->GetGroupByID(root, 1));
  EXPECT_EQ(root.Name, "总部");

  // Groups added afterwards get new ids.
  EXPECT_GT(AddGroup(1, 1, "east"), 1);
}

TEST_P(GroupsTest, CheckChannelInGroupLooksThroughNestedGroups) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = AddGroup(1, 1, "a");
  const int64_t a1 = AddGroup(a, 2, "a1");
  const int64_t a11 = AddGroup(a1, 3, "a11");
  const int64_t b = AddGroup(1, 1, "b");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel deep = PutChannel(d, "34020000001310000001");
  Channel sibling = PutChannel(d, "34020000001310000002");
  Channel loose = PutChannel(d, "34020000001310000003");
  Channel twice = PutChannel(d, "34020000001310000004");
  Bind(a11, deep);
  Bind(b, sibling);
  Bind(b, twice);
  Bind(a1, twice);
  struct Case {
    int64_t group;
    std::string channel;
    bool want;
  } cases[] = {
      {a, deep.ID, true},      // two levels below
      {a11, deep.ID, true},    // the group itself
      {1, deep.ID, true},      // the root holds everything bound anywhere
      {a, sibling.ID, false},  // bound only to a sibling
      {b, deep.ID, false},
      {a11, twice.ID, false},  // bound above, not below
      {a, twice.ID, true},
      {a, loose.ID, false},    // no bindings
      {a, "nope", false},
      {999, deep.ID, false},   // no such group
  };
  for (const auto& c : cases) {
    auto r = core_->CheckChannelInGroup(c.group, c.channel);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.group << " " << c.channel;
  }
}

TEST_P(GroupsTest, CheckChannelInGroupAnswersFalseWhenTheStoreFails) {
  ASSERT_TRUE(core_->InitGroup());
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c = PutChannel(d, "34020000001310000001");
  Bind(1, c);
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE group_with_channels"));
  auto r = core_->CheckChannelInGroup(1, c.ID);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_THAT(CapturedLines(), ::testing::Contains(::testing::StartsWith("err err=")));
}

TEST_P(GroupsTest, EditUserChannelReplacesTheGrantsAsAWhole) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  Device p = PutDevice("Ppull", "PULL");
  Channel c1 = PutChannel(d, "34020000001310000001");
  Channel c2 = PutChannel(d, "34020000001310000002");
  Channel c3 = PutChannel(p, "01");
  ASSERT_TRUE(core_->EditUserChannel({"bob", 7, {c3.ID}}));
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;  // "cid|did"
  } cases[] = {
      {{c1.ID, c2.ID}, {c1.ID + "|" + d.ID, c2.ID + "|" + d.ID}},
      {{c2.ID, c3.ID, "missing", c3.ID}, {c2.ID + "|" + d.ID, c3.ID + "|" + p.ID}},
      {{"missing"}, {}},  // nothing found: no grants left
      {{c1.ID}, {c1.ID + "|" + d.ID}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(core_->EditUserChannel({"alice", 3, c.ids}));
    auto got = Grants("alice");
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    auto listed = core_->FindUserChannelByUsername("alice");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), want.size());
  }
  EXPECT_THAT(Grants("bob"), ElementsAre(c3.ID + "|" + p.ID));  // another user's grants stay
  auto bob = core_->FindUserChannelByUsername("bob");
  ASSERT_TRUE(bob);
  EXPECT_THAT(*bob, ElementsAre(c3.ID));
  auto nobody = core_->FindUserChannelByUsername("nobody");
  ASSERT_TRUE(nobody);
  EXPECT_THAT(*nobody, IsEmpty());
}

TEST_P(GroupsTest, StoreFailuresAreErrStore) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c = PutChannel(d, "34020000001310000001");
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE user_channels"));
  auto e = core_->EditUserChannel({"alice", 3, {c.ID}});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(web::ErrStore));
  auto f = core_->FindUserChannelByUsername("alice");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(web::ErrStore));
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE \"groups\""));
  auto g = core_->InitGroup();
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(web::ErrStore));
}

}  // namespace
}  // namespace media
