/*
 * Runs the store's group, link, share and grant operations against real tables and checks both
 * what the calls return and the rows they leave. A test plants groups or channels, calls the store
 * and then often counts rows with plain SQL, so a call that reports success without writing is
 * caught. Shares tie a user to a group, grants tie a user to a channel, and both narrow what a
 * level 3 user gets, while level 1 is not narrowed. The later tests break a change halfway, by a
 * refused value or a renamed column, and check that no part of it stays.
 */
#include <gtest/gtest.h>

#include "internal/core/media/store/devicedb/db_fixture.h"

namespace devicedb {
namespace {

using media::Group;
using media::GroupShare;
using media::GroupWithChannel;
using media::UserChannel;

class GroupStoreTest : public StoreTest {
 protected:
  // Root 1 with children 2 (child 3) and 4; 5 stands alone.
  void Tree() {
    // Parents come before their children, and the ids are set by hand so the tests can name groups
    // by number. A failed ASSERT in this helper ends only the helper, not the test that called it.
    for (auto [id, pid] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}, {4, 1}, {5, 0}}) {
      Group g;
      g.ID = id;
      g.PID = pid;
      g.Name = "g" + std::to_string(id);
      ASSERT_TRUE(store().AddGroup(g));
    }
  }
  // Writes the link row alone: neither the group nor the channel has to exist, which
  // ChannelLinksListing and ChannelStatusCount rely on. The custom id is derived from the channel,
  // so "D_1" gets "c-D_1".
  void Link(std::int64_t group, const std::string& channel, const std::string& device) {
    GroupWithChannel l;
    l.GroupID = group;
    l.ChannelID = channel;
    l.DeviceID = device;
    l.CustomID = "c-" + channel;
    ASSERT_TRUE(store().AddGroupChannel(l));
  }
};
OMB_BOTH_ENGINES(GroupStoreTest);

// The ids are compared as sorted text, so these checks do not depend on the row order of a query.
// Text order equals number order only while ids have one digit: "10" would sort before "2".
std::vector<std::string> GroupIDs(const std::vector<Group>& gs) {
  return Sorted(gs, [](const Group& g) { return std::to_string(g.ID); });
}

