#include "lib/plugin/core/user/core.h"

#include <gtest/gtest.h>

#include "lib/plugin/core/user/password.h"
#include "lib/plugin/core/user/store/userdb/db.h"
#include "tests/support/orm_fixture.h"

namespace user {
namespace {

using namespace std::chrono_literals;

class UserCoreTest : public testsupport::OrmTest {
 protected:
  void SetUp() override {
    OrmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_shared<userdb::DB>(db());
    ASSERT_TRUE(store_->AutoMigrate(true));
    auto vc = vcode::NewSlideCaptcha();
    ASSERT_TRUE(vc) << vc.error();
    now_ = std::chrono::system_clock::now();
    core_ = std::make_unique<Core>(store_, slog::Logger(), nullptr, *vc,
                                   std::vector<Option>{WithDisabledCaptcha(&captcha_off_), WithClock([this] { return now_; }),
                                                       WithSpawner([](std::function<void()> fn) { fn(); })});
    ASSERT_FALSE(core_->Init("admin", "admin", "first-password"));
  }

  // A person of level 3 made by the administrator, with a known password.
  User MakePerson(const std::string& username, const std::string& password) {
    CreateUserInput in;
    in.Username = username;
    in.Password = password;
    in.GroupID = kRootGroupID;
    in.Enabled = true;
    auto u = core_->CreateUser(in, kAdminID);
    EXPECT_TRUE(u) << (u ? "" : u.error().Text());
    return u ? *u : User{};
  }

  // A fresh captcha and its right answer.
  std::pair<std::int64_t, std::string> Captcha() {
    auto c = core_->CreateCaptcha("", "127.0.0.1");
    EXPECT_TRUE(c);
    Vcode v;
    EXPECT_TRUE(store_->GetCaptchaByID(v, c->ID));
    return {c->ID, v.answer};
  }

  std::expected<User, web::Error> Login(const std::string& name, const std::string& password,
                                        const std::string& ip = "127.0.0.1") {
    LoginInput in;
    in.Username = name;
    in.Password = password;
    in.IP = ip;
    if (!captcha_off_.value_or(false)) std::tie(in.CaptchaID, in.Captcha) = Captcha();
    return core_->Login(in);
  }

