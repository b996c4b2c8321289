// The group tree, channel links, shares, user grants and the share-token check over the
// real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/media/core_testing.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::CoreTest;

// Fixture for tests that run Core against a database. Some helpers write rows straight to the
// store to set up a state, others go through Core. The readers query the tables directly, so an
// expectation does not depend on the code under test.
class GroupsTest : public CoreTest {
 protected:
  // Bypasses Core, so no parent is checked and no level computed: the caller has to pass the level
  // that fits the parent.
  int64_t AddGroup(int64_t pid, int64_t level, std::string name) {
    Group g;
    g.PID = pid;
    g.Level = level;
    g.Name = std::move(name);
    EXPECT_TRUE(store_->AddGroup(g));
    return g.ID;
  }
  // Writes one link and nothing else. A share made earlier does not gain a grant from it, so tests
  // bind their channels before they share.
  void Bind(int64_t group, const Channel& c) {
    GroupWithChannel l;
    l.GroupID = group;
    l.ChannelID = c.ID;
    l.DeviceID = c.DeviceID;
    EXPECT_TRUE(store_->AddGroupChannel(l));
  }
  // Goes through Core::AddGroup, which needs an existing parent; InitGroup has to come first. On
  // failure the test is marked failed and 0 is returned.
  int64_t NewGroup(int64_t pid, std::string name) {
    auto g = core_->AddGroup(AddGroupsInput{.Name = std::move(name), .PID = pid});
    EXPECT_TRUE(g) << (g ? "" : g.error().Text());
    return g ? g->ID : 0;
  }
  // "group:channel" of every link, sorted.
  std::vector<std::string> Links() {
    std::vector<std::string> out;
    auto rows = orm::Raw(db(), "SELECT group_id, channel_id FROM group_with_channels");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : rows->rows) out.push_back(r[0].ToString() + ":" + r[1].ToString());
    // The order is that of the text, so "10:x" sorts before "2:x". Expected lists with more than
    // one group are therefore sorted as strings too.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The same form for shares, as "group:user".
  std::vector<std::string> Shares() {
    std::vector<std::string> out;
    auto rows = orm::Raw(db(), "SELECT group_id, username FROM group_shares");
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : rows->rows) out.push_back(r[0].ToString() + ":" + r[1].ToString());
    std::sort(out.begin(), out.end());
    return out;
  }
  // ASSERT_TRUE leaves just this helper. The test that called it is marked failed but runs on.
  void Exec(const std::string& sql) { ASSERT_TRUE(db().Exec(orm::Stmt{sql, {}})) << sql; }
  // Rows come in no fixed order, so callers sort them or compare without regard to order.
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
  // With the name changed, a second InitGroup that overwrote the row would show up as the old
  // name.
  ASSERT_TRUE(store_->UpdateGroup(renamed, "1", [](Group& g) { g.Name = "总部"; }));
  ASSERT_TRUE(core_->InitGroup());
  ASSERT_TRUE(store_->GetGroupByID(root, 1));
  EXPECT_EQ(root.Name, "总部");

  // Groups added afterwards get new ids.
  EXPECT_GT(AddGroup(1, 1, "east"), 1);
}

// The tree is 1 > a > a1 > a11, with b beside a. The channels are bound at different depths, one
// in two branches and one nowhere, so that both directions of the lookup are covered.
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
  // With links in b and in a1, this channel shows that all links count: a lookup that stopped at b
  // would answer false for a.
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
    // Checks that the call gave an answer at all; the answer itself is *r.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.group << " " << c.channel;
  }
}

// Needs a channel that really is in the group: without the bind, false would also be the right
// answer of a working store.
TEST_P(GroupsTest, CheckChannelInGroupAnswersFalseWhenTheStoreFails) {
  ASSERT_TRUE(core_->InitGroup());
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c = PutChannel(d, "34020000001310000001");
  Bind(1, c);
  ASSERT_TRUE(orm::Raw(db(), "DROP TABLE group_with_channels"));
  auto r = core_->CheckChannelInGroup(1, c.ID);
  // The result holds a value although the table is gone. The failure is visible in the log alone.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_THAT(CapturedLines(), ::testing::Contains(::testing::StartsWith("err err=")));
}

