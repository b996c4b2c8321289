// What the group and share routes answer over the real device core.
#include "internal/web/api/device/device_fixture.h"

namespace api {
namespace {

using testing::DeviceAPITest;
using testing::Reply;
using testing::Who;

// Exercises the group tree, channel links and group shares through their routes, with the real
// core behind them and each store engine in turn. SetUp creates the root group, which the tests
// address as id 1, and AddGroup hangs further groups below it. Refusals are told apart by their
// reason: ErrBadRequest for input turned away by a check, ErrStore for a record that the core
// could not find. Requests without a Who run as the fixture's default caller, while the permission
// test passes its own.
class GroupHandlersTest : public DeviceAPITest {
 protected:
  void SetUp() override {
    DeviceAPITest::SetUp();
    // InitGroup needs the core that the base SetUp prepares, so a skipped or failed base must end
    // the setup here.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(core_->InitGroup());
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // A reply without an id gives 0, which later requests then carry.
  std::int64_t AddGroup(std::int64_t pid, const std::string& name) {
    Reply r = Do("POST", "/groups", nlohmann::json{{"name", name}, {"pid", pid}}.dump());
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", std::int64_t(0));
  }
};
OMB_BOTH_ENGINES(GroupHandlersTest);

TEST_P(GroupHandlersTest, TreeRoutesAnswerTheirRecords) {
  Reply added = Do("POST", "/groups", R"({"id":99,"name":"east","pid":1,"custom_id":"34020000002160000001"})");
  ASSERT_EQ(added.status, 200) << added.raw;
  const std::int64_t east = added.body["id"];
  // The id 99 in the body must not decide the key of the new group; the store gives its own.
  EXPECT_NE(east, 99);
  EXPECT_EQ(added.body["level"], 1);
  EXPECT_EQ(added.body["pid"], 1);
  EXPECT_EQ(added.body["custom_id"], "34020000002160000001");
  const std::int64_t sub = AddGroup(east, "sub");

  Reply renamed = Do("PUT", "/groups/" + std::to_string(east), R"({"name":"east2"})");
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["name"], "east2");
  EXPECT_EQ(renamed.body["id"], east);

  auto d = PutDevice("34020000001320000001", "GB28181");
  auto c1 = PutChannel(d, "34020000001310000001");
  auto c2 = PutChannel(d, "34020000001310000002");
  Reply bound = Do("POST", "/groups/" + std::to_string(east), nlohmann::json{{"channels", {c1.ID, c2.ID}}}.dump());
  ASSERT_EQ(bound.status, 200) << bound.raw;
  ASSERT_TRUE(bound.body.is_array());
  ASSERT_EQ(bound.body.size(), 2u);
  // A bound channel comes back as a link row: pid names the group it hangs under, and its own id
  // is 0 because it is not a group.
  EXPECT_EQ(bound.body[0]["pid"], east);
  EXPECT_EQ(bound.body[0]["channel_id"], c1.ID);
  EXPECT_EQ(bound.body[0]["id"], 0);

  // The id is well formed and passes the handler's check, so the refusal comes from the core as
  // ErrStore and not as ErrBadRequest.
  Reply missing = Do("POST", "/groups/" + std::to_string(east), R"({"channels":["34020000001320000001_x"]})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body["reason"], "ErrStore");
  EXPECT_EQ(missing.body["msg"], "通道不存在");

  Reply tree = Do("GET", "/groups?id=" + std::to_string(east));
  ASSERT_EQ(tree.status, 200) << tree.raw;
  ASSERT_EQ(tree.body.size(), 3u);  // the child group, then the two channels
  EXPECT_EQ(tree.body[0]["name"], "sub");
  // The full set of keys is compared, so a field that is added, renamed or dropped fails here.
  // Both lists are sorted because only membership counts at this step.
  const std::vector<std::string> keys{"id",        "custom_id", "name",   "pid",           "level",
                                      "channel_id", "device_id", "status", "online_sub_count", "sub_count_device"};
  std::vector<std::string> got;
  for (auto it = tree.body[0].begin(); it != tree.body[0].end(); ++it) got.push_back(it.key());
  std::sort(got.begin(), got.end());
  auto want = keys;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(tree.body[1]["channel_id"], c1.ID);
  // The parsed object keeps its keys sorted by name, so the order in which they were written can
  // only be seen in the raw text.
  EXPECT_EQ(tree.raw.rfind("[{\"id\":", 0), 0u);  // the key order of the record
  Reply top = Do("GET", "/groups?id=1");
  ASSERT_EQ(top.status, 200);
  EXPECT_EQ(top.body[0]["sub_count_device"], 2);  // east's own channels
  EXPECT_EQ(Do("GET", "/groups?id=" + std::to_string(east)).body[0]["sub_count_device"], 0);  // sub has none
  // Asking for parent 0 lists the root itself, whose count takes in the channels bound further
  // down, in this case the two under east.
  EXPECT_EQ(Do("GET", "/groups?id=0").body[0]["sub_count_device"], 2);  // the root counts them all

  Reply deleted = Do("DELETE", "/groups/" + std::to_string(east));
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  // Deleting a group takes its subtree along and answers the ids of all removed groups, here east
  // and sub. They are sorted since their order is not part of the check.
  std::vector<std::int64_t> ids = deleted.body;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{east, sub}));
  // Compared as raw text so that an empty tree has to be an empty array and not null.
  EXPECT_EQ(Do("GET", "/groups?id=1").raw, "[]");