  std::shared_ptr<userdb::DB> store_;
  std::unique_ptr<Core> core_;
  std::optional<bool> captcha_off_ = true;
  std::chrono::system_clock::time_point now_;
};
OMB_BOTH_ENGINES(UserCoreTest);

TEST_P(UserCoreTest, FreshInstallHasTheBuiltInAccountsOnceAndOnlyAdminCanLogIn) {
  UserGroup g;
  ASSERT_TRUE(store_->GetGroupByID(g, kRootGroupID));
  EXPECT_EQ(g.tree.ids, std::vector<std::int64_t>{kRootGroupID});
  User admin, dev, api;
  ASSERT_TRUE(store_->GetUserByID(admin, kAdminID));
  ASSERT_TRUE(store_->GetUserByID(dev, kDeveloperID));
  ASSERT_TRUE(store_->GetUserByID(api, kAPIAdminID));
  EXPECT_EQ(admin.username, "admin");
  EXPECT_TRUE(admin.first_login_info.reset_pw);
  EXPECT_EQ(std::string(admin.password.begin(), admin.password.begin() + 7), "$2b$10$");
  EXPECT_EQ(dev.username, "administrator");
  EXPECT_EQ(dev.type, "dev");
  EXPECT_EQ(api.username, "api_admin");

  // A second start with other settings changes nothing.
  ASSERT_FALSE(core_->Init("other", "boss", "another-password"));
  ASSERT_TRUE(store_->GetUserByID(admin, kAdminID));
  EXPECT_EQ(admin.username, "admin");

  auto ok = Login("admin", SHA256Hex("first-password"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->id, kAdminID);
  auto refused = Login("administrator", SHA256Hex("whatever"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "开发者账户禁止登录");
  // An unknown name and a wrong password give the same answer.
  auto unknown = Login("nobody_here", SHA256Hex("x"));
  auto wrong = Login("admin", SHA256Hex("x"));
  ASSERT_FALSE(unknown);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(unknown.error().Reason(), "ErrNameOrPasswd");
  EXPECT_EQ(wrong.error().Reason(), "ErrNameOrPasswd");
  EXPECT_EQ(unknown.error().Message(), wrong.error().Message());
}

TEST_P(UserCoreTest, SlideCaptchaRightWrongUsedAndExpired) {
  captcha_off_ = false;
  MakePerson("person_a", "pw-a");
  auto [id, answer] = Captcha();
  auto comma = answer.find(',');
  int x = std::stoi(answer.substr(0, comma)), y = std::stoi(answer.substr(comma + 1));
  auto at = [](int a, int b) { return std::to_string(a) + "," + std::to_string(b); };
  struct Case {
    std::string answer;
    std::string msg;  // empty: accepted
  } cases[] = {{at(x + 4, y - 4), ""},  {at(x + 5, y), "验证码不匹配"}, {at(x, y - 5), "验证码不匹配"},
               {"12", "验证码长度不匹配"}, {"a," + std::to_string(y), "不支持的验证码"}};
  for (const auto& c : cases) {
    auto r = core_->CheckCaptcha(id, c.answer);
    if (c.msg.empty()) EXPECT_TRUE(r) << c.answer;
    else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().Message(), c.msg) << c.answer;
    }
  }
  EXPECT_EQ(core_->CheckCaptcha(999999, answer).error().Message(), "验证码不存在");

  // Used up by a login that fails at its password.
  LoginInput in{false, "person_a", "wrong", answer, id, "", "127.0.0.1"};
  EXPECT_EQ(core_->Login(in).error().Reason(), "ErrNameOrPasswd");
  EXPECT_EQ(core_->Login(in).error().Message(), "验证码已被使用");

  auto [id2, answer2] = Captcha();
  now_ += 181s;
  in.CaptchaID = id2;
  in.Captcha = answer2;
  in.Password = "pw-a";
  EXPECT_EQ(core_->Login(in).error().Message(), "验证码已过期");

  // The debug word passes only in debug mode.
  in.CaptchaID = 424242;
  in.Captcha = "qhyx";
  EXPECT_FALSE(core_->Login(in));
  in.Debug = true;
  EXPECT_TRUE(core_->Login(in));
  in.CaptchaID = 0;
  EXPECT_EQ(core_->Login(in).error().Details(), std::vector<std::string>{"验证码不能为空"});
}

// One answer per captcha: a wrong position uses it up as a right one does, so blind guesses
// each need a new picture.
TEST_P(UserCoreTest, FirstAnswerUsesTheCaptchaUpRightOrWrong) {
  captcha_off_ = false;
  MakePerson("person_c", "pw-c");
  auto shifted = [](const std::string& answer, int dx) {
    auto comma = answer.find(',');
    return std::to_string(std::stoi(answer.substr(0, comma)) + dx) + answer.substr(comma);
  };
  struct Case {
    int first_dx;  // the first answer's offset from the piece
    const char* first_msg;
  } cases[] = {{5, "验证码不匹配"}, {-30, "验证码不匹配"}, {4, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_dx);
    auto [id, answer] = Captcha();
    LoginInput in{false, "person_c", "pw-c", shifted(answer, c.first_dx), id, "", "127.0.0.1"};
    auto first = core_->Login(in);
    if (*c.first_msg) EXPECT_EQ(first.error().Message(), c.first_msg);
    else EXPECT_TRUE(first);
    // Then the exact answer on the same captcha.
    in.Captcha = answer;
    auto second = core_->Login(in);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "验证码已被使用");
  }
}

TEST_P(UserCoreTest, WrongPasswordsLockForGrowingTimesAndTheLockEndsOnTime) {
  MakePerson("person_b", "right");
  struct Step {
    const char* password;
    std::chrono::seconds advance;
    const char* reason;
    std::string msg;  // prefix
  } steps[] = {
      {"bad", 0s, "ErrNameOrPasswd", "用户名或密码错误"},
      {"bad", 0s, "ErrNameOrPasswd", "再错误 1 次锁定账号"},
      {"bad", 0s, "ErrAccountDisabled", "账号或密码错误，已锁定 1 分钟"},
      {"right", 30s, "ErrAccountDisabled", "账号已锁定至 "},  // the right password is refused too
      {"bad", 31s, "ErrNameOrPasswd", "再错误 2 次锁定账号"},   // the lock ended on time
      {"bad", 0s, "ErrNameOrPasswd", "再错误 1 次锁定账号"},
      {"bad", 0s, "ErrAccountDisabled", "账号或密码错误，已锁定 10 分钟"},
      {"bad", 599s, "ErrAccountDisabled", "账号已锁定至 "},
      {"bad", 2s, "ErrNameOrPasswd", "再错误 2 次锁定账号"},
      {"bad", 0s, "ErrNameOrPasswd", "再错误 1 次锁定账号"},
      {"bad", 0s, "ErrAccountDisabled", "账号或密码错误，已锁定 60 分钟"},
      {"bad", 3601s, "ErrAccountDisabled", "账号或密码错误，已锁定 60 分钟"},
      {"right", 3601s, "", ""},
      {"bad", 0s, "ErrNameOrPasswd", "用户名或密码错误"},  // success set the count back to 0
  };
  int i = 0;
  for (const auto& s : steps) {
    now_ += s.advance;
    auto r = Login("person_b", s.password);
    if (!*s.reason) {
      EXPECT_TRUE(r) << "step " << i << ": " << (r ? "" : r.error().Text());
    } else {
      ASSERT_FALSE(r) << "step " << i;
      EXPECT_EQ(r.error().Reason(), s.reason) << "step " << i;
      EXPECT_TRUE(r.error().Message().starts_with(s.msg)) << "step " << i << ": " << r.error().Message();
    }
    ++i;
  }
}

// A successful login's bookkeeping runs as a task of its own; when it runs after the next
// wrong passwords it must neither wipe their count nor lift the lock they set.
TEST_P(UserCoreTest, ALateLoginBookkeepingKeepsTheFailuresAndTheLockAfterIt) {
  MakePerson("person_d", "right");
  std::vector<std::function<void()>> later;
  auto vc = vcode::NewSlideCaptcha();
  ASSERT_TRUE(vc) << vc.error();
  core_ = std::make_unique<Core>(store_, slog::Logger(), nullptr, *vc,
                                 std::vector<Option>{WithDisabledCaptcha(&captcha_off_), WithClock([this] { return now_; }),
                                                     WithSpawner([&](std::function<void()> fn) { later.push_back(std::move(fn)); })});
  ASSERT_TRUE(Login("person_d", "right"));
  ASSERT_EQ(later.size(), 1u);
  ASSERT_FALSE(Login("person_d", "bad"));
  ASSERT_FALSE(Login("person_d", "bad"));
  auto third = Login("person_d", "bad");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "账号或密码错误，已锁定 1 分钟");
  later.front()();  // the login's task, late
  auto right = Login("person_d", "right");
  ASSERT_FALSE(right);
  EXPECT_TRUE(right.error().Message().starts_with("账号已锁定至 ")) << right.error().Message();
  now_ += 61s;  // after the lock, the count goes on from the three failures
  auto fourth = Login("person_d", "bad");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Message(), "再错误 2 次锁定账号");
}