TEST_P(GroupStoreTest, SubtreeQueries) {
  Tree();
  // The start group belongs to its own subtree. From 1 the walk takes 2 and 4, then 3 below 2, and
  // leaves out 5, which has no parent. An unknown start such as 9 is a success with no rows, not
  // an error.
  struct Case {
    std::int64_t from;
    std::vector<std::string> want;
  } cases[] = {{1, {"1", "2", "3", "4"}}, {2, {"2", "3"}}, {3, {"3"}}, {9, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<Group> out;
    ASSERT_TRUE(store().FindGroupByPidWithChildren(out, c.from));
    EXPECT_EQ(GroupIDs(out), c.want);
  }
  // The answer is the overlap of the subtree and the given ids. From 1, {3, 5} leaves 3 because 5
  // lies outside; from 2, {1, 4} leaves nothing, as 1 is its parent and 4 its sibling. An empty id
  // list means no groups, not the whole subtree.
  struct InCase {
    std::int64_t from;
    std::vector<std::int64_t> ids;
    std::vector<std::string> want;
  } in[] = {{1, {3, 5}, {"3"}}, {2, {1, 4}, {}}, {1, {}, {}}, {1, {1, 4}, {"1", "4"}}};
  for (const auto& c : in) {
    std::vector<Group> out;
    ASSERT_TRUE(store().CheckChannelInGroup(out, c.from, c.ids));
    EXPECT_EQ(GroupIDs(out), c.want);
  }
}

TEST_P(GroupStoreTest, SubtreeOfACycleEnds) {
  Tree();
  // Plain SQL closes the ring between the two rows, which also cuts them off from group 1. A walk
  // that did not drop groups it had already met would go round here forever; the answer must hold
  // both of them once.
  Exec("UPDATE \"groups\" SET pid = 3 WHERE id = 2");  // 2 -> 3 -> 2
  std::vector<Group> out;
  ASSERT_TRUE(store().FindGroupByPidWithChildren(out, 2));
  EXPECT_EQ(GroupIDs(out), (std::vector<std::string>{"2", "3"}));
}

TEST_P(GroupStoreTest, RootGroupThenNumberedGroups) {
  Group root;
  root.ID = 1;
  root.Name = "本域";
  // The value inside the result tells whether a row was inserted: true on this first call, false
  // on the second one with the same id.
  auto created = store().FirstOrCreate(root);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  // Only the id is set here, so the name checked below can only have come from the stored row.
  Group again;
  again.ID = 1;
  created = store().FirstOrCreate(again);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(again.Name, "本域");

  Group next;
  next.Name = "next";
  next.PID = 1;
  ASSERT_TRUE(store().AddGroup(next));  // the key sequence has moved past the root's own id
  // The new id is written back into the caller's group. A sequence that ignored the id set by hand
  // would hand out 1 again and collide with the root.
  EXPECT_EQ(next.ID, 2);
}

TEST_P(GroupStoreTest, GroupsByParentAndShares) {
  Tree();
  std::vector<GroupShare> shares = {{.GroupID = 2, .UserName = "u"}, {.GroupID = 2, .UserName = "u"}};
  ASSERT_TRUE(store().AddGroupShare(shares));  // a share given twice is stored once
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 1);
  // Only direct children of group 1 are listed, so 3 does not appear. Level 1 gets 2 and 4
  // although "u" has a share on 2 alone; level 2 is held to that share; "w" has no share and gets
  // an empty list.
  struct Case {
    std::int64_t level;
    std::string user;
    std::vector<std::string> want;
  } cases[] = {{1, "u", {"2", "4"}}, {2, "u", {"2"}}, {3, "w", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::vector<Group> out;
    ASSERT_TRUE(store().FindGroupByPID(out, 1, c.user, c.level));
    EXPECT_EQ(GroupIDs(out), c.want);
  }
}

TEST_P(GroupStoreTest, UpdateGroupByTextID) {
  Tree();
  // The id arrives as text and must match as one value. If "2 OR 1=1" became part of the
  // statement, it would rename all five groups, and the count of 1 after the loop would fail. An
  // empty id is reported as not found too.
  struct Case {
    std::string id;
    bool found;
  } cases[] = {{"2", true}, {"77", false}, {"2 OR 1=1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Group g;
    auto st = store().UpdateGroup(g, c.id, [](Group& x) { x.Name = "renamed"; });
    EXPECT_EQ(static_cast<bool>(st), c.found);
    if (!st) {
      EXPECT_EQ(st.error(), orm::ErrRecordNotFound);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM \"groups\" WHERE name = 'renamed'"), 1);
  // Reads the group back through the store, so the new name is seen in the table and not just in
  // the object the edit was applied to.
  Group g;
  ASSERT_TRUE(store().GetGroupByID(g, 2));
  EXPECT_EQ(g.Name, "renamed");
}

TEST_P(GroupStoreTest, ChannelLinksListing) {
  Tree();
  AddDevice("D", "cam", "GB28181", true);
  AddChannel("D_1", "D", "1", "front");
  AddChannel("D_2", "D", "2", "back");
  Link(2, "D_1", "D");
  Link(2, "D_2", "D");
  Link(4, "gone", "X");  // its channel was deleted
  // The fields are user, channel and device, in that order. "u" is granted the second channel
  // only, which the level 3 listing below depends on.
  std::vector<UserChannel> grants = {{"u", "D_2", "D"}};
  ASSERT_TRUE(store().CreatUserChannel(grants));

  std::vector<media::GetGroupShareOutput> out;
  // Level 1 needs no user name and returns the three links of both groups. The link to "gone" is
  // kept although it has no channel row: its name comes back empty and its status false.
  ASSERT_TRUE(store().FindGroupChannelByPidList(out, {2, 4}, 1, ""));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ChannelID, "D_1");
  EXPECT_EQ(out[0].Name, "front");
  EXPECT_EQ(out[0].PID, 2);
  EXPECT_EQ(out[0].CustomID, "c-D_1");
  EXPECT_TRUE(out[0].Status);
  EXPECT_EQ(out[2].Name, "");
  EXPECT_FALSE(out[2].Status);

  // Both channels of group 2 are linked, but only D_2 is granted to "u". The test adds no group
  // share, so the grant alone decides here. The vector is reused, and its three old rows must be
  // replaced, not added to.
  ASSERT_TRUE(store().FindGroupChannelByPidList(out, {2, 4}, 3, "u"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ChannelID, "D_2");
  // An empty group list must give an empty result and clear what the previous call left in the
  // vector.
  ASSERT_TRUE(store().FindGroupChannelByPidList(out, {}, 1, ""));
  EXPECT_TRUE(out.empty());

  std::vector<GroupWithChannel> links;
  ASSERT_TRUE(store().GetGroupChannelByChannelID(links, "D_1"));
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].GroupID, 2);
  // Takes both links of group 2 and leaves the one of group 4, hence the count of 1. The groups
  // themselves stay until the next call.
  ASSERT_TRUE(store().DelGroupChannelByGroupPIDs({2}));
  EXPECT_EQ(Count("SELECT count(*) FROM group_with_channels"), 1);
  ASSERT_TRUE(store().DelGroupByIDs({3, 4}));
  EXPECT_EQ(Count("SELECT count(*) FROM \"groups\""), 3);
}