// The cases run in order on one user, so each starts from what the one before left. The unknown id
// thus has two grants to remove, and the empty list at the end has one.
TEST_P(GroupsTest, EditUserChannelReplacesTheGrantsAsAWhole) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  Device p = PutDevice("Ppull", "PULL");
  Channel c1 = PutChannel(d, "34020000001310000001");
  Channel c2 = PutChannel(d, "34020000001310000002");
  Channel c3 = PutChannel(p, "01");
  // A grant of a second user, made before alice's changes, shows at the end that replacing is
  // limited to one username.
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
    // The listing through Core has to agree in number with the rows in the table.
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
  // Just this table is dropped, so the channel lookup in EditUserChannel still works and the
  // failure comes from the step that replaces the grants.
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

// Goes down one level per pass by using the new group as the next parent. After the loop pid is
// the group of level 4, which makes it the parent for the refused level 5.
TEST_P(GroupsTest, AddGroupComputesTheLevelUnderAnExistingParent) {
  ASSERT_TRUE(core_->InitGroup());
  int64_t pid = 1;
  for (int64_t level = 1; level <= 4; ++level) {
    // The input asks for id 77 to show that it is not taken over.
    auto g = core_->AddGroup(AddGroupsInput{.ID = 77, .Name = "l" + std::to_string(level), .PID = pid, .CustomID = "c"});
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(g->Level, level);
    EXPECT_NE(g->ID, 77);  // the database picks the id
    EXPECT_EQ(g->CustomID, "c");
    pid = g->ID;
  }
  struct Case {
    AddGroupsInput in;
    const web::Error& reason;
    std::string msg;
  } cases[] = {
      {{.Name = "too deep", .PID = pid}, web::ErrBadRequest, "分组层级不能超过4层"},
      {{.Name = "orphan", .PID = 0}, web::ErrStore, "父分组不存在"},
      {{.Name = "orphan", .PID = 999}, web::ErrStore, "父分组不存在"},
      {{.Name = std::string(256, 'n'), .PID = 1}, web::ErrBadRequest, "分组名称过长"},
  };
  for (const auto& c : cases) {
    auto g = core_->AddGroup(c.in);
    ASSERT_FALSE(g) << c.msg;
    EXPECT_TRUE(g.error().Is(c.reason)) << c.msg;
    EXPECT_EQ(g.error().Message(), c.msg);
  }
  // Five groups are left: the root and the four from the loop.
  std::vector<Group> all;
  ASSERT_TRUE(store_->FindGroupByPidWithChildren(all, 1));
  EXPECT_EQ(all.size(), 5u);  // nothing was added by the refused ones
}

TEST_P(GroupsTest, EditGroupRenamesAnExistingGroupOnly) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = NewGroup(1, "a");
  auto g = core_->EditGroup({std::to_string(a), "renamed"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Name, "renamed");
  EXPECT_EQ(g->PID, 1);
  auto kept = core_->EditGroup({std::to_string(a), ""});  // an empty body: the name stays
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Name, "renamed");
  // An id with no row, one that is not a number and an empty one all end as store errors, without
  // touching a group.
  for (std::string id : {"999", "abc", ""}) {
    auto e = core_->EditGroup({id, "x"});
    ASSERT_FALSE(e) << id;
    EXPECT_TRUE(e.error().Is(web::ErrStore)) << id;
  }
  // Too long a name is refused before the store is asked.
  EXPECT_FALSE(core_->EditGroup({std::to_string(a), std::string(300, 'x')}));
}