// Whoever fails an account's password locks out only the address it fails from: anyone can
// pass the captcha now and then, and must not be able to lock the administrator out for all.
TEST_P(UserCoreTest, ALockRefusesOnlyTheAddressThatFailed) {
  MakePerson("person_e", "right");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Login("person_e", "bad", "10.0.0.66"));
  auto locked = Login("person_e", "right", "10.0.0.66");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().Message().starts_with("账号已锁定至 ")) << locked.error().Message();
  EXPECT_TRUE(Login("person_e", "right", "10.0.0.7")) << "another address logs in";
  // The other address's count is its own: its first wrong password is a plain one.
  auto first = Login("person_e", "bad", "10.0.0.7");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "用户名或密码错误");
  // The password change counts in the same place as the login.
  auto change = core_->ResetPassword("person_e", "right", "new-password", "10.0.0.66");
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->Message().starts_with("账号已锁定至 ")) << change->Message();
}

// HTTP Basic credentials and the old password of a password change count wrong passwords
// per account and address and lock as a login does; the right password is refused while locked.
TEST_P(UserCoreTest, BasicCredentialsAndPasswordChangesLockAsALoginDoes) {
  MakePerson("person_f", "right-pw");
  const std::string admin = SHA256Hex("first-password");
  struct Case {
    const char* name;
    std::function<std::optional<web::Error>(const std::string& password, const std::string& ip)> attempt;
    std::string right;
  } cases[] = {
      {"basic",
       [&](const std::string& pw, const std::string& ip) -> std::optional<web::Error> {
         auto r = core_->CheckBasic("admin", pw, ip);
         if (r) return std::nullopt;
         return r.error();
       },
       admin},
      {"reset-password",
       [&](const std::string& pw, const std::string& ip) { return core_->ResetPassword("person_f", pw, "right-pw", ip); },
       "right-pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.attempt(c.right, "10.1.0.1"));
    std::vector<std::string> msgs;
    for (int i = 0; i < 3; ++i) {
      auto e = c.attempt("wrong", "10.1.0.1");
      ASSERT_TRUE(e);
      msgs.push_back(e->Message());
    }
    EXPECT_EQ(msgs, (std::vector<std::string>{"用户名或密码错误", "再错误 1 次锁定账号", "账号或密码错误，已锁定 1 分钟"}));
    auto locked = c.attempt(c.right, "10.1.0.1");
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->Message().starts_with("账号已锁定至 ")) << locked->Message();
    EXPECT_FALSE(c.attempt(c.right, "10.1.0.2")) << "another address is not locked";
    now_ += 61s;
    EXPECT_FALSE(c.attempt(c.right, "10.1.0.1")) << "the lock ends on time";
  }
}

