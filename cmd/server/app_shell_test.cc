#include <crypt.h>

#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "cmd/server/banner.h"
#include "cmd/server/brand.h"
#include "cmd/server/flags.h"
#include "cmd/server/gb28181.h"
#include "cmd/server/reset.h"
#include "lib/plugin/core/user/password.h"
#include "cmd/server/secret.h"
#include "cmd/server/wire.h"
#include "pkg/brisal/brisal.h"

namespace {

flagset::FlagSet ServerFlags() {
  flagset::FlagSet f("./ombrino");
  f.Bool("version", false, "show version");
  f.String("daemon", "", "");
  f.String("conf", "./configs", "config dir path, eg: -conf /configs/");
  f.Bool("forget-password", false, "忘记账号或密码? 重置成 admin 与 config.toml 的 Server.DefaultPassword");
  return f;
}

TEST(Flags, UsageTextIsGoStyle) {
  EXPECT_EQ(ServerFlags().Usage(),
            "Usage of ./ombrino:\n"
            "  -conf string\n"
            "    \tconfig dir path, eg: -conf /configs/ (default \"./configs\")\n"
            "  -daemon string\n"
            "    \t\n"
            "  -forget-password\n"
            "    \t忘记账号或密码? 重置成 admin 与 config.toml 的 Server.DefaultPassword\n"
            "  -version\n"
            "    \tshow version\n");
}

TEST(Flags, ParsesTheFormsGoAccepts) {
  struct Case {
    std::vector<std::string> args;
    flagset::FlagSet::Result want;
    bool version;
    std::string conf;
  } cases[] = {
      {{}, flagset::FlagSet::Result::kOk, false, "./configs"},
      {{"-version"}, flagset::FlagSet::Result::kOk, true, "./configs"},
      {{"--version=true", "-conf", "/x"}, flagset::FlagSet::Result::kOk, true, "/x"},
      {{"-conf=/y", "-version=F"}, flagset::FlagSet::Result::kOk, false, "/y"},
      {{"-conf=/y", "--", "-version"}, flagset::FlagSet::Result::kOk, false, "/y"},
      {{"rest", "-version"}, flagset::FlagSet::Result::kOk, false, "./configs"},
      {{"-nosuch"}, flagset::FlagSet::Result::kError, false, "./configs"},
      {{"-version=yes"}, flagset::FlagSet::Result::kError, false, "./configs"},
      {{"-conf"}, flagset::FlagSet::Result::kError, false, "./configs"},
      {{"---x"}, flagset::FlagSet::Result::kError, false, "./configs"},
      {{"-h"}, flagset::FlagSet::Result::kHelp, false, "./configs"},
  };
  for (const auto& c : cases) {
    flagset::FlagSet f("./ombrino");
    bool* v = f.Bool("version", false, "show version");
    std::string* conf = f.String("conf", "./configs", "");
    std::FILE* sink = std::tmpfile();
    EXPECT_EQ(f.Parse(c.args, sink), c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*v, c.version) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*conf, c.conf) << ::testing::PrintToString(c.args);
    std::fclose(sink);
  }
}

TEST(Flags, UndefinedFlagReportsTheFlagThenUsage) {
  auto f = ServerFlags();
  std::FILE* sink = std::tmpfile();
  ASSERT_EQ(f.Parse({"-bogus"}, sink), flagset::FlagSet::Result::kError);
  std::rewind(sink);
  char buf[4096] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, sink);
  std::fclose(sink);
  EXPECT_EQ(std::string(buf, n), "flag provided but not defined: -bogus\n" + ServerFlags().Usage());
}

TEST(Brand, TableSelectsNameAndDefaults) {
  struct Case {
    const char* app;
    const char* name;
    std::int64_t https;
    const char* sip;
    bool ntd;
  } cases[] = {{"hestrova", "Varnhold|QZT", 0, "25060", false}, {"ombrino", "Ombrino", 10010, "15060", true},
               {"talvenor", "Talvenor", 10010, "15060", true},  {"quenmark", "Quenmark", 10010, "15060", true},
               {"Ombrino", "Ombrino", 10010, "15060", true},    {"other", "other", 10010, "15060", true}};
  for (const auto& c : cases) {
    conf::Bootstrap d = conf::DefaultConfig();
    EXPECT_EQ(brand::Apply(c.app, d), c.name);
    EXPECT_EQ(d.Server.HTTPS.Port, c.https) << c.app;
    EXPECT_EQ(d.Sip.Port, c.sip) << c.app;
    EXPECT_EQ(d.Plugin.NTDEnable, c.ntd) << c.app;
  }
}

TEST(Banner, RendersFiveRowsForEveryCharacter) {
  std::string b = banner::Render("Ab|é");
  int rows = 0;
  for (char c : b) rows += c == '\n';
  EXPECT_EQ(rows, 5);
  EXPECT_EQ(b.substr(0, b.find('\n')), " ###  ####  #  ###");
}

TEST(Secret, RandomTextUsesLettersAndDigitsOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = secret::RandomAlnum(24);
    ASSERT_EQ(s.size(), 24u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The first start gives devices a password unless the owner set one or opened registration.
TEST(DevicePassword, GeneratedOnlyWhereNoneIsSetAndRegistrationIsClosed) {
  struct Case {
    std::string password;
    bool open, generated;
  } cases[] = {
      {"", false, true},
      {"", true, false},
      {"owner's", false, false},
      {"owner's", true, false},
  };
  for (const auto& c : cases) {
    conf::Bootstrap bc = conf::DefaultConfig();
    bc.Sip.Password = c.password;
    bc.Sip.AllowRegisterWithoutPassword = c.open;
    EXPECT_EQ(app::GenerateDevicePassword(bc), c.generated) << c.password << " " << c.open;
    if (!c.generated) {
      EXPECT_EQ(bc.Sip.Password, c.password);
      continue;
    }
    EXPECT_EQ(bc.Sip.Password.size(), 16u);
    for (char ch : bc.Sip.Password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << bc.Sip.Password;
  }
  EXPECT_TRUE(conf::DefaultConfig().Sip.Password.empty());  // so a first start always makes one
}

TEST(Reset, PasswordIsBcryptOfTheSha256Hex) {
  EXPECT_EQ(user::SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto b = user::HashServerPassword("qelto");
  ASSERT_TRUE(b) << b.error();
  std::string h(b->begin(), b->end());
  EXPECT_EQ(h.substr(0, 7), "$2b$10$");
  struct crypt_data data {};
  EXPECT_EQ(std::string(crypt_r(user::SHA256Hex("qelto").c_str(), h.c_str(), &data)), h);
}

TEST(Brisal, RestartDelayGrowsFromElevenSeconds) {
  EXPECT_EQ(brisal::NextDelay().count(), 11);
  EXPECT_EQ(brisal::NextDelay().count(), 12);
  for (int i = 0; i < 1022; ++i) brisal::NextDelay();
  EXPECT_EQ(brisal::NextDelay().count(), 10);  // the count went back to 0 past 1024
  EXPECT_EQ(brisal::NextDelay().count(), 11);
}

}  // namespace

TEST(Discovery, OnUnlessSwitchedOffByAFalseValue) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"true", true}, {"yes", true},
               {"0", false},    {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false}};
  for (const auto& c : cases) EXPECT_EQ(app::DiscoveryEnabled(c.value), c.on) << (c.value ? c.value : "(unset)");
}