// The tree is 1 > a > a1 > a11, with b beside a. Deleting a has to take three groups and their
// links, while b and the root stay.
TEST_P(GroupsTest, DelGroupTakesTheSubtreeAndItsLinksButNeverTheRoot) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = NewGroup(1, "a"), a1 = NewGroup(a, "a1"), a11 = NewGroup(a1, "a11"), b = NewGroup(1, "b");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c1 = PutChannel(d, "1"), c2 = PutChannel(d, "2"), c3 = PutChannel(d, "3");
  Bind(a1, c1);
  Bind(a11, c2);
  Bind(b, c3);
  // c3 is now linked in a, which is deleted, and in b, which stays. Links go by group, not by
  // channel, so the link in b has to survive.
  Bind(a, c3);
  // Written straight to the store, so the share exists without grants of channels.
  std::vector<GroupShare> share{{.GroupID = a1, .UserName = "u"}};
  ASSERT_TRUE(store_->AddGroupShare(share));

  auto root = core_->DelGroup({1});
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().Is(web::ErrBadRequest));
  EXPECT_EQ(root.error().Message(), "根分组不能删除");
  auto missing = core_->DelGroup({999});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "分组不存在");

  auto ids = core_->DelGroup({a});
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_THAT(*ids, UnorderedElementsAre(a, a1, a11));
  EXPECT_THAT(Links(), ElementsAre(std::to_string(b) + ":" + c3.ID));
  EXPECT_THAT(Shares(), ElementsAre(std::to_string(a1) + ":u"));  // shares stay
  Group g;
  EXPECT_TRUE(store_->GetGroupByID(g, 1));
  EXPECT_TRUE(store_->GetGroupByID(g, b));
}

// The status passed to PutChannel differs between c1 and c2, so the returned links show whether
// each carries the state of its own channel.
TEST_P(GroupsTest, BindReplacesTheLinksOnlyWhenEveryChannelExists) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = NewGroup(1, "a");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c1 = PutChannel(d, "1", true), c2 = PutChannel(d, "2", false), c3 = PutChannel(d, "3");
  auto got = core_->BindChannelWithGroups({a, {c1.ID, c2.ID}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ChannelID, c1.ID);
  EXPECT_EQ((*got)[0].DeviceID, d.ID);
  EXPECT_EQ((*got)[0].GroupID, a);
  EXPECT_TRUE((*got)[0].Status);
  EXPECT_FALSE((*got)[1].Status);
  const std::vector<std::string> two{std::to_string(a) + ":" + c1.ID, std::to_string(a) + ":" + c2.ID};
  EXPECT_EQ(Links(), two);

  // The first channel exists and the second does not. Had the old links been replaced one by one,
  // c3 would now be bound.
  auto bad = core_->BindChannelWithGroups({a, {c3.ID, "34020000001320000001_none"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(web::ErrStore));
  EXPECT_EQ(bad.error().Message(), "通道不存在");
  EXPECT_EQ(Links(), two);

  auto noGroup = core_->BindChannelWithGroups({999, {c3.ID}});
  ASSERT_FALSE(noGroup);
  EXPECT_EQ(noGroup.error().Message(), "分组不存在");

  // No channels is a valid request and clears the group.
  auto empty = core_->BindChannelWithGroups({a, {}});
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_THAT(Links(), IsEmpty());
}

// The tree is 1 > a > a1 > a11, with b beside a, and the shared group a1 sits in the middle. One
// channel is bound above it, one in it, one below it and one beside it.
TEST_P(GroupsTest, ShareWithChildrenGrantsTheirChannelsAndUnshareTakesThemBack) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = NewGroup(1, "a"), a1 = NewGroup(a, "a1"), a11 = NewGroup(a1, "a11"), b = NewGroup(1, "b");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c1 = PutChannel(d, "1"), c2 = PutChannel(d, "2"), c3 = PutChannel(d, "3"), c4 = PutChannel(d, "4");
  Bind(a, c4);  // an ancestor's channel is not granted
  Bind(a1, c1);
  Bind(a11, c2);
  Bind(b, c3);
  // With parents and children the share covers 1, a, a1 and a11, but grants come from a1 and a11
  // alone: c1 and c2, not c4 in a or c3 in b.
  auto s = core_->UpdateGroupShare({.GroupID = a1, .Username = "u", .IsShare = true, .IncludeChildren = true,
                                    .IncludeParents = true});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->GroupID, a1);
  EXPECT_EQ(s->UserName, "u");
  // The returned share is made from the request, so it carries no creation time.
  EXPECT_TRUE(s->CreatedAt.IsZero());
  auto sh = [](int64_t g) { return std::to_string(g) + ":u"; };
  std::vector<std::string> want{sh(1), sh(a), sh(a1), sh(a11)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Shares(), want);
  EXPECT_THAT(Grants("u"), UnorderedElementsAre(c1.ID + "|" + d.ID, c2.ID + "|" + d.ID));
  // Sharing again changes nothing.
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = a1, .Username = "u", .IsShare = true, .IncludeChildren = true}));
  EXPECT_EQ(Shares(), want);

  // Unsharing with the children removes their shares and grants; the ancestors stay.
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = a1, .Username = "u", .IsShare = false, .IncludeChildren = true}));
  // The unshare did not name the parents, so the shares of the root and of a remain.
  want = {sh(1), sh(a)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Shares(), want);
  EXPECT_THAT(Grants("u"), IsEmpty());

  // Without the children only the group's own channels are concerned.
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = a1, .Username = "v", .IsShare = true}));
  // c2 is bound to a11, below the shared group, and must be missing here.
  EXPECT_THAT(Grants("v"), ElementsAre(c1.ID + "|" + d.ID));
  EXPECT_THAT(Shares(), ::testing::Contains(std::to_string(a1) + ":v"));

  auto missing = core_->UpdateGroupShare({.GroupID = 999, .Username = "u", .IsShare = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "分组不存在");
}