TEST(LoginGuard, BoundedAndForgetsTheOldestPair) {
  LoginGuard g(2);
  EXPECT_EQ(g.Failed(1, "a", 100).before, 0);
  g.Failed(1, "a", 100);
  auto third = g.Failed(1, "a", 100);
  EXPECT_EQ(third.minutes, 1);
  EXPECT_EQ(g.LockedUntil(1, "a"), 160);
  g.Failed(1, "b", 100);
  g.Failed(1, "a", 101);  // a was touched last: b is the oldest now
  g.Failed(2, "c", 102);
  EXPECT_EQ(g.Size(), 2u);
  EXPECT_EQ(g.LockedUntil(1, "a"), 160);
  EXPECT_EQ(g.Failed(1, "b", 103).before, 0) << "b was forgotten";
  g.Succeeded(1, "b");
  EXPECT_EQ(g.Size(), 1u);
}

// A session token stands while its account exists and is enabled and it was issued after the
// account's last logout; the state survives a new core (a restart) through the store.
TEST_P(UserCoreTest, SessionsEndWithLogoutRemovalAndDisabling) {
  User p = MakePerson("person_s", "pw");
  User q = MakePerson("person_t", "pw");
  User r = MakePerson("person_u", "pw");
  const std::int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch()).count();
  for (const auto& u : {p, q, r}) EXPECT_TRUE(core_->SessionValid(u.id, t)) << u.username;
  EXPECT_FALSE(core_->SessionValid(999999, t)) << "no such account";

  core_->EndSessions(p.id, t);  // logout of a token issued at t
  EXPECT_FALSE(core_->SessionValid(p.id, t));
  EXPECT_FALSE(core_->SessionValid(p.id, t - 100));
  EXPECT_TRUE(core_->SessionValid(p.id, t + 1)) << "a later login stands";

  ASSERT_FALSE(core_->DelUser(kAdminID, {"person_t", kRootGroupID}));
  EXPECT_FALSE(core_->SessionValid(q.id, t));

  ASSERT_FALSE(core_->UpdateUser(kAdminID, {"person_u", "U", "", "", "", false, "", ""}));
  EXPECT_FALSE(core_->SessionValid(r.id, t + 5));
  ASSERT_FALSE(core_->UpdateUser(kAdminID, {"person_u", "U", "", "", "", true, "", ""}));
  EXPECT_FALSE(core_->SessionValid(r.id, t)) << "enabled again: the tokens of before stay void";
  EXPECT_TRUE(core_->SessionValid(r.id, t + 1));

  Core restarted(store_, slog::Logger(), nullptr, nullptr, {WithDisabledCaptcha(&captcha_off_)});
  EXPECT_FALSE(restarted.SessionValid(p.id, t));
  EXPECT_TRUE(restarted.SessionValid(p.id, t + 1));
  EXPECT_FALSE(restarted.SessionValid(q.id, t + 1));
  // A login keeps what the logout stored.
  ASSERT_TRUE(Login("person_s", "pw"));
  Core again(store_, slog::Logger(), nullptr, nullptr, {WithDisabledCaptcha(&captcha_off_)});
  EXPECT_FALSE(again.SessionValid(p.id, t));
}

