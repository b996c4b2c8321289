#include "lib/plugin/core/user/store/userdb/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/orm_fixture.h"

namespace userdb {
namespace {

class UserStoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
    ASSERT_TRUE(store_->AutoMigrate(true));  // idempotent
  }
  std::unique_ptr<DB> store_;
};
OMB_BOTH_ENGINES(UserStoreTest);

TEST_P(UserStoreTest, UpdateUserChangesOnlyWhatTheResetTouches) {
  user::User admin;
  admin.id = user::kAdminID;
  admin.username = "boss";
  admin.password = {'o', 'l', 'd'};
  admin.password_attempts = 4;
  // Documents written by another version carry members this program does not know.
  ASSERT_TRUE(admin.last_login_info.DbScan(orm::Value(R"({"ip":"10.0.0.9","limited_at":1700000000,"extra":[1,2]})")));
  ASSERT_TRUE(admin.first_login_info.DbScan(orm::Value(R"({"reset_pw":false,"mac":"AA:BB","future":{"x":1}})")));
  ASSERT_TRUE(store_->Engine::InsertOne(admin));

  orm::Bytes hash = {'$', '2', 'b', '$', '0', '6', '$'};
  user::User rec;
  auto st = store_->UpdateUser(rec, user::kAdminID, [&](user::User& u) {
    u.username = "admin";
    u.password = hash;
    u.first_login_info.reset_pw = true;
    u.last_login_info.limited_at = 0;
    u.password_attempts = 0;
  });
  ASSERT_TRUE(st) << st.error().message();

  user::User back;
  ASSERT_TRUE(orm::FirstWithContext({}, db(), back, {orm::Where("id = ?", user::kAdminID)}));
  EXPECT_EQ(back.username, "admin");
  EXPECT_EQ(back.password, hash);
  EXPECT_TRUE(back.first_login_info.reset_pw);
  EXPECT_EQ(back.last_login_info.limited_at, 0);
  EXPECT_EQ(back.password_attempts, 0);
  EXPECT_EQ(back.last_login_info.ip, "10.0.0.9");
  EXPECT_EQ(back.first_login_info.mac, "AA:BB");
  EXPECT_TRUE(back.created_at.Equal(admin.created_at) || back.created_at.Sub(admin.created_at) < std::chrono::milliseconds(1));
  auto last = nlohmann::json::parse(back.last_login_info.raw);
  auto first = nlohmann::json::parse(back.first_login_info.raw);
  EXPECT_EQ(last["extra"], nlohmann::json::array({1, 2}));
  EXPECT_EQ(first["future"]["x"], 1);
}

TEST_P(UserStoreTest, MissingUserChangesNothing) {
  bool called = false;
  user::User rec;
  auto st = store_->UpdateUser(rec, user::kAdminID, [&](user::User&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), orm::ErrRecordNotFound);
  EXPECT_FALSE(called);
}

TEST_P(UserStoreTest, FailedSaveRollsBack) {
  user::User a, b;
  a.id = 1;
  a.username = "taken";
  b.id = 2;
  b.username = "bob";
  ASSERT_TRUE(store_->Engine::InsertOne(a));
  ASSERT_TRUE(store_->Engine::InsertOne(b));
  user::User rec;
  auto st = store_->UpdateUser(rec, 2, [](user::User& u) {
    u.username = "taken";  // unique
    u.password_attempts = 9;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), orm::ErrDuplicatedKey);
  user::User back;
  ASSERT_TRUE(orm::FirstWithContext({}, db(), back, {orm::Where("id = ?", 2)}));
  EXPECT_EQ(back.username, "bob");
  EXPECT_EQ(back.password_attempts, 0);
}

TEST_P(UserStoreTest, EmptyDocumentsTakeTheColumnDefaultAndNullReadsAsZero) {
  user::User u;
  u.username = "x";
  ASSERT_TRUE(store_->Engine::InsertOne(u));
  EXPECT_GT(u.id, 0);
  ASSERT_TRUE(orm::Raw(db(), "UPDATE users SET last_login_info = NULL WHERE id = ?", u.id));
  user::User back;
  ASSERT_TRUE(orm::FirstWithContext({}, db(), back, {orm::Where("id = ?", u.id)}));
  EXPECT_EQ(back.last_login_info.limited_at, 0);
  EXPECT_FALSE(back.first_login_info.reset_pw);
  ASSERT_TRUE(orm::Raw(db(), "UPDATE users SET first_login_info = '[1]' WHERE id = ?", u.id));
  EXPECT_FALSE(orm::FirstWithContext({}, db(), back, {orm::Where("id = ?", u.id)}));
}