// Group g has the children x and y and the channels c1, c2 and c3; x has c1, c2 and c4. The
// statuses are chosen so that a channel's own state and that of its device lead to different
// results.
TEST_P(GroupsTest, GetGroupsListsChildGroupsFirstThenTheGroupsChannels) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t g = NewGroup(1, "g"), x = NewGroup(g, "x"), y = NewGroup(g, "y");
  Device on = PutDevice("34020000001320000001", "GB28181", true);
  Device off = PutDevice("34020000001320000002", "GB28181", false);
  Channel c1 = PutChannel(on, "1", true), c2 = PutChannel(on, "2", false), c3 = PutChannel(off, "3", true);
  Channel c4 = PutChannel(on, "4", true);
  for (const auto& c : {c1, c2, c3}) Bind(g, c);
  Bind(x, c1);
  Bind(x, c2);
  Bind(x, c4);

  auto got = core_->GetGroups({.ID = g, .Level = 1});
  ASSERT_TRUE(got) << got.error().Text();
  // Two child groups and three channels make five rows.
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].Name, "x");
  EXPECT_EQ((*got)[0].SubCountDevice, 3);
  // Of c1, c2 and c4 just c2 is off, which leaves two of three online.
  EXPECT_EQ((*got)[0].OnlineSubCount, 2);  // counted by the channel's own state
  EXPECT_EQ((*got)[0].Level, 2);
  EXPECT_EQ((*got)[0].PID, g);
  EXPECT_EQ((*got)[1].Name, "y");
  EXPECT_EQ((*got)[1].SubCountDevice, 0);
  // Channel rows name the group they are linked in by ID, with PID and Level cleared.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ((*got)[i].ID, g);
    EXPECT_EQ((*got)[i].PID, 0);
    EXPECT_EQ((*got)[i].Level, 0);
  }
  EXPECT_EQ((*got)[2].ChannelID, c1.ID);
  EXPECT_TRUE((*got)[2].Status);   // the device is online
  // c3 itself is on. A channel row shows the device's state here, unlike the counts of a group.
  EXPECT_FALSE((*got)[4].Status);  // c3's device is offline

  // The root counts every link of every group.
  auto top = core_->GetGroups({.ID = 0, .Level = 1});
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].ID, 1);
  // Links are counted, not channels: three in g and three in x make 6, although there are four
  // different channels.
  EXPECT_EQ((*top)[0].SubCountDevice, 6);

  // A level-3 user sees the shared child groups and only the granted channels.
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = x, .Username = "u", .IsShare = true}));
  // Adds c3 to what the share of x grants, which is c1, c2 and c4.
  std::vector<UserChannel> more{{"u", c3.ID, off.ID}};
  ASSERT_TRUE(store_->CreatUserChannel(more));
  auto mine = core_->GetGroups({.ID = g, .Level = 3, .Username = "u"});
  ASSERT_TRUE(mine);
  std::vector<std::string> seen;
  for (const auto& o : *mine) seen.push_back(o.ChannelID.empty() ? o.Name : o.ChannelID);
  // y is missing because it is not shared. c4 is granted but bound to x, so it does not belong in
  // the listing of g.
  EXPECT_THAT(seen, ElementsAre("x", c1.ID, c2.ID, c3.ID));
  EXPECT_EQ((*mine)[0].SubCountDevice, 3);
  auto nobody = core_->GetGroups({.ID = g, .Level = 3, .Username = "nobody"});
  ASSERT_TRUE(nobody);
  EXPECT_THAT(*nobody, IsEmpty());
}