TEST_P(UserCoreTest, LoginLimitsByMacAndRangeWithBadAddresses) {
  CreateUserInput in;
  in.Username = "limited_1";
  in.Password = "pw";
  in.GroupID = kRootGroupID;
  in.Enabled = true;
  in.In.Macs = {"aa-bb-cc-dd-ee-ff"};
  in.In.Ips = {IP{"192.168.1.20", "192.168.1.10"}};
  auto u = core_->CreateUser(in, kAdminID);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->limiter.macs, std::vector<std::string>{"AA-BB-CC-DD-EE-FF"});
  EXPECT_EQ(u->limiter.ips[0].start, "192.168.1.10");  // reversed range put in order
  struct Case {
    const char* mac;
    const char* ip;
    const char* detail;  // empty: allowed
  } cases[] = {
      {"AA-BB-CC-DD-EE-FF", "192.168.1.20", ""},
      {"aa-bb-cc-dd-ee-ff", "192.168.1.10", ""},
      {"AA:BB:CC:DD:EE:FF", "192.168.1.15", "mac 地址登录限制"},
      {"AA-BB-CC-DD-EE-FF", "192.168.1.21", "ip 地址登录限制"},
      {"AA-BB-CC-DD-EE-FF", "::1", "ip 地址登录限制"},
      {"AA-BB-CC-DD-EE-FF", "fe80::1%eth0", "ip 地址登录限制"},
      {"AA-BB-CC-DD-EE-FF", "::ffff:192.168.1.12", ""},
      {"AA-BB-CC-DD-EE-FF", "999.1.1.1", "ip 地址登录限制"},
      {"AA-BB-CC-DD-EE-FF", "", "ip 地址登录限制"},
      {"AA-BB-CC-DD-EE-FF", "192.168.1.10\n", "ip 地址登录限制"},
  };
  for (const auto& c : cases) {
    LoginInput li{false, "limited_1", "pw", "", 0, c.mac, c.ip};
    auto r = core_->Login(li);
    if (!*c.detail) EXPECT_TRUE(r) << c.mac << " " << c.ip;
    else {
      ASSERT_FALSE(r) << c.ip;
      EXPECT_EQ(r.error().Details(), std::vector<std::string>{c.detail}) << c.mac << " " << c.ip;
    }
  }
  std::vector<IP> spread{IP{"10.0.0.1", "11.0.0.1"}};
  EXPECT_EQ(VaildIPs(spread)->Message(), "ip 格式有误");
  std::vector<IP> v6{IP{"::1", "::1"}};
  EXPECT_EQ(VaildIPs(v6)->Details(), std::vector<std::string>{"start:::1"});
  std::vector<std::string> macs{"AA-BB-CC-DD-EE", "AA:BB:CC:DD:EE:FF"};
  EXPECT_EQ(VaildMacs(macs)->Details(), std::vector<std::string>{"mac:AA-BB-CC-DD-EE"});
  const struct {
    std::string mac, kept;  // kept empty: refused
  } macCases[] = {
      {"aa:bb-cc:dd-ee:0f", "AA:BB-CC:DD-EE:0F"}, {"AA:BB:CC:DD:EE:FG", ""}, {"AA:BB:CC:DD:EE:FF:", ""},
      {"AA.BB.CC.DD.EE.FF", ""},                  {"AABB:CC:DD:EE:FF0", ""},  {std::string(40000, 'A'), ""},
  };
  for (const auto& c : macCases) {
    std::vector<std::string> one{c.mac};
    EXPECT_EQ(!VaildMacs(one), !c.kept.empty()) << c.mac.substr(0, 20);
    if (!c.kept.empty()) {
      EXPECT_EQ(one[0], c.kept);
    }
  }
}

