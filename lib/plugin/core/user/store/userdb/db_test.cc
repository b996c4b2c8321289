#include "lib/plugin/core/user/store/userdb/db.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(store_->InsertOne(admin));

  orm::Bytes hash = {'$', '2', 'b', '$', '0', '6', '$'};
  auto st = store_->UpdateUser(user::kAdminID, [&](user::User& u) {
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
  auto st = store_->UpdateUser(user::kAdminID, [&](user::User&) { called = true; });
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
  ASSERT_TRUE(store_->InsertOne(a));
  ASSERT_TRUE(store_->InsertOne(b));
  auto st = store_->UpdateUser(2, [](user::User& u) {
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
  ASSERT_TRUE(store_->InsertOne(u));
  EXPECT_GT(u.id, 0);
  ASSERT_TRUE(orm::Raw(db(), "UPDATE users SET last_login_info = NULL WHERE id = ?", u.id));
  user::User back;
  ASSERT_TRUE(orm::FirstWithContext({}, db(), back, {orm::Where("id = ?", u.id)}));
  EXPECT_EQ(back.last_login_info.limited_at, 0);
  EXPECT_FALSE(back.first_login_info.reset_pw);
  ASSERT_TRUE(orm::Raw(db(), "UPDATE users SET first_login_info = '[1]' WHERE id = ?", u.id));
  EXPECT_FALSE(orm::FirstWithContext({}, db(), back, {orm::Where("id = ?", u.id)}));
}

}  // namespace
}  // namespace userdb