// A failing count is not an error of the call: the child group x disappears from the list, and
// since g has no channels the list is empty.
TEST_P(GroupsTest, ACountFailureLeavesTheChildrenOut) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t g = NewGroup(1, "g");
  NewGroup(g, "x");
  // Renaming the column breaks the count query while the other queries of GetGroups still work.
  Exec("ALTER TABLE channels RENAME COLUMN status TO state");
  auto got = core_->GetGroups({.ID = g, .Level = 1});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(CapturedLines(),
              ::testing::Contains(::testing::HasSubstr("err[%s] := c.store.GroupChannelStatusCount(&gcs, %d)")));
  Exec("ALTER TABLE channels RENAME COLUMN state TO status");
}

// A failure on the last step of each multi-step change leaves what was there before.
TEST_P(GroupsTest, MultiStepChangesRollBackOnAFailure) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = NewGroup(1, "a"), a1 = NewGroup(a, "a1");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c1 = PutChannel(d, "1"), c2 = PutChannel(d, "2");
  Bind(a1, c1);
  // Gives alice a grant that the failed change at the end has to leave alone.
  ASSERT_TRUE(core_->EditUserChannel({"alice", 1, {c1.ID}}));
  const auto links = Links();

  // The links' table takes no new rows: the group keeps its old links.
  Exec("ALTER TABLE group_with_channels RENAME COLUMN device_id TO did");
  // The group exists and so does c2, so the failure comes from writing the links.
  EXPECT_FALSE(core_->BindChannelWithGroups({a1, {c2.ID}}));
  Exec("ALTER TABLE group_with_channels RENAME COLUMN did TO device_id");
  EXPECT_EQ(Links(), links);

  // The links cannot be deleted: the groups stay.
  Exec("ALTER TABLE group_with_channels RENAME COLUMN group_id TO gid");
  EXPECT_FALSE(core_->DelGroup({a}));
  // The name has to be back before Links() is called, since that query reads group_id.
  Exec("ALTER TABLE group_with_channels RENAME COLUMN gid TO group_id");
  Group g;
  EXPECT_TRUE(store_->GetGroupByID(g, a1));
  EXPECT_EQ(Links(), links);

  // Grants cannot be written: no share is left behind, and the old grants stay.
  Exec("ALTER TABLE user_channels RENAME COLUMN did TO device");
  // Including the parents puts several shares into the transaction, which gives the rollback more
  // than one row to undo.
  EXPECT_FALSE(core_->UpdateGroupShare({.GroupID = a1, .Username = "bob", .IsShare = true, .IncludeParents = true}));
  EXPECT_THAT(Shares(), IsEmpty());
  EXPECT_FALSE(core_->EditUserChannel({"alice", 1, {c2.ID}}));
  Exec("ALTER TABLE user_channels RENAME COLUMN device TO did");
  // Grants() reads the column did, so this check has to follow the second rename.
  EXPECT_THAT(Grants("alice"), ElementsAre(c1.ID + "|" + d.ID));
}