user::UserGroup Root() {
  user::UserGroup g;
  g.id = user::kRootGroupID;
  g.name = "admin";
  g.level = 1;
  g.tree.ids = std::vector<std::int64_t>{user::kRootGroupID};
  g.user_count = 1;
  return g;
}

user::User Person(std::string name, std::int64_t level = 3) {
  user::User u;
  u.username = std::move(name);
  u.level = level;
  u.group_id = user::kRootGroupID;
  u.group_tree.ids = std::vector<std::int64_t>{user::kRootGroupID};
  return u;
}

std::int64_t UserCount(orm::DB& db) {
  user::UserGroup g;
  EXPECT_TRUE(orm::FirstWithContext({}, db, g, {orm::Where("id = ?", user::kRootGroupID)}));
  return g.user_count;
}

TEST_P(UserStoreTest, SoftDeleteFreesTheNameAndCountsTheGroup) {
  auto root = Root();
  ASSERT_TRUE(store_->FirstOrCreate(root));
  auto alice = Person("alice");
  ASSERT_TRUE(store_->CreateUser(alice));
  EXPECT_GT(alice.id, 0);
  EXPECT_EQ(UserCount(db()), 2);
  user::User back;
  ASSERT_TRUE(store_->GetUserByID(back, alice.id));
  EXPECT_EQ(back.group_tree.ids, alice.group_tree.ids);
  EXPECT_FALSE(back.tree.ids.has_value());  // absent list stays NULL

  ASSERT_TRUE(store_->DelUserByUserName("alice", user::kRootGroupID));
  EXPECT_EQ(UserCount(db()), 1);
  EXPECT_EQ(store_->GetUserByUsername(back, "alice").error(), orm::ErrRecordNotFound);
  EXPECT_EQ(store_->GetUserByID(back, alice.id).error(), orm::ErrRecordNotFound);
  auto rows = orm::Raw(db(), "SELECT username FROM users WHERE id = ?", alice.id);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->rows[0][0].get<std::string>()->starts_with("del_alice_"));
  auto again = Person("alice");
  ASSERT_TRUE(store_->CreateUser(again));  // the name is free again
  auto dup = Person("alice");
  EXPECT_EQ(store_->CreateUser(dup).error(), orm::ErrDuplicatedKey);
  EXPECT_EQ(UserCount(db()), 2);  // the failed insert rolled its count back
}

TEST_P(UserStoreTest, PasswordAttemptsAddInTheDatabaseAndStampTheLockKeepingTheDocument) {
  auto u = Person("bob");
  u.last_login_info.ip = "10.0.0.1";
  u.last_login_info.time = "2026-01-02";
  ASSERT_TRUE(store_->CreateUser(u));
  ASSERT_TRUE(store_->UpdatePasswordAttempts(u.id, 0));
  // Past 2038: the stamp is a 64-bit number.
  ASSERT_TRUE(store_->UpdatePasswordAttempts(u.id, 4102444800));
  user::User back;
  ASSERT_TRUE(store_->GetUserByID(back, u.id));
  EXPECT_EQ(back.password_attempts, 2);
  EXPECT_EQ(back.last_login_info.limited_at, 4102444800);
  EXPECT_EQ(back.last_login_info.ip, "10.0.0.1");
  EXPECT_EQ(back.last_login_info.time, "2026-01-02");
}

TEST_P(UserStoreTest, WrongPasswordsAtTheSameMomentAllCount) {
  auto u = Person("racer");
  ASSERT_TRUE(store_->CreateUser(u));
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        if (!store_->UpdatePasswordAttempts(u.id, 0)) failed++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  user::User back;
  ASSERT_TRUE(store_->GetUserByID(back, u.id));
  EXPECT_EQ(back.password_attempts, kThreads * kEach);
}

