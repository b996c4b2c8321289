#include "internal/conf/conf.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/conf/path.h"

namespace conf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "conf_test_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(ConfigFile, DefaultLayoutHasSectionsCommentsAndGoForms) {
  std::string text = EncodeConfig(DefaultConfig());
  // Sections in record order, plain keys before sub-sections, comments above their key.
  const char* in_order[] = {
      "[Server]\n# 公共路由前缀，实验功能，仅供专业用户使用\nPublicPrefix = ''\n",
      "# websocket/录像查看/语音对讲等连接地址\n# 如果为空时，默认为内网地址\nDomain = ''\n",
      "StorageConsumerName = 'c1'\n",
      "# 禁用验证码\nDisabledCaptcha = false\n",
      "HTTPS，路径 /client/v1/Ip/getInfoNew)，主机[:端口]，空串时不查询，公网 ip 为空时使用内网 ip\nPublicIPService = ''\n",
      "空串时不查询\nIPLocationService = ''\n",
      "# 对外提供的 http 服务\n[Server.HTTP]\n",
      "Port = '10000'\n",
      "AllowOrigins = []\n",
      "# 请求超时时间\nTimeout = '1m10s'\n",
      "# 响应头中增加标识[\"键:值\"]\nRespHead = []\n",
      "TrustedProxies = []\n",
      "[Server.HTTP.Pprof]\nEnabled = true\n# 访问白名单\nAccessIps = ['::1', '127.0.0.1']\n",
      "# 对外提供的 https 服务\n[Server.HTTPS]\n# https 端口\nPort = 10010\n",
      "# 数据库支持 sqlite 和 postgres 两种，使用 sqlite 时 dsn 应当填写文件存储路径\n[Data.Database]\n",
      "ConnMaxLifetime = '6h0m0s'\nSlowThreshold = '100ms'\n",
      "[Sip]\n",
      "PortStart = 30000\nPortEnd = 30500\n# 无人观看一定时间后，停流节省流量\nMaxKeepaliveDuration = '1m0s'\n",
      "# 同一 IP 的 tcp 连接上限(同一 NAT 后的设备共用一个 IP)，0 时为 512，最多 10000\nMaxConnsPerIP = 512\n",
      "[[VAZ]]\n# 流媒体服务唯一标识\nServerID = 'local'\n# 简单易懂的名称\nServerName = '内置流媒体'\n",
      "RTSPAddr = '25544'\n",
      "[Log]\n# 日志存储目录，不能使用特殊符号\nDir = './logs'\n",
      "MaxAge = '744h0m0s'\n",
      "[NTD]\nAddr = ''\nVKey = ''\n",
      "[Plugin]\n# 是否显示云组网页面\nNTDEnable = true\n",
  };
  std::size_t pos = 0;
  for (const char* piece : in_order) {
    auto at = text.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order:\n" << piece << "\n---\n" << text;
    pos = at + 1;
  }
  EXPECT_EQ(text.find("[Data]"), std::string::npos);
  EXPECT_EQ(text.find("ConfigDir"), std::string::npos);  // the run-time part is never written
}

// Devices register with a password unless the owner opens registration in the file.
TEST(ConfigFile, OpenRegistrationIsAnExplicitSettingAndOff) {
  Bootstrap bc = DefaultConfig();
  EXPECT_FALSE(bc.Sip.AllowRegisterWithoutPassword);
  std::string text = EncodeConfig(bc);
  EXPECT_NE(text.find("\n# 开放注册：密码为空时允许设备无需密码注册(默认关闭，仅在可信网络中开启)\n"
                      "AllowRegisterWithoutPassword = false\n"),
            std::string::npos)
      << text;
  Bootstrap read;
  ASSERT_TRUE(DecodeConfig(read, "[Sip]\nAllowRegisterWithoutPassword = true\n"));
  EXPECT_TRUE(read.Sip.AllowRegisterWithoutPassword);
}