TEST(CheckName, TrimsAndRefusesPunctuation) {
  struct Case {
    std::string in, out, msg;
  } cases[] = {
      {"  abcd ", "abcd", ""},
      {"a.b-c", "", "名称不能包含特殊字符"},
      {"ab+c=d~e_f$", "ab+c=d~e_f$", ""},
      {"用户名字", "用户名字", ""},
      {"用户，名", "", "名称不能包含特殊字符"},
      {"a b", "", "名称不能包含特殊字符"},
      {"   ", "", "名称必填"},
      {"\xff\xfe", "\xff\xfe", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckName(c.in);
    if (c.msg.empty()) EXPECT_EQ(r.value_or("?"), c.out) << c.in;
    else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.msg) << c.in;
    }
  }
  EXPECT_EQ(CheckName("a.b-c").error().Details(), std::vector<std::string>{"name[a.b-c] contain[.]"});
}

TEST_P(UserCoreTest, AccountRulesLevelsAndPasswordChanges) {
  CreateUserInput in;
  in.Username = "  abcd ";
  in.Password = "pw";
  in.GroupID = kRootGroupID;
  in.IsAdmin = true;
  auto a = core_->CreateUser(in, kAdminID);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->username, "abcd");
  EXPECT_EQ(a->level, 2);
  EXPECT_EQ(a->tree.ids, std::vector<std::int64_t>{kAdminID});
  in.Username = "";
  EXPECT_EQ(core_->CreateUser(in, kAdminID).error().Message(), "账号长度不能小于 7 位");
  in.Username = "abcd   ";
  EXPECT_EQ(core_->CreateUser(in, kAdminID).error().Message(), "用户名重复");
  in.Username = "nogroup";
  in.GroupID = 5;
  EXPECT_EQ(core_->CreateUser(in, kAdminID).error().Message(), "用户组不存在");

  in.GroupID = kRootGroupID;
  in.Username = std::string(65, 'a');
  EXPECT_EQ(core_->CreateUser(in, kAdminID).error().Message(), "字段过长");
  in.Username = "person_x";
  in.Remark = std::string(100000, 'r');
  EXPECT_EQ(core_->CreateUser(in, kAdminID).error().Details(), std::vector<std::string>{"remark 最长 256 字节"});
  EXPECT_EQ(core_->CreateApp(std::string(65, 'b'), {}).error().Message(), "字段过长");

  User p = MakePerson("person_c", "old-password");
  EXPECT_EQ(core_->ResetPassword("person_c", "old-password", "7bytes!", "10.0.0.1")->Message(), "密码不合法");
  EXPECT_EQ(core_->ResetPassword("person_c", "not-it", "new-password", "10.0.0.1")->Reason(), "ErrNameOrPasswd");
  EXPECT_FALSE(core_->ResetPassword("person_c", "old-password", "new-password", "10.0.0.1"));
  EXPECT_TRUE(Login("person_c", "new-password"));
  EXPECT_FALSE(Login("person_c", "old-password"));
  EXPECT_EQ(core_->ResetUsername(p.id, {"person_c2", "12345678901"})->Message(), "密码过于简单，不能小于 12 位");
  EXPECT_FALSE(core_->ResetUsername(p.id, {"person_c2", SHA256Hex("x")}));
  EXPECT_TRUE(Login("person_c2", SHA256Hex("x")));

  // Level 2 "admin" deletes level 3, not level 2; an account without the role deletes nobody.
  ASSERT_FALSE(core_->UpdateUser(kAdminID, {"abcd", "A", "admin", "", "", true, "", ""}));
  EXPECT_EQ(core_->DelUser(a->id, {"abcd", kRootGroupID})->Reason(), "ErrPermissionDenied");
  EXPECT_EQ(core_->DelUser(p.id, {"abcd", kRootGroupID})->Reason(), "ErrPermissionDenied");
  EXPECT_FALSE(core_->DelUser(a->id, {"person_c2", kRootGroupID}));
  EXPECT_FALSE(core_->GetUserByUsername("person_c2"));

  FindUsersInput f;
  f.group_id = kRootGroupID;
  auto list = core_->FindUsers(kAdminID, f);
  ASSERT_TRUE(list);
  for (const auto& u : list->first) EXPECT_GT(u.level, 1);
  f.level = 1;
  EXPECT_EQ(core_->FindUsers(kAdminID, f).error().Reason(), "ErrPermissionDenied");
}