TEST_P(UserStoreTest, FindUsersFiltersByLevelEnabledAndNameAndPages) {
  for (int i = 0; i < 12; ++i) {
    auto u = Person("user" + std::to_string(i), i % 2 ? 2 : 3);
    u.enabled = i != 3;
    ASSERT_TRUE(store_->CreateUser(u));
  }
  auto admin = Person("builtin", 1);
  ASSERT_TRUE(store_->CreateUser(admin));
  struct Case {
    const char* name;
    std::string username, enabled;
    std::int64_t level, caller_level;
    int size, page;
    std::int64_t total;
    std::size_t rows;
  } cases[] = {
      {"caller level 1 sees 2 and 3", "", "", 0, 1, 0, 0, 12, 10},
      {"caller level 0 sees all", "", "", 0, 0, 100, 1, 13, 13},
      {"exact level", "", "", 2, 1, 100, 1, 6, 6},
      {"disabled only", "", "F", 0, 0, 100, 1, 1, 1},
      {"enabled only", "", "True", 0, 0, 100, 1, 12, 12},
      {"not a boolean", "", "yes", 0, 0, 100, 1, 13, 13},
      {"name substring", "user1", "", 0, 0, 100, 1, 3, 3},
      {"size 1 page 3 reads 10 from offset 2", "", "", 0, 0, 1, 3, 13, 10},
      {"no match", "nobody", "", 0, 0, 10, 1, 0, 0},
  };
  for (const auto& c : cases) {
    user::FindUsersInput in;
    in.username = c.username;
    in.enabled = c.enabled;
    in.level = c.level;
    in.pager.Size = c.size;
    in.pager.Page = c.page;
    std::vector<user::User> out;
    auto total = store_->FindUsers(out, 0, in, c.caller_level);
    ASSERT_TRUE(total) << c.name;
    EXPECT_EQ(*total, c.total) << c.name;
    EXPECT_EQ(out.size(), c.rows) << c.name;
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i - 1].id, out[i].id) << c.name;
  }
  // A pattern character in the name is data, never SQL.
  user::FindUsersInput in;
  in.username = "' OR 1=1 --";
  std::vector<user::User> out;
  EXPECT_EQ(*store_->FindUsers(out, 0, in, 0), 0);
}

TEST_P(UserStoreTest, AppsAreListedAndSoftDeletedUnderTheirName) {
  user::User app;
  app.username = "app_one";
  app.type = "dev";
  app.level = 1;
  ASSERT_TRUE(store_->CreateUser(app));
  auto person = Person("carol");
  ASSERT_TRUE(store_->CreateUser(person));
  std::vector<user::User> out;
  EXPECT_EQ(*store_->FindApps(out, 10, 0), 1);
  ASSERT_TRUE(store_->DeleteApp(person.id));  // not an app: left alone
  user::User back;
  EXPECT_TRUE(store_->GetUserByID(back, person.id));
  ASSERT_TRUE(store_->DeleteApp(app.id));
  EXPECT_EQ(*store_->FindApps(out, 10, 0), 0);
  user::User again;
  again.username = "app_one";
  again.type = "dev";
  EXPECT_EQ(store_->CreateUser(again).error(), orm::ErrDuplicatedKey);
}

TEST_P(UserStoreTest, CaptchaIsMarkedUsedAndOldOnesAreCleared) {
  user::Vcode v;
  v.answer = "10,20";
  v.expires_at = orm::Now();
  ASSERT_TRUE(store_->InsertOne(v));
  ASSERT_GT(v.id, 0);
  auto first = store_->UpdateVcodeUsed(v.id, "alice");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = store_->UpdateVcodeUsed(v.id, "mallory");  // already used: nothing changes
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  user::Vcode back;
  ASSERT_TRUE(store_->GetCaptchaByID(back, v.id));
  EXPECT_TRUE(back.used_at.has_value());
  EXPECT_EQ(back.key, "alice");
  EXPECT_EQ(back.answer, "10,20");
  ASSERT_TRUE(store_->ClearVcode(std::chrono::hours(1)));
  EXPECT_TRUE(store_->GetCaptchaByID(back, v.id));  // young: kept
  ASSERT_TRUE(store_->ClearVcode(std::chrono::seconds(-5)));
  EXPECT_EQ(store_->GetCaptchaByID(back, v.id).error(), orm::ErrRecordNotFound);
}

}  // namespace
}  // namespace userdb