TEST_P(GroupStoreTest, ChannelStatusCount) {
  // No groups are created in this test: the counts come from links and channels alone.
  AddChannel("D_1", "D", "1", "a", true);
  AddChannel("D_2", "D", "2", "b", false);
  AddChannel("D_3", "D", "3", "c", true);
  Link(2, "D_1", "D");
  Link(3, "D_1", "D");  // linked twice: counted twice under the root
  Link(2, "D_2", "D");
  Link(0, "D_3", "D");  // group 0 never counts
  std::vector<GroupShare> shares = {{.GroupID = 2, .UserName = "u"}};
  ASSERT_TRUE(store().AddGroupShare(shares));
  std::vector<UserChannel> grants = {{"u", "D_1", "D"}};
  ASSERT_TRUE(store().CreatUserChannel(grants));
  // Group 1 stands for the whole tree: D_1 counts twice and D_2 once, giving 2 online and 1
  // offline. For "u" at level 3, D_1 counts only through group 2, since group 3 is not shared, and
  // D_2 drops out because it is not granted.
  struct Case {
    const char* what;
    std::int64_t group, level;
    std::string user;
    std::int64_t online, offline;
  } cases[] = {
      {"root", 1, 1, "", 2, 1},
      {"one group", 2, 1, "", 1, 1},
      {"shared and granted", 1, 3, "u", 1, 0},
      {"nothing shared", 1, 3, "w", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<media::GroupChannelStatusOutput> out;
    ASSERT_TRUE(store().GroupChannelStatusCount(out, c.group, c.level, c.user));
    std::int64_t on = 0, off = 0;
    // The rows are summed by status, so a status with no row counts as 0, and "nothing shared"
    // holds whether the result is empty or filled with zeros.
    for (const auto& r : out) (r.Status ? on : off) += r.Count;
    EXPECT_EQ(on, c.online);
    EXPECT_EQ(off, c.offline);
  }
}

TEST_P(GroupStoreTest, SharesListAndDelete) {
  std::vector<GroupShare> shares = {
      {.GroupID = 2, .UserName = "u"}, {.GroupID = 2, .UserName = "v"}, {.GroupID = 3, .UserName = "u"}};
  ASSERT_TRUE(store().AddGroupShare(shares));
  std::vector<GroupShare> out;
  media::FindGroupShareInput in;
  // A page of two over three shares: the returned total counts the matches before paging, while
  // the vector holds just the page.
  in.PagerFilter.Size = 2;
  auto total = store().FindGroupShareList(out, in);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 3);
  EXPECT_EQ(out.size(), 2u);
  total = store().FindShareGroupUser({.GroupID = 2}, out);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 2);
  EXPECT_EQ(out.size(), 2u);

  GroupShare s;
  // A share is found by group and user together. Group 9 has none, and group 2 has some but not
  // for "w", so both calls end as not found and a null edit is enough.
  EXPECT_EQ(store().UpdateGroupShare(s, 9, "u", nullptr).error(), orm::ErrRecordNotFound);
  EXPECT_EQ(store().UpdateGroupShare(s, 2, "w", nullptr).error(), orm::ErrRecordNotFound);
  ASSERT_TRUE(store().UpdateGroupShare(s, 2, "v", [](GroupShare& g) { g.ExpireTime = 1900000000; }));
  EXPECT_EQ(s.GroupID, 2);
  EXPECT_EQ(s.UserName, "v");
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 3);
  // Only the addressed share changed.
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares WHERE expire_time = 1900000000"), 1);
  // Count returns the single number a query yields, so it can read a column value as well as a row
  // count.
  EXPECT_EQ(Count("SELECT expire_time FROM group_shares WHERE group_id = 2 AND username = 'v'"), 1900000000);

  ASSERT_TRUE(store().DelGroupShare({{.GroupID = 2, .UserName = "v"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 2);
  // Removes the user's shares across groups: (2, u) and (3, u) go in one call, after (2, v) was
  // deleted above.
  ASSERT_TRUE(store().DelGroupShareByUserName("u"));
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 0);
}

TEST_P(GroupStoreTest, GrantsListAndDelete) {
  // The third grant repeats the first and is stored once, which leaves three rows: two for "u" and
  // one for "v".
  std::vector<UserChannel> grants = {{"u", "D_1", "D"}, {"u", "D_2", "D"}, {"u", "D_1", "D"}, {"v", "D_1", "D"}};
  ASSERT_TRUE(store().CreatUserChannel(grants));
  auto cids = store().FindUserChannelByUsername("u");
  ASSERT_TRUE(cids);
  std::sort(cids->begin(), cids->end());
  EXPECT_EQ(*cids, (std::vector<std::string>{"D_1", "D_2"}));
  ASSERT_TRUE(store().DelUserChannelByUserNameAndCIDs("u", {"D_2"}));
  // An empty channel list must delete nothing. If it were read as "no condition", D_1 would go too
  // and the count below would be 1 instead of 2.
  ASSERT_TRUE(store().DelUserChannelByUserNameAndCIDs("u", {}));
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels"), 2);
  ASSERT_TRUE(store().DelUserChannelByUserName("u"));
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels"), 1);
}

TEST_P(GroupStoreTest, FailedShareOrGrantUndoesTheBatch) {
  FailOn("group_shares", "username", "boom");
  FailOn("user_channels", "cid", "boom");
  // The good row comes first, so it may already be written when "boom" is refused. A count of 0
  // shows that the first row was undone as well.
  std::vector<GroupShare> shares = {{.GroupID = 2, .UserName = "u"}, {.GroupID = 2, .UserName = "boom"}};
  EXPECT_FALSE(store().AddGroupShare(shares));
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 0);
  std::vector<UserChannel> grants = {{"u", "D_1", "D"}, {"u", "boom", "D"}};
  EXPECT_FALSE(store().CreatUserChannel(grants));
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels"), 0);
}