TEST_P(UserCoreTest, ApplicationCredentials) {
  auto secret = core_->CreateApp(" app_one ", {"10.1.1.1", "10.1.1.1", "", "10.1.1.2"});
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(secret->size(), 24u);
  User app;
  ASSERT_TRUE(store_->GetUserByUsername(app, "app_one"));
  EXPECT_TRUE(ComparePassword(app.password, *secret));
  auto list = core_->FindApps(10, 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->second, 2);  // with the developer account
  EXPECT_EQ(list->first[0].Ips, (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));

  EXPECT_EQ(core_->CreateApp("app_v6", {"::1"}).error().Message(), "ip 格式有误");
  EXPECT_EQ(core_->CreateApp("app-two", {}).error().Message(), "名称不能包含特殊字符");
  EXPECT_EQ(core_->ResetSecret(app.id, kDeveloperID).error().Reason(), "ErrPermissionDenied");
  EXPECT_EQ(core_->ResetSecret(kAdminID, kAdminID).error().Reason(), "ErrNotFound");
  auto second = core_->ResetSecret(app.id, kAdminID);
  ASSERT_TRUE(second);
  ASSERT_TRUE(store_->GetUserByUsername(app, "app_one"));
  EXPECT_FALSE(ComparePassword(app.password, *secret));
  EXPECT_TRUE(ComparePassword(app.password, *second));
  ASSERT_FALSE(core_->EditApp(kAdminID, app.id, {"10.2.2.2"}));
  ASSERT_FALSE(core_->DeleteApp(app.id, kAdminID));
  EXPECT_EQ(core_->CreateApp("app_one", {}).error().Message(), "AppID 重复");
}

TEST(UserGroupJSON, FixedKeysLeafFromChildCountAndNullChildren) {
  auto at = orm::Time::FromSys(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5));
  UserGroup leaf;
  leaf.id = 7;
  leaf.pid = 5;
  leaf.name = "门口";
  leaf.level = 3;
  leaf.is_leaf = false;  // ignored: no children counted
  leaf.created_at = leaf.updated_at = at;
  UserGroup g;
  g.id = 5;
  g.pid = kRootGroupID;
  g.name = "a\"b";
  g.level = 2;
  g.tree.ids = std::vector<std::int64_t>{kRootGroupID, 5};
  g.sort = 9;
  g.child_count = 1;
  g.user_count = 4;
  g.uid = 1;
  g.is_expanded = true;
  g.is_leaf = true;  // ignored: one child counted
  g.created_at = g.updated_at = at;
  g.children.push_back(leaf);
  const std::string ts = "\"" + at.DateTime() + "\"";
  EXPECT_EQ(jsonx::Marshal(g),
            R"({"id":5,"pid":111,"name":"a\"b","level":2,"created_at":)" + ts + R"(,"updated_at":)" + ts +
                R"(,"is_expanded":true,"is_leaf":false,"children":[{"id":7,"pid":5,"name":"门口","level":3,"created_at":)" +
                ts + R"(,"updated_at":)" + ts + R"(,"is_expanded":false,"is_leaf":true,"children":null}]})");
  UserGroup negative;
  negative.child_count = -1;
  EXPECT_NE(jsonx::Marshal(negative).find(R"("is_leaf":true,"children":null})"), std::string::npos);
}