// Three shares are made: u and v on a, and u on b. That gives two for a and three in total.
TEST_P(GroupsTest, SharesAreListedPagedAndTheirExpiryEdited) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t a = NewGroup(1, "a"), b = NewGroup(1, "b");
  auto empty = core_->FindGroupShares({});
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->first, IsEmpty());
  EXPECT_EQ(empty->second, 0);
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = a, .Username = "u", .IsShare = true}));
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = a, .Username = "v", .IsShare = true}));
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = b, .Username = "u", .IsShare = true}));

  auto of = core_->FindShareGroupUser(FindShareGroupUser{a});
  ASSERT_TRUE(of);
  EXPECT_EQ(of->second, 2);
  EXPECT_EQ(of->first.size(), 2u);
  FindGroupShareInput page;
  page.PagerFilter.Page = 2;
  page.PagerFilter.Size = 2;
  auto second = core_->FindGroupShares(page);
  ASSERT_TRUE(second);
  // Page 2 of size 2 holds one of the three shares, while the total still counts all of them.
  EXPECT_EQ(second->second, 3);
  EXPECT_EQ(second->first.size(), 1u);

  auto edited = core_->EditGroupShare({.GroupID = a, .Username = "v", .ExpireTime = 1900000000});
  ASSERT_TRUE(edited) << edited.error().Text();
  EXPECT_EQ(edited->GroupID, a);
  EXPECT_EQ(edited->UserName, "v");
  EXPECT_EQ(edited->ExpireTime, 1900000000);
  of = core_->FindShareGroupUser(FindShareGroupUser{a});
  ASSERT_TRUE(of);
  int64_t kept = 0;
  // Adds up the expiry of v alone. The share of u on the same group must keep 0, which the next
  // loop checks.
  for (const auto& s : of->first) kept += s.UserName == "v" ? s.ExpireTime : 0;
  EXPECT_EQ(kept, 1900000000);
  for (const auto& s : of->first) {
    if (s.UserName == "u") EXPECT_EQ(s.ExpireTime, 0);
  }

  // In the first input the group and the user both have shares, but not together; in the second
  // the group does not exist.
  for (const EditGroupShareInput& in : {EditGroupShareInput{.GroupID = b, .Username = "v"},
                                        EditGroupShareInput{.GroupID = 999, .Username = "u"}}) {
    auto e = core_->EditGroupShare(in);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(web::ErrStore));
    EXPECT_EQ(e.error().Message(), "分组共享不存在");
  }
  auto listed = core_->FindUserChannel("u");
  ASSERT_TRUE(listed);
  // No channel is bound to a or b, so the shares brought no grants.
  EXPECT_THAT(*listed, IsEmpty());
}

