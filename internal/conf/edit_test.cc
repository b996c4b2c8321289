// Whole-file replacement checks, secret masking and the in-place copy into the live record.
#include <gtest/gtest.h>

#include "internal/conf/conf.h"

namespace conf {
namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  EXPECT_NE(p, std::string::npos) << from;
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(WholeConfig, RefusesPartialOrUnusableFilesWithEveryReason) {
  const std::string full = EncodeConfig(DefaultConfig());
  struct Case {
    std::string name, text;
    std::vector<std::string> want;  // each must appear among the reasons; empty: accepted
  };
  const std::vector<Case> cases = {
      {"the written default", full, {}},
      {"only the log section", "[Log]\nDir = './logs'\n",
       {"missing section [Server]", "missing section [Data.Database]", "missing section [Sip]", "missing section [[VAZ]]"}},
      {"not TOML", "[Server\nx", {"toml: line 1"}},
      {"a value of the wrong type", Replace(full, "Port = 10010", "Port = 'x'"), {"cannot decode TOML string into integer"}},
      {"bad ports", Replace(Replace(full, "Port = '10000'", "Port = '70000'"), "Port = '15060'", "Port = '0'"),
       {"Server.HTTP.Port: not a port: '70000'", "Sip.Port: not a port: '0'"}},
      {"listen addresses and no SIP port", Replace(Replace(full, "Port = '10000'", "Port = '127.0.0.1:10000'"), "Port = '15060'", "Port = ''"),
       {}},
      {"no database", Replace(full, "Dsn = 'data.db'", "Dsn = ''"), {"Data.Database.Dsn: empty"}},
      {"a repeated stream server", full + "\n[[VAZ]]\nServerID = 'local'\nHTTPPort = 1\n", {"VAZ[1].ServerID: repeated: 'local'"}},
  };
  for (const auto& c : cases) {
    Bootstrap out;
    out.Server.Domain = "untouched";
    auto r = DecodeWholeConfig(out, c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().front();
      EXPECT_EQ(EncodeConfig(out), c.text) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(out.Server.Domain, "untouched") << c.name;  // a refusal leaves the target alone
    for (const auto& w : c.want) {
      bool found = false;
      for (const auto& e : r.error()) found = found || e.find(w) != std::string::npos;
      EXPECT_TRUE(found) << c.name << ": no reason with '" << w << "' in " << ::testing::PrintToString(r.error());
    }
  }
}

TEST(WholeConfig, SecretsAreMaskedAndAMaskSentBackKeepsTheSecret) {
  Bootstrap live = DefaultConfig();
  live.Server.HTTP.JwtSecret = "jwt-s3cret";
  live.Server.VazSecret = "stream-key";
  live.Sip.Password = "sip-pass";
  live.NTD.VKey = "vkey-1";
  live.AI.Key = "abcd";
  Bootstrap shown = Masked(live);
  std::string text = EncodeConfig(shown);
  for (const char* secret : {"jwt-s3cret", "stream-key", "sip-pass", "vkey-1", "qelto", "abcd"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("JwtSecret = '******'"), std::string::npos);
  EXPECT_NE(text.find("KeySecret = ''"), std::string::npos);  // an empty secret stays empty

  Bootstrap next;
  ASSERT_TRUE(DecodeWholeConfig(next, Replace(text, "Password = '******'\n# 开放注册", "Password = 'new-sip'\n# 开放注册")));
  KeepMaskedSecrets(next, live);
  EXPECT_EQ(next.Server.HTTP.JwtSecret, "jwt-s3cret");
  EXPECT_EQ(next.Server.DefaultPassword, "qelto");
  EXPECT_EQ(next.Sip.Password, "new-sip");
  EXPECT_EQ(next.NTD.VKey, "vkey-1");
}

TEST(WholeConfig, DataSourcePasswordIsMaskedInsideTheSource) {
  struct Case {
    std::string dsn, shown;
  } cases[] = {
      {"data.db", "data.db"},
      {"postgres://omb:pg-s3cret@10.0.0.5:5432/ombrino?sslmode=disable",
       "postgres://omb:******@10.0.0.5:5432/ombrino?sslmode=disable"},
      {"postgresql://omb@db/ombrino?password=pg-s3cret&sslmode=disable",
       "postgresql://omb@db/ombrino?password=******&sslmode=disable"},
      {"postgres://omb@db/ombrino", "postgres://omb@db/ombrino"},
      {"host=db user=omb password=pg-s3cret dbname=ombrino", "host=db user=omb password=****** dbname=ombrino"},
      {"host=db password = 'pg s3\\'cret' dbname=ombrino", "host=db password = ****** dbname=ombrino"},
      {"host=db user=password dbname=x", "host=db user=password dbname=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskDsn(c.dsn), c.shown) << c.dsn;
    Bootstrap live = DefaultConfig();
    live.Data.Database.Dsn = c.dsn;
    std::string text = EncodeConfig(Masked(live));
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    Bootstrap next = live;
    next.Data.Database.Dsn = MaskDsn(c.dsn);
    KeepMaskedSecrets(next, live);
    EXPECT_EQ(next.Data.Database.Dsn, c.dsn) << "the mask sent back keeps the stored password";
    EXPECT_EQ(MaskedDsnLeft(next), "");
  }
  // Another host with the mask still in it: the stored password never goes there.
  Bootstrap live = DefaultConfig();
  live.Data.Database.Dsn = "postgres://omb:pg-s3cret@10.0.0.5/ombrino";
  Bootstrap next = live;
  next.Data.Database.Dsn = "postgres://omb:******@10.0.0.6/ombrino";
  KeepMaskedSecrets(next, live);
  EXPECT_EQ(next.Data.Database.Dsn, "postgres://omb:******@10.0.0.6/ombrino");
  EXPECT_NE(MaskedDsnLeft(next), "");
  next.Data.Database.Dsn = "postgres://omb:new-pw@10.0.0.6/ombrino";
  EXPECT_EQ(MaskedDsnLeft(next), "");
}

TEST(WholeConfig, TheKeepaliveLimitEveryBridgeReadsFollowsEachChange) {
  Bootstrap live = DefaultConfig();
  ASSERT_TRUE(DecodeConfig(live, "[Sip]\nMaxKeepaliveDuration = '5s'\n"));
  auto held = live.Sip.KeepaliveMs;  // what the bridges were given at start
  EXPECT_EQ(held->load(), 5000);
  struct Case {
    std::optional<Duration> set;
    std::int64_t want;
  } cases[] = {{Duration(std::chrono::seconds(300)), 300000}, {Duration(std::chrono::seconds(3)), 3000}, {std::nullopt, 60000}};
  for (const auto& c : cases) {
    Bootstrap next = live;
    next.Sip.MaxKeepaliveDuration = c.set;
    AssignChanged(live, next);
    EXPECT_EQ(held->load(), c.want);
  }
  Bootstrap fresh;  // a whole file decoded apart: the live value is still the one held
  fresh.Sip.MaxKeepaliveDuration = Duration(std::chrono::seconds(7));
  AssignChanged(live, fresh);
  EXPECT_EQ(live.Sip.KeepaliveMs, held);
  EXPECT_EQ(held->load(), 7000);
}

TEST(WholeConfig, AssignChangedKeepsWhatOtherCoresHoldByReference) {
  Bootstrap live = DefaultConfig();
  const auto* captcha = &live.Server.DisabledCaptcha;
  const auto* keepalive = &live.Sip.MaxKeepaliveDuration;
  auto entry = live.VAZ.front();
  live.ConfigDir = "/run/dir";

  Bootstrap next = DefaultConfig();
  next.VAZ.front() = std::make_shared<VAZ>(*next.VAZ.front());
  next.VAZ.front()->LanIP = "10.0.0.9";
  next.Server.DisabledCaptcha = true;
  next.Sip.MaxKeepaliveDuration = Duration(std::chrono::seconds(90));
  AssignChanged(live, next);
  EXPECT_EQ(live.VAZ.front(), entry);  // the same entry object, changed in place
  EXPECT_EQ(entry->LanIP, "10.0.0.9");
  EXPECT_EQ(&live.Server.DisabledCaptcha, captcha);
  EXPECT_EQ(*captcha, std::optional<bool>(true));
  EXPECT_EQ(keepalive->value(), Duration(std::chrono::seconds(90)));
  EXPECT_EQ(live.ConfigDir, "/run/dir");  // the run-time part is not the file's

  // Another set of stream servers replaces the list, with copies of the new entries.
  auto other = std::make_shared<VAZ>(*next.VAZ.front());
  other->ServerID = "edge-2";
  next.VAZ = {other};
  AssignChanged(live, next);
  ASSERT_EQ(live.VAZ.size(), 1u);
  EXPECT_EQ(live.VAZ.front()->ServerID, "edge-2");
  EXPECT_NE(live.VAZ.front(), other);
}

}  // namespace
}  // namespace conf