TEST(ConfigFile, RoundTripKeepsEveryValue) {
  Bootstrap in = DefaultConfig();
  in.Server.HTTP.JwtSecret = "it's \"quoted\"\nand\tcontrol\x01";
  in.Server.HTTP.RespHead = {"X-A:1", "X-B"};
  in.Sip.Password = "p'w";
  auto second = std::make_shared<VAZ>(*in.VAZ[0]);
  second->ServerID = "remote";
  second->EnabledWanPull = true;
  in.VAZ.push_back(second);
  std::string text = EncodeConfig(in);
  EXPECT_NE(text.find("JwtSecret = \"it's \\\"quoted\\\"\\nand\\tcontrol\\u0001\""), std::string::npos) << text;

  Bootstrap out;
  ASSERT_TRUE(DecodeConfig(out, text));
  EXPECT_EQ(EncodeConfig(out), text);
  EXPECT_EQ(out.Server.HTTP.JwtSecret, in.Server.HTTP.JwtSecret);
  ASSERT_EQ(out.VAZ.size(), 2u);
  EXPECT_EQ(out.VAZ[1]->ServerID, "remote");
  EXPECT_TRUE(out.VAZ[1]->EnabledWanPull);
  EXPECT_EQ(out.Log.MaxAge.Count(), Duration(744h).Count());
}