// Whole seconds since the epoch, the unit in which share expiries are stored and compared.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A share grants until its expiry (0: none): an expired one gives neither the group in the
// tree nor its channels, and stays listed for the administrator.
TEST_P(GroupsTest, AnExpiredShareGrantsNothing) {
  ASSERT_TRUE(core_->InitGroup());
  const int64_t g = NewGroup(1, "g");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c = PutChannel(d, "1");
  Bind(g, c);
  struct Case {
    std::string user;
    // One share has no end, one ends in a day and one ended long ago.
    int64_t expire;
    bool grants;
  } cases[] = {{"none", 0, true}, {"later", UnixNow() + 86400, true}, {"past", 1000, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    // The parents are included so that the user also has a share of the root, and the expiry below
    // is set on g alone. The root's share still holds, so a missing g is due to its own expiry.
    ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = g, .Username = tc.user, .IsShare = true, .IncludeParents = true}));
    ASSERT_TRUE(core_->EditGroupShare({.GroupID = g, .Username = tc.user, .ExpireTime = tc.expire}));
    auto held = core_->GrantsOf(tc.user);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->channels.contains(c.ID), tc.grants);
    EXPECT_EQ((*held)->devices.contains(d.ID), tc.grants);
    auto top = core_->GetGroups({.ID = 1, .Level = 3, .Username = tc.user});
    ASSERT_TRUE(top);
    bool listed = false;
    // A group row has no ChannelID; without that test a channel row with the same ID would count
    // as the group.
    for (const auto& row : *top) listed |= row.ID == g && row.ChannelID.empty();
    EXPECT_EQ(listed, tc.grants);
    auto inside = core_->GetGroups({.ID = g, .Level = 3, .Username = tc.user});
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->size(), tc.grants ? 1u : 0u);
    // The user's own listing shows what is in force; the full one keeps every share.
    FindGroupShareInput mine;
    mine.Username = tc.user;
    // With LiveAt set, shares that have ended by then are left out. Resetting it below lists them
    // again.
    mine.LiveAt = UnixNow();
    auto own = core_->FindGroupShares(mine);
    ASSERT_TRUE(own);
    bool shown = false;
    for (const auto& s : own->first) shown |= s.GroupID == g;
    EXPECT_EQ(shown, tc.grants);
    mine.LiveAt.reset();
    auto all = core_->FindGroupShares(mine);
    ASSERT_TRUE(all);
    // 0 is a valid expiry, so -1 marks a share that was not found.
    int64_t kept = -1;
    for (const auto& s : all->first)
      if (s.GroupID == g) kept = s.ExpireTime;
    EXPECT_EQ(kept, tc.expire);
  }
  // A channel also filed in a group whose share holds stays granted.
  const int64_t h = NewGroup(1, "h");
  // c is now in g, whose share has ended, and in h, whose share has not. One share in force is
  // enough.
  Bind(h, c);
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = h, .Username = "past", .IsShare = true}));
  auto again = core_->GrantsOf("past");
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->channels.contains(c.ID));
}

// The grants kept in memory last no longer than the earliest expiry of the user's shares, and
// a changed expiry is seen at once.
TEST_P(GroupsTest, CachedGrantsEndAtTheShareExpiry) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // The test moves this clock by hand, so it reaches the expiry without waiting.
  now_ = t0;
  Start();
  ASSERT_TRUE(core_->InitGroup());
  const int64_t g = NewGroup(1, "g");
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c = PutChannel(d, "1");
  Bind(g, c);
  ASSERT_TRUE(core_->UpdateGroupShare({.GroupID = g, .Username = "w", .IsShare = true}));
  // Ends 60 seconds after t0.
  ASSERT_TRUE(core_->EditGroupShare({.GroupID = g, .Username = "w", .ExpireTime = 1800000060}));
  // Asks Core anew each time instead of keeping one result, since a result already handed out does
  // not change.
  auto held = [&] {
    auto h = core_->GrantsOf("w");
    EXPECT_TRUE(h);
    return h && (*h)->channels.contains(c.ID);
  };
  // This first call fills the index, with the expiry 1800000060 as the end of the entry.
  EXPECT_TRUE(held());
  now_ = t0 + std::chrono::seconds(59);
  EXPECT_TRUE(held());
  // At exactly the expiry the entry no longer holds: the comparison is now < until. The store is
  // read again and yields no grant.
  now_ = t0 + std::chrono::seconds(60);
  EXPECT_FALSE(held());
  // Asked again at the same second, the answer must not turn back.
  EXPECT_FALSE(held());
  // Extended, it grants again; set without expiry, for good.
  ASSERT_TRUE(core_->EditGroupShare({.GroupID = g, .Username = "w", .ExpireTime = 1800003600}));
  // The clock has not moved since the grant was refused. The channel is back because
  // EditGroupShare dropped the cached entry.
  EXPECT_TRUE(held());
  ASSERT_TRUE(core_->EditGroupShare({.GroupID = g, .Username = "w", .ExpireTime = 0}));
  // 1000 hours are 3600000 seconds, far beyond the earlier expiry of 1800003600.
  now_ = t0 + std::chrono::hours(1000);
  EXPECT_TRUE(held());
}