// Each multi-step change is all or nothing: a failure on its last step leaves the rows as
// they were.
TEST_P(GroupStoreTest, MultiStepChangesRollBackAsAWhole) {
  Tree();
  AddDevice("D", "d", "GB28181");
  AddChannel("D_1", "D", "1", "one");
  AddChannel("D_2", "D", "2", "two");
  // D_boom is an ordinary channel, so looking it up succeeds and the failure comes only when its
  // link is written. Its link to group 3 has to be made before FailOn, which would refuse that one
  // too.
  AddChannel("D_boom", "D", "boom", "bad");
  Link(2, "D_1", "D");
  Link(3, "D_2", "D");
  Link(3, "D_boom", "D");

  // The links' table refuses the new link: the group keeps its old ones.
  FailOn("group_with_channels", "channel_id", "D_boom");
  std::vector<GroupWithChannel> out;
  EXPECT_FALSE(store().ReplaceGroupChannels(2, {"D_2", "D_boom"}, out));
  EXPECT_EQ(Count("SELECT count(*) FROM group_with_channels WHERE group_id = 2 AND channel_id = 'D_1'"), 1);
  // D_none has no channel row, so the call ends as not found, and the group again keeps its one
  // old link.
  EXPECT_EQ(store().ReplaceGroupChannels(2, {"D_2", "D_none"}, out).error(), orm::ErrRecordNotFound);
  EXPECT_EQ(Count("SELECT count(*) FROM group_with_channels WHERE group_id = 2"), 1);
  ASSERT_TRUE(store().ReplaceGroupChannels(2, {"D_2", "D_1"}, out));
  ASSERT_EQ(out.size(), 2u);
  // The output follows the requested order, D_2 before D_1, and takes the name from the channel
  // row. The link's own id is not filled in and stays 0.
  EXPECT_EQ(out[0].ChannelID, "D_2");
  EXPECT_EQ(out[0].Name, "two");
  EXPECT_EQ(out[0].ID, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM group_with_channels WHERE group_id = 2"), 2);

  // Grants fail after the shares went in: the shares go too.
  FailOn("user_channels", "cid", "D_boom");
  // The groups whose channels are granted are passed apart from the shares. Group 3 carries D_2
  // and D_boom, so its grants fail; group 2 now carries D_2 and D_1, so it yields two grants.
  // Passing false takes the same shares and grants away again.
  std::vector<GroupShare> shares = {{.GroupID = 3, .UserName = "u"}, {.GroupID = 2, .UserName = "u"}};
  EXPECT_FALSE(store().ApplyGroupShare(true, shares, {3}, "u"));
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels"), 0);
  ASSERT_TRUE(store().ApplyGroupShare(true, shares, {2}, "u"));
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels WHERE username = 'u'"), 2);
  ASSERT_TRUE(store().ApplyGroupShare(false, shares, {2}, "u"));
  EXPECT_EQ(Count("SELECT count(*) FROM group_shares"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels"), 0);

  // A grant replacement that fails keeps the old grants.
  std::vector<UserChannel> old = {{"v", "D_1", "D"}};
  ASSERT_TRUE(store().ReplaceUserChannels("v", old));
  // D_2 could be stored, D_boom not. Finding D_1 as the only row afterwards shows that both the
  // removal of the old grant and the insert of D_2 were undone.
  std::vector<UserChannel> bad = {{"v", "D_2", "D"}, {"v", "D_boom", "D"}};
  EXPECT_FALSE(store().ReplaceUserChannels("v", bad));
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels WHERE username = 'v' AND cid = 'D_1'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM user_channels"), 1);

  // Groups and links go together or not at all.
  Exec("ALTER TABLE group_with_channels RENAME COLUMN group_id TO gid");
  // With group_id renamed, a statement on the links that uses this column fails, and the five
  // groups must still be there. Once the name is restored, the same call removes groups 2 and 3
  // along with their four links.
  EXPECT_FALSE(store().DelGroupsWithChannels({2, 3}));
  EXPECT_EQ(Count("SELECT count(*) FROM \"groups\""), 5);
  Exec("ALTER TABLE group_with_channels RENAME COLUMN gid TO group_id");
  ASSERT_TRUE(store().DelGroupsWithChannels({2, 3}));
  EXPECT_EQ(Count("SELECT count(*) FROM \"groups\""), 3);
  EXPECT_EQ(Count("SELECT count(*) FROM group_with_channels"), 0);
}

TEST_P(GroupStoreTest, StatusCountsOfManyGroupsInOneStatement) {
  Tree();
  AddDevice("D", "d", "GB28181");
  AddChannel("D_1", "D", "1", "one", true);
  AddChannel("D_2", "D", "2", "two", false);
  AddChannel("D_3", "D", "3", "three", true);
  Link(2, "D_1", "D");
  Link(2, "D_2", "D");
  Link(3, "D_3", "D");
  Link(4, "D_1", "D");
  std::vector<media::GroupChannelStatusOutput> rows;
  // Unlike the count for group 1 above, a group here counts only its own links: D_3 in group 3 is
  // not added to its parent 2. Group 5 has no links and so gets no row at all. Rows come by group,
  // offline before online.
  ASSERT_TRUE(store().GroupChannelStatusCounts(rows, {2, 3, 5}, 1, ""));
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(std::to_string(r.GroupID) + (r.Status ? ":true:" : ":false:") + std::to_string(r.Count));
  EXPECT_EQ(got, (std::vector<std::string>{"2:false:1", "2:true:1", "3:true:1"}));
  // A level-3 user counts only granted channels of groups shared with the user.
  std::vector<GroupShare> shares = {{.GroupID = 2, .UserName = "u"}};
  ASSERT_TRUE(store().AddGroupShare(shares));
  // D_1 passes both tests. D_3 is granted, but its group 3 is not shared; D_2 sits in the shared
  // group without a grant. One row is left.
  std::vector<UserChannel> grants = {{"u", "D_1", "D"}, {"u", "D_3", "D"}};
  ASSERT_TRUE(store().CreatUserChannel(grants));
  ASSERT_TRUE(store().GroupChannelStatusCounts(rows, {2, 3}, 3, "u"));
  got.clear();
  for (const auto& r : rows) got.push_back(std::to_string(r.GroupID) + (r.Status ? ":true:" : ":false:") + std::to_string(r.Count));
  EXPECT_EQ(got, (std::vector<std::string>{"2:true:1"}));
}

TEST_P(GroupStoreTest, PairKeysAreUnique) {
  Exec("INSERT INTO user_channels (username, cid, did) VALUES ('u', 'c', 'd')");
  // The rows differ only in did, so the refusal shows that the key is username and cid alone. The
  // statement goes to the database directly because its failure is the expected result.
  auto dup = db().Exec(orm::Stmt{"INSERT INTO user_channels (username, cid, did) VALUES ('u', 'c', 'e')", {}});
  EXPECT_FALSE(dup);
  Exec("INSERT INTO group_shares (group_id, username) VALUES (1, 'u')");
  dup = db().Exec(orm::Stmt{"INSERT INTO group_shares (group_id, username) VALUES (1, 'u')", {}});
  EXPECT_FALSE(dup);
}

}  // namespace
}  // namespace devicedb