TEST(ConfigFile, ReadingMatchesKeysWithoutCaseAndLeavesAbsentOnesAlone) {
  Bootstrap bc;
  bc.Log.Level = "keep";
  ASSERT_TRUE(DecodeConfig(bc, R"(
[server]
publicprefix = 'lower'
PublicPrefix = 'exact'
Unknown = 1
[server.http]
port = '8080'
timeout = '90s'
[[vaz]]
serverid = 'a'
)"));
  EXPECT_EQ(bc.Server.PublicPrefix, "exact");
  EXPECT_EQ(bc.Server.HTTP.Port, "8080");
  EXPECT_EQ(bc.Server.HTTP.Timeout.MarshalText(), "1m30s");
  ASSERT_EQ(bc.VAZ.size(), 1u);
  EXPECT_EQ(bc.VAZ[0]->ServerID, "a");
  EXPECT_EQ(bc.Log.Level, "keep");
  // Absent optional values stay absent and are left out of a rewrite.
  EXPECT_FALSE(bc.Sip.MaxKeepaliveDuration);
  EXPECT_FALSE(bc.Server.DisabledCaptcha);
  std::string text = EncodeConfig(bc);
  EXPECT_EQ(text.find("MaxKeepaliveDuration"), std::string::npos);
  EXPECT_EQ(text.find("DisabledCaptcha"), std::string::npos);
}

TEST(ConfigFile, ReadingReportsBadInput) {
  const char* bad[] = {
      "[Server\n",                                // malformed TOML
      "[Server.HTTP]\nPort = 10000\n",            // integer for a text
      "[Server.HTTP]\nTimeout = '10 parsecs'\n",  // duration text that does not parse
      "[Server.HTTPS]\nPort = 'x'\n",
      "[Sip]\nPortStart = -1\n",                  // out of range for unsigned 32 bits
      "[Data.Database]\nMaxIdleConns = 4294967296\n",
      "[Server.HTTP]\nAllowOrigins = [1]\n",
      "VAZ = 3\n",
  };
  for (const char* text : bad) {
    Bootstrap bc;
    auto r = DecodeConfig(bc, text);
    EXPECT_FALSE(r) << text;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
  Bootstrap bc;
  EXPECT_FALSE(SetupConfig(bc, "/nonexistent/config.toml"));
}

TEST(ConfigFile, RewritesKeepNumberedCopiesAndNeverLoseTheFile) {
  // The only test in this binary that calls WriteConfig, so the process counter starts at 0.
  TempDir tmp;
  std::string path = (tmp.path() / "config.toml").string();
  Bootstrap bc = DefaultConfig();
  auto write_with = [&](const std::string& marker) {
    bc.Server.PublicPrefix = marker;
    ASSERT_TRUE(WriteConfig(bc, path));
  };
  write_with("w1");  // no old file: number 1 is used up without a copy
  EXPECT_FALSE(fs::exists(path + ".1"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (int i = 2; i <= 9; ++i) {
    write_with("w" + std::to_string(i));
    EXPECT_NE(Slurp(path + "." + std::to_string(i)).find("PublicPrefix = 'w" + std::to_string(i - 1) + "'"),
              std::string::npos);
  }
  write_with("w10");  // numbering starts again at 1, replacing that copy
  EXPECT_NE(Slurp(path + ".1").find("PublicPrefix = 'w9'"), std::string::npos);
  ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Concurrent rewrites are serialised: the file always reads back whole.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      Bootstrap mine = DefaultConfig();
      mine.Server.PublicPrefix = std::string(2000, static_cast<char>('a' + t));
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(WriteConfig(mine, path));
    });
  for (int k = 0; k < 50; ++k) {
    Bootstrap seen;
    ASSERT_TRUE(SetupConfig(seen, path));  // never missing, never half written
    EXPECT_TRUE(seen.Server.PublicPrefix == "w10" || seen.Server.PublicPrefix.size() == 2000);
  }
  for (auto& w : writers) w.join();
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(ConfigFile, WriteIntoMissingFolderFails) {
  EXPECT_FALSE(WriteConfig(DefaultConfig(), "/nonexistent-folder/config.toml"));
}

TEST(ConfigPaths, CertAndKeyResolveAgainstConfigDir) {
  Bootstrap bc;
  bc.ConfigDir = "/etc/ombrino";
  struct Case {
    std::string file, want;
  } cases[] = {{"/abs/cert.pem", "/abs/cert.pem"}, {"cert.pem", "/etc/ombrino/cert.pem"}, {"", "/etc/ombrino"},
               {"sub/../k.pem", "/etc/ombrino/k.pem"}};
  for (const auto& c : cases) {
    bc.Server.HTTPS.CertFile = c.file;
    bc.Server.HTTPS.KeyFile = c.file;
    EXPECT_EQ(bc.Cert(), c.want) << c.file;
    EXPECT_EQ(bc.Key(), c.want) << c.file;
  }
  EXPECT_EQ(bc.ConfigDirPath(), "/etc/ombrino/config.toml");
  EXPECT_EQ(CleanPath("a//b/../c/"), "a/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST(VAZEntry, AddressOperations) {
  VAZ v;
  v.LanIP = "10.0.0.2";
  v.WanIP = "1.2.3.4";
  v.HTTPPort = 28080;
  v.HTTPSPort = 24433;
  v.Domain = "media.example.com";
  EXPECT_EQ(v.HTTP(), "28080");
  EXPECT_EQ(v.HTTPS(), "24433");
  EXPECT_EQ(v.GetRTPIP("LAN"), "10.0.0.2");
  EXPECT_EQ(v.GetRTPIP("lan"), "1.2.3.4");  // exact match only
  EXPECT_EQ(v.GetRTPIP("WAN"), "1.2.3.4");
  EXPECT_EQ(v.GetLocalVAZAddr(), "10.0.0.2:28080");
  EXPECT_EQ(v.GetPullAddr(true), "10.0.0.2:24433");  // WAN pull off: LAN whatever Domain holds
  EXPECT_EQ(v.GetPullIP(), "10.0.0.2");
  v.EnabledWanPull = true;
  EXPECT_EQ(v.GetPullAddr(false), "media.example.com:28080");
  v.Domain.clear();
  EXPECT_EQ(v.GetPullAddr(true), "1.2.3.4:24433");
  EXPECT_EQ(v.GetPullIP(), "1.2.3.4");
}

TEST(SipValue, JsonMembersAndScan) {
  Sip def = DefaultConfig().Sip;
  auto j = nlohmann::ordered_json::parse(def.Value());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "cascade_port", "domain", "user_agent", "id", "password",
                                            "port_start", "port_end", "max_keepalive_duration", "max_conns_per_ip"}));
  EXPECT_EQ(j["max_keepalive_duration"], "1m0s");
  EXPECT_EQ(j["port_start"], 30000);

  Sip s;
  ASSERT_TRUE(s.Scan(def.Value()));
  EXPECT_EQ(s.Value(), def.Value());

  Sip keep = def;
  ASSERT_TRUE(keep.Scan(std::nullopt));  // NULL leaves it unchanged
  EXPECT_EQ(keep.Value(), def.Value());
  ASSERT_TRUE(keep.Scan(R"({"PORT":"5060","Max_Keepalive_Duration":"90s"})"));
  EXPECT_EQ(keep.Port, "5060");
  EXPECT_EQ(keep.MaxKeepaliveDuration->MarshalText(), "1m30s");
  EXPECT_FALSE(keep.Scan("{bad"));
  EXPECT_FALSE(keep.Scan(R"({"port_start":"x"})"));
  EXPECT_EQ(keep.PortStart, 30000u);  // a failed scan changes nothing
}

}  // namespace
}  // namespace conf