// A large catalog with nested directories, one of them in a cycle of parents: every chain is
// walked once, so entries below the cycle carry the cycle once, not once per catalog entry.
TEST(CoreTreeLarge, NestedDirectoriesOfALargeCatalog) {
  std::vector<Channel> in;
  // Parents are named by BID, while the results are checked against ID. The prefix "D_" keeps the
  // two apart, so a mix-up would show.
  auto entry = [&](std::string bid, std::string parent, int64_t parental) {
    Channel c;
    c.BID = bid;
    c.ID = "D_" + bid;
    c.Ext.ParentID = std::move(parent);
    c.Ext.Parental = parental;
    in.push_back(std::move(c));
  };
  // 10 top directories, 10 below each, 90 cameras below each of those; then a cycle X <-> Y
  // with 1,000 cameras below X.
  for (int t = 0; t < 10; ++t) {
    entry("T" + std::to_string(t), "", 1);
    for (int s = 0; s < 10; ++s) {
      const std::string sub = "S" + std::to_string(t) + "_" + std::to_string(s);
      entry(sub, "T" + std::to_string(t), 1);
      for (int c = 0; c < 90; ++c) entry(sub + "_" + std::to_string(c), sub, 0);
    }
  }
  // X and Y name each other as parent, so a walk upwards from either never reaches a top
  // directory.
  entry("X", "Y", 1);
  entry("Y", "X", 1);
  for (int c = 0; c < 1000; ++c) entry("XC" + std::to_string(c), "X", 0);
  ASSERT_EQ(in.size(), 10u + 100u + 9000u + 2u + 1000u);
  BuildTreeWithGroups(in);
  // Searches by BID, so the checks do not depend on where an entry ends up. The bid asked for has
  // to be one of those added above.
  auto find = [&](const std::string& bid) -> const Channel& {
    return *std::find_if(in.begin(), in.end(), [&](const Channel& c) { return c.BID == bid; });
  };
  const Channel& cam = find("S3_4_17");
  // Groups runs from the top directory down to the direct parent, and the entry itself is not in
  // it.
  EXPECT_EQ(std::vector<std::string>(cam.Groups.begin(), cam.Groups.end()),
            (std::vector<std::string>{"D_T3", "D_S3_4"}));
  EXPECT_EQ(cam.PID, "D_S3_4");
  EXPECT_EQ(cam.ChildCount, 0);
  EXPECT_EQ(find("S3_4").ChildCount, 90);
  EXPECT_EQ(find("T3").ChildCount, 10);
  EXPECT_THAT(find("T3").Groups, IsEmpty());
  const Channel& below = find("XC5");
  // Above XC5 the chain goes X, Y and back to X. It is cut there, so both stand in the list once,
  // with the direct parent last.
  EXPECT_EQ(std::vector<std::string>(below.Groups.begin(), below.Groups.end()),
            (std::vector<std::string>{"D_Y", "D_X"}));
  EXPECT_EQ(below.PID, "D_X");
  EXPECT_EQ(find("X").Groups.size(), 2u);
  // The 1000 cameras and Y, which names X as its parent.
  EXPECT_EQ(find("X").ChildCount, 1001);
  size_t total = 0;
  for (const auto& c : in) total += c.Groups.size();
  // The sum is 100 + 18000 + 4 + 2000 = 20104, and the top directories add nothing. A chain that
  // went round the cycle more than once would raise it.
  EXPECT_EQ(total, 100u * 1 + 9000u * 2 + 2u * 2 + 1000u * 2);
}

}  // namespace
}  // namespace media