  Reply root = Do("DELETE", "/groups/1");
  EXPECT_EQ(root.status, 400);
  EXPECT_EQ(root.body["reason"], "ErrBadRequest");
  EXPECT_EQ(root.body["msg"], "根分组不能删除");
}

TEST_P(GroupHandlersTest, PathIdsAreIntegers) {
  struct Case {
    std::string method, target, body, msg;
  } cases[] = {
      {"DELETE", "/groups/abc", "", "ID格式有误"},
      {"DELETE", "/groups/0", "", "ID不能为空"},
      {"DELETE", "/groups/1x", "", "ID格式有误"},
      {"POST", "/groups/abc", R"({"channels":[]})", "ID格式有误"},
      {"POST", "/groups/0", R"({"channels":[]})", "ID不能为空"},
      {"PUT", "/groups/abc", R"({"name":"x"})", "ID格式有误"},
      {"POST", "/groups/abc/share", R"({"username":"admin","is_share":true})", "ID格式有误"},
      {"GET", "/groups/abc/share/users", "", "ID格式有误"},
      {"PUT", "/groups/share/abc", R"({"username":"admin","expire_time":1})", "ID格式有误"},
      {"PUT", "/groups/share/0", R"({"username":"admin","expire_time":1})", "ID不能为空"},
      {"POST", "/groups/1", R"({"channels":["a b"]})", "ID格式有误"},
      {"POST", "/groups/1", R"({"channels":["x';--"]})", "ID格式有误"},
      {"POST", "/groups", nlohmann::json{{"name", std::string(300, 'n')}, {"pid", 1}}.dump(), "分组名称过长"},
  };
  // "1x" is refused because the parser must use up the whole text, not just a leading number. Zero
  // is tested where the route insists on a group. The last three rows have no fault in the path:
  // two carry malformed channel ids and one a name of 300 characters.
  for (const auto& tc : cases) {
    Reply r = Do(tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 400) << tc.method << " " << tc.target << " " << r.raw;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << tc.method << " " << tc.target;
    EXPECT_EQ(r.body["msg"], tc.msg) << tc.method << " " << tc.target;
  }
  // A parent of 0 passes the format checks and fails only when the core looks for that group,
  // hence ErrStore.
  Reply noParent = Do("POST", "/groups", R"({"name":"x","pid":0})");
  EXPECT_EQ(noParent.body["reason"], "ErrStore");
  EXPECT_EQ(noParent.body["msg"], "父分组不存在");
  EXPECT_EQ(Do("PUT", "/groups/999", R"({"name":"x"})").body["reason"], "ErrStore");
}

TEST_P(GroupHandlersTest, OrdinaryUsersOnlyReadTheTree) {
  const std::int64_t g = AddGroup(1, "g");
  Who viewer{.uid = 5, .level = 3, .username = "viewer"};
  const std::string id = std::to_string(g);
  struct Case {
    std::string method, target, body;
  } writes[] = {{"POST", "/groups", R"({"name":"x","pid":1})"},
                {"POST", "/groups/" + id, R"({"channels":[]})"},
                {"DELETE", "/groups/" + id, ""},
                {"PUT", "/groups/" + id, R"({"name":"y"})"},
                {"POST", "/groups/" + id + "/share", R"({"username":"viewer","is_share":true})"},
                {"GET", "/groups/" + id + "/share/users", ""},
                {"PUT", "/groups/share/" + id, R"({"username":"viewer","expire_time":1})"}};
  // The list includes the GET of a group's share users: it is refused to this caller like the
  // writes, so the method alone does not decide access. The refusal is answered with status 400.
  for (const auto& tc : writes) {
    Reply r = Do(tc.method, tc.target, tc.body, viewer);
    EXPECT_EQ(r.status, 400) << tc.method << " " << tc.target;
    EXPECT_EQ(r.body["msg"], "权限不足") << tc.method << " " << tc.target;
  }
  // The default caller sees the group, which shows that the viewer's empty tree below comes from
  // missing shares and not from missing data.
  EXPECT_EQ(Do("GET", "/groups?id=1").body.size(), 1u);
  // Nothing shared with the viewer: an empty tree, not an error.
  Reply mine = Do("GET", "/groups?id=1", "", viewer);
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.raw, "[]");
  EXPECT_EQ(Do("GET", "/groups/share/list", "", viewer).status, 200);
  // A level of 0 is refused by the handler itself, before the core is asked for groups.
  Reply noLevel = Do("GET", "/groups?id=1", "", Who{.level = 0});
  EXPECT_EQ(noLevel.status, 400);
  EXPECT_EQ(noLevel.body["reason"], "ErrPermissionDenied");
}

TEST_P(GroupHandlersTest, SharingTakesTheAncestorsAndListsUnderTheirKeys) {
  Reply none = Do("GET", "/groups/share/list");
  ASSERT_EQ(none.status, 200) << none.raw;
  // With no shares the list is an empty array with total 0, not null or a missing key.
  EXPECT_EQ(none.body, nlohmann::json({{"item", nlohmann::json::array()}, {"total", 0}}));

  // Builds the chain 1, a, a1, so that sharing a1 has two ancestors to take along.
  const std::int64_t a = AddGroup(1, "a"), a1 = AddGroup(a, "a1");
  Reply unknown = Do("POST", "/groups/" + std::to_string(a1) + "/share", R"({"username":"nobody","is_share":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["reason"], "ErrBadRequest");
  EXPECT_EQ(unknown.body["msg"], "用户不存在");

  // include_parents follows is_share whatever the body says.
  Reply shared = Do("POST", "/groups/" + std::to_string(a1) + "/share",
                    R"({"username":"admin","is_share":true,"include_parents":false,"user_id":42})");
  ASSERT_EQ(shared.status, 200) << shared.raw;
  EXPECT_EQ(shared.body["group_id"], a1);
  EXPECT_EQ(shared.body["username"], "admin");
  // One share request has to leave exactly one user on the root, on a and on a1.
  for (std::int64_t g : {std::int64_t(1), a, a1}) {
    Reply users = Do("GET", "/groups/" + std::to_string(g) + "/share/users");
    ASSERT_EQ(users.status, 200) << users.raw;
    EXPECT_EQ(users.body["total"], 1) << g;
    EXPECT_EQ(users.body["items"][0]["username"], "admin") << g;
  }
  Reply list = Do("GET", "/groups/share/list?page=1&size=2");
  ASSERT_EQ(list.status, 200) << list.raw;
  // The list of shares uses the key "item", while the users of one group come under "items";
  // clients depend on both spellings.
  EXPECT_FALSE(list.body.contains("items"));
  // The total counts all three shares although the page holds at most two.
  EXPECT_EQ(list.body["total"], 3);
  EXPECT_EQ(list.body["item"].size(), 2u);

  // Unsharing with include_parents set still leaves the ancestors shared.
  Reply unshared = Do("POST", "/groups/" + std::to_string(a1) + "/share",
                      R"({"username":"admin","is_share":false,"include_parents":true})");
  ASSERT_EQ(unshared.status, 200) << unshared.raw;
  // Three shares less the one on a1 leaves the root and a.
  EXPECT_EQ(Do("GET", "/groups/share/list").body["total"], 2);
  EXPECT_EQ(Do("GET", "/groups/" + std::to_string(a1) + "/share/users").body["total"], 0);
}

TEST_P(GroupHandlersTest, EditShareSetsTheExpiryOfAnExistingShare) {
  const std::int64_t a = AddGroup(1, "a");
  ASSERT_EQ(Do("POST", "/groups/" + std::to_string(a) + "/share", R"({"username":"admin","is_share":true})").status,
            200);
  const std::string target = "/groups/share/" + std::to_string(a);
  Reply r = Do("PUT", target, R"({"username":"admin","expire_time":1900000000})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["group_id"], a);
  EXPECT_EQ(r.body["username"], "admin");
  EXPECT_EQ(r.body["expire_time"], 1900000000);
  // Sharing took the root along; only the addressed share changed.
  Reply list = Do("GET", "/groups/share/list");
  ASSERT_EQ(list.body["total"], 2) << list.raw;
  for (const auto& s : list.body["item"])
    EXPECT_EQ(s["expire_time"], s["group_id"] == a ? 1900000000 : 0) << s.dump();
  // The first two cases are well formed but name a pair of group and user that has no share, so
  // the core answers ErrStore. The last two, a missing user name and a negative time, are stopped
  // by the handler.
  struct Case {
    std::string target, body, reason, msg;
  } bad[] = {
      {target, R"({"username":"other","expire_time":1})", "ErrStore", "分组共享不存在"},
      {"/groups/share/999", R"({"username":"admin","expire_time":1})", "ErrStore", "分组共享不存在"},
      {target, R"({"expire_time":1})", "ErrBadRequest", "用户名格式有误"},
      {target, R"({"username":"admin","expire_time":-5})", "ErrBadRequest", "过期时间有误"},
  };
  for (const auto& tc : bad) {
    Reply b = Do("PUT", tc.target, tc.body);
    EXPECT_EQ(b.status, 400) << tc.body;
    EXPECT_EQ(b.body["reason"], tc.reason) << tc.body;
    EXPECT_EQ(b.body["msg"], tc.msg) << tc.body;
  }
}

}  // namespace
}  // namespace api