TEST_P(UserCoreTest, GroupNamesFollowTheTreeLeafFirstAndCreateGroupStoresNothing) {
  UserGroup root;
  ASSERT_TRUE(store_->GetGroupByID(root, kRootGroupID));
  auto add = [&](const UserGroup& parent, const char* name) {
    UserGroup g;
    g.pid = parent.id;
    g.name = name;
    g.level = static_cast<std::int8_t>(parent.level + 1);
    g.id = *store_->NextSeq(g);
    g.tree.ids = parent.tree.ids;
    g.tree.ids->push_back(g.id);
    EXPECT_TRUE(store_->InsertGroup(g));
    return g;
  };
  auto child = add(root, "child");
  auto leaf = add(child, "leaf");
  auto users = std::vector<User>(4);
  users[0].group_tree.ids = leaf.tree.ids;
  users[1].group_tree.ids = std::vector<std::int64_t>{kRootGroupID, 987654, child.id};  // a lost group is skipped
  users[2].group_tree.ids = std::vector<std::int64_t>{1};  // the built-in accounts' tree names no group
  users[3].group_name = "stale";                            // no tree at all
  core_->SetUsersGroupName(users);
  EXPECT_EQ(users[0].group_name, "leaf/child/admin");
  EXPECT_EQ(users[1].group_name, "child/admin");
  EXPECT_EQ(users[2].group_name, "");
  EXPECT_EQ(users[3].group_name, "");

  auto before = store_->CountGroupByPID(kRootGroupID);
  std::vector<UserGroup> listed;
  auto children = store_->FindGroups(listed, kRootGroupID, 100, 0);
  auto made = core_->CreateGroup(kRootGroupID, kAdminID, "new");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, 0);
  EXPECT_EQ(made->name, "");
  EXPECT_EQ(*store_->FindGroups(listed, kRootGroupID, 100, 0), *children);
  EXPECT_EQ(*store_->CountGroupByPID(kRootGroupID), *before);
}

struct RecordingEventer : UserEventer {
  std::vector<std::string> deleted;
  void OnDelUser(const std::string& username) override { deleted.push_back(username); }
};

TEST_P(UserCoreTest, DeletionReachesTheEventerOnceAttached) {
  auto relay = std::make_shared<UserEventRelay>(slog::Logger());
  Core core(store_, slog::Logger(), relay, nullptr, {WithDisabledCaptcha(&captcha_off_)});
  MakePerson("early_one", "pw-early");
  MakePerson("later_one", "pw-later");
  // Before any core has attached, a deletion succeeds and goes nowhere.
  ASSERT_FALSE(core.DelUser(kAdminID, {"early_one", kRootGroupID}));
  auto rec = std::make_shared<RecordingEventer>();
  relay->Attach(rec);
  ASSERT_FALSE(core.DelUser(kAdminID, {"later_one", kRootGroupID}));
  // The name the user had, not the one the store gave the deleted row.
  EXPECT_EQ(rec->deleted, std::vector<std::string>{"later_one"});
  EXPECT_TRUE(core.DelUser(kAdminID, {"later_one", kRootGroupID}));  // gone: nothing more reported
  EXPECT_EQ(rec->deleted.size(), 1u);
}

}  // namespace
}  // namespace user
