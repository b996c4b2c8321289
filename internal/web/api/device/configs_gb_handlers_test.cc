// GB28181 settings and settings-text routes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/core/persistence/store/persistencedb/db.h"
#include "internal/web/api/device/device_fixture.h"
#include "lib/pkg/orm/db.h"

namespace api {
namespace {

using testing::DeviceAPITest;
using testing::Reply;
using testing::Who;

// Puts a settings store and a private directory on top of the device fixture. The PUT route writes
// config.toml under bc_.ConfigDir, which is the directory ConfigFile() reads back.
class ConfigsGBTest : public DeviceAPITest {
 protected:
  // A skip or a fatal failure in the base SetUp only returns from that function, so it is tested
  // here before db() is used.
  void SetUp() override {
    DeviceAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto store = std::make_shared<persistencedb::DB>(db());
    ASSERT_TRUE(store->AutoMerge(true));
    uc_.Persistence = std::make_shared<persistence::Core>(store);
    // The process id keeps test processes that run side by side apart. Tests of one process share
    // the name, so TearDown has to empty it for the next one.
    dir_ = std::filesystem::temp_directory_path() / ("configs-gb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    bc_.ConfigDir = dir_.string();
    // A known starting value: later tests compare against it to see whether a refused or masked
    // edit touched the password.
    bc_.Sip.Password = "old-secret";
  }
  // The error_code overload keeps a failed removal from throwing, which would skip the base
  // TearDown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    DeviceAPITest::TearDown();
  }
  // A missing file yields an empty string, so the checks on its content fail with a message
  // instead of crashing.
  std::string ConfigFile() {
    std::ifstream f(dir_ / "config.toml");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Without a password the key is left out of the body altogether, which is a different request
  // from one that sends an empty text. The port travels as a string, the range as numbers.
  nlohmann::json Edit(std::string port, std::optional<std::string> password, int start = 0, int end = 0) {
    nlohmann::json b{{"id", "34020000002000000001"}, {"host", "192.0.2.7"}, {"port", port},
                     {"domain", "3402000000"}, {"port_start", start}, {"port_end", end}};
    if (password) b["password"] = *password;
    return b;
  }
  std::filesystem::path dir_;
};
OMB_BOTH_ENGINES(ConfigsGBTest);

TEST_P(ConfigsGBTest, SettingsEditReadBackAndReachTheFile) {
  // Sending the port already configured keeps the port-in-use refusal out of this test.
  const std::string port = bc_.Sip.Port;
  Reply put = Do("PUT", "/configs/gb", Edit(port, "new-secret", 21000, 22000).dump());
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body["password"], "******");  // the reply never carries the secret
  EXPECT_EQ(put.body["port"], port);

  Reply get = Do("GET", "/configs/gb");
  ASSERT_EQ(get.status, 200) << get.raw;
  // Only the presence of each key is checked here, so a field dropped from the reply fails even
  // where no value is pinned, as with cascade_port or user_agent.
  for (const char* k : {"host", "port", "cascade_port", "domain", "user_agent", "id", "password", "port_start",
                        "port_end", "max_keepalive_duration"})
    EXPECT_TRUE(get.body.contains(k)) << k;
  EXPECT_EQ(get.body["id"], "34020000002000000001");
  EXPECT_EQ(get.body["host"], "192.0.2.7");
  EXPECT_EQ(get.body["password"], "******");
  EXPECT_EQ(get.body["port_start"], 21000);
  EXPECT_EQ(get.body["port_end"], 22000);
  // Searching the raw text finds the secret under whatever key it might appear, not only under
  // "password".
  EXPECT_EQ(get.raw.find("new-secret"), std::string::npos);
  EXPECT_EQ(bc_.Sip.Password, "new-secret");

  // Unlike the replies, the file must hold the real password, or it would be lost on the next
  // load. That is why its mode is checked too.
  std::string file = ConfigFile();
  EXPECT_NE(file.find("192.0.2.7"), std::string::npos) << file;
  EXPECT_NE(file.find("new-secret"), std::string::npos);
  // Masked with perms::all, the mode must be exactly 0600: no group, other, set-id or sticky bit.
  EXPECT_EQ(std::filesystem::status(dir_ / "config.toml").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Without credentials the group's chain refuses before anything changes.
  EXPECT_EQ(Do("PUT", "/configs/gb", Edit(port, "x").dump(), std::nullopt).status, 401);
  EXPECT_EQ(Do("GET", "/configs/gb", "", std::nullopt).status, 401);
  // The refused PUT carried "x", so an unchanged value shows that it was stopped before the
  // settings were touched.
  EXPECT_EQ(bc_.Sip.Password, "new-secret");
}

// A form that read the masked settings, or a body without the key, must not empty the
// password; only an explicit text replaces it.
TEST_P(ConfigsGBTest, AnAbsentOrMaskedPasswordKeepsTheConfiguredOne) {
  // sent is nullopt for a body without the key. That row keeps the old password, while the row
  // with "" really empties it.
  struct Case {
    std::optional<std::string> sent;
    std::string want;
  } cases[] = {
      {std::nullopt, "old-secret"},
      {"******", "old-secret"},
      {"another", "another"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    // Reset for each row, because the row that sends "another" would otherwise leave its value for
    // the next one.
    bc_.Sip.Password = "old-secret";
    Reply r = Do("PUT", "/configs/gb", Edit(bc_.Sip.Port, tc.sent).dump());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(bc_.Sip.Password, tc.want) << tc.sent.value_or("(absent)");
  }
  // A null password is treated as absent.
  bc_.Sip.Password = "old-secret";
  // Here the key is present and holds null, which Edit() alone can't produce.
  auto body = Edit(bc_.Sip.Port, std::nullopt);
  body["password"] = nullptr;
  EXPECT_EQ(Do("PUT", "/configs/gb", body.dump()).status, 200);
  EXPECT_EQ(bc_.Sip.Password, "old-secret");
}

// Two kinds of refusal are told apart. Text that is no number, an empty text and 0 are echoed back
// as unreasonable, while -5, 70000 and a port that is really held are reported as in use.
TEST_P(ConfigsGBTest, PortsThatCanNotServeAreRefusedBeforeAnythingChanges) {
  // A port someone else holds on all addresses.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // sin_port is still zero from the initialiser, so the kernel picks a free port; getsockname
  // below tells which one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = std::to_string(ntohs(a.sin_port));

  const std::string before = bc_.Sip.Port;
  struct Case {
    std::string port, msg;
  } cases[] = {
      {"15060a", "端口设置不合理 15060a"}, {"", "端口设置不合理 "},      {"0", "端口设置不合理 0"},
      {"-5", "SIP 服务端口已经被占用"},    {"70000", "SIP 服务端口已经被占用"}, {taken, "SIP 服务端口已经被占用"},
  };
  // Each refused body also carries the password "changed", so the checks after the loop would
  // notice a partly applied edit.
  for (const auto& tc : cases) {
    Reply r = Do("PUT", "/configs/gb", Edit(tc.port, "changed").dump());
    EXPECT_EQ(r.status, 400) << tc.port;
    EXPECT_EQ(r.body["reason"], "ErrBadRequest") << r.raw;
    EXPECT_EQ(r.body["msg"], tc.msg) << tc.port;
  }
  ::close(fd);
  EXPECT_EQ(bc_.Sip.Port, before);
  EXPECT_EQ(bc_.Sip.Password, "old-secret");
  // The fixture never creates this file, so its existence would mean that a refused edit had been
  // saved.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.toml"));
  // A body that does not decode is the binder's refusal.
  Reply bad = Do("PUT", "/configs/gb", R"({"port":15060})");
  // The port is a string on the wire, so the bare number 15060 already fails to decode.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["msg"], "请求参数有误") << bad.raw;
}

// The rows run in order on one configuration: the second keeps 21000 and 23000 only because the
// first left them there.
TEST_P(ConfigsGBTest, RTPRangeKeepsOutOfRangeValuesAndResetsAnInvertedOne) {
  struct Case {
    int start, end;
    std::uint32_t wantStart, wantEnd;
  } cases[] = {
      {21000, 23000, 21000, 23000},
      {65535, 0, 21000, 23000},  // 65535 and 0 keep what is configured
      {25000, 65535, 25000, 23000},  // start not below the end: the default range
      {30000, 20000, 20000, 30000},
  };
  bc_.Sip.PortStart = 21000;
  bc_.Sip.PortEnd = 23000;
  for (const auto& tc : cases) {
    Reply r = Do("PUT", "/configs/gb", Edit(bc_.Sip.Port, std::nullopt, tc.start, tc.end).dump());
    ASSERT_EQ(r.status, 200) << r.raw;
    // The row's want values name the pair before the reset: 25000 is taken, 65535 keeps the end at
    // 23000, and since 25000 is not below 23000 the range becomes 20000-30000. The old range is
    // then put back for the last row.
    if (tc.start == 25000) {
      EXPECT_EQ(bc_.Sip.PortStart, 20000u);
      EXPECT_EQ(bc_.Sip.PortEnd, 30000u);
      bc_.Sip.PortStart = 21000;
      bc_.Sip.PortEnd = 23000;
      continue;
    }
    EXPECT_EQ(bc_.Sip.PortStart, tc.wantStart) << tc.start << "-" << tc.end;
    EXPECT_EQ(bc_.Sip.PortEnd, tc.wantEnd) << tc.start << "-" << tc.end;
  }
  // The last row left 20000-30000 in place, and the read must show the same pair.
  Reply get = Do("GET", "/configs/gb");
  EXPECT_EQ(get.body["port_start"], 20000);
  EXPECT_EQ(get.body["port_end"], 30000);
}

TEST_P(ConfigsGBTest, AFileThatCanNotBeWrittenIsReportedAsAFailure) {
  // The parent "missing" does not exist, so no file can be created below it.
  bc_.ConfigDir = (dir_ / "missing" / "deeper").string();
  Reply r = Do("PUT", "/configs/gb", Edit(bc_.Sip.Port, std::nullopt).dump());
  EXPECT_EQ(r.status, 400) << r.raw;
  // The status is 400 here as for a bad request; only the reason tells a failed save from bad
  // input.
  EXPECT_EQ(r.body["reason"], "ErrServer");
}

TEST_P(ConfigsGBTest, AlarmChoiceAndSettingsTexts) {
  Reply put = Do("PUT", "/configs/gb/alarm", R"({"storage_id":"3","strategy_id":"7"})");
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body, nlohmann::json({{"storage_id", "3"}, {"strategy_id", "7"}}));
  Reply get = Do("GET", "/configs/gb/alarm");
  // "web" is empty because no text has been stored under that id yet.
  EXPECT_EQ(get.body, nlohmann::json({{"alarm", {{"storage_id", "3"}, {"strategy_id", "7"}}}, {"web", ""}}));
  // The public read serves only the text of a row, never the alarm choice.
  Reply pub = Do("GET", "/configs/info/gb_alarm", "", std::nullopt);
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, nlohmann::json({{"id", "gb_alarm"}, {"config", ""}}));

  // Storing a text under gb_alarm replaces the alarm choice, so both ids read back empty
  // afterwards.
  EXPECT_EQ(Do("PUT", "/configs/info", R"({"id":"gb_alarm","config":"x"})").status, 200);
  get = Do("GET", "/configs/gb/alarm");
  EXPECT_EQ(get.body["alarm"], nlohmann::json({{"storage_id", ""}, {"strategy_id", ""}}));

  Reply info = Do("PUT", "/configs/info", R"({"id":"web","config":"{\"title\":\"T\"}"})");
  // The config is kept as text: the JSON inside it comes back as the same string, not as an
  // object.
  EXPECT_EQ(info.body, nlohmann::json({{"id", "web"}, {"config", R"({"title":"T"})"}}));
  EXPECT_EQ(Do("GET", "/configs/info/web", "", std::nullopt).body,
            nlohmann::json({{"id", "web"}, {"config", R"({"title":"T"})"}}));
  Reply missing = Do("GET", "/configs/info/nothing-here", "", std::nullopt);
  // An unknown id answers 200 with an empty text, so a reader can't tell it from a row whose text
  // is empty.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, nlohmann::json({{"id", "nothing-here"}, {"config", ""}}));

  // An empty body and a cut-off one are both refused with 400, but with different details.
  for (std::string body : {"", "{"}) {
    Reply r = Do("PUT", "/configs/gb/alarm", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["details"][0], body.empty() ? "正文不能为空" : "格式错误") << r.raw;
  }
  EXPECT_EQ(Do("PUT", "/configs/info", "{}", std::nullopt).status, 401);
}

// Devices DA and DC are online, which makes 2 of 3. All four channel rows count towards the total,
// yet only channel 1 of DA is online on an online device, so online_channels is 1.
TEST_P(ConfigsGBTest, IndexCountsWhatTheDatabaseHolds) {
  auto a = PutDevice("DA", "GB28181", true);
  auto b = PutDevice("DB", "GB28181", false);
  PutDevice("DC", "ONVIF", true);
  PutChannel(a, "1", true);
  PutChannel(a, "2", false);
  PutChannel(b, "1", true);  // online, but its device is not
  media::Device ghost;
  ghost.ID = "gone";
  PutChannel(ghost, "1", true);  // no device row at all
  gb_->streams = {gosip::Stream{}, gosip::Stream{}, gosip::Stream{}};
  gb_->streams[2].T = 1;

  Reply r = Do("GET", "/configs/gb/index");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, nlohmann::json({{"online_devices", 2},
                                    {"total_devices", 3},
                                    {"living_count", 2},
                                    {"recording_devices", 1},
                                    {"online_channels", 1},
                                    {"total_channels", 4},
                                    {"h265_count", 0},
                                    {"play_count", 0}}));
  // Nothing changes between the two reads, so sending the tag back must give 304.
  std::string tag(r.header.Get("ETag"));
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(Do("GET", "/configs/gb/index", "", Who{}, {{"If-None-Match", tag}}).status, 304);
}

// The home page of a large site: 10,000 devices, 50,000 channels, counted without paging.
TEST_P(ConfigsGBTest, IndexCountsTenThousandDevicesAndFiftyThousandChannels) {
  // One device and one channel made by the fixture serve as templates, so the copies have valid
  // values in each column.
  PutChannel(PutDevice("tpl", "GB28181"), "tpl");
  // n copies of the table's template row, with the id, status and device id given.
  auto copyRows = [&](const char* table, const std::string& tpl, const std::string& idExpr, const std::string& extra,
                      int n, const std::string& statusExpr) {
    // The probe is read for its column names only, so the copy follows the table's columns without
    // a list kept here.
    orm::Stmt probe;
    ASSERT_TRUE(orm::sql::AppendFragment(probe, std::string("SELECT * FROM ") + table + " LIMIT 1", {}));
    auto head = db().Exec(probe);
    ASSERT_TRUE(head) << head.error().message();
    std::string names, values;
    // id and status take the given expressions, and device_id does so only when extra is set.
    // Other columns are copied, qualified by table name because n is joined in.
    for (const auto& col : head->columns) {
      if (!names.empty()) names += ", ", values += ", ";
      names += col;
      if (col == "id") values += idExpr;
      else if (col == "status") values += statusExpr;
      else if (!extra.empty() && col == "device_id") values += extra;
      else values += std::string(table) + "." + col;
    }
    // The recursive query counts from 1 to n and is joined with the single template row, so one
    // statement inserts n rows.
    std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      std::to_string(n) + ") INSERT INTO " + table + " (" + names + ") SELECT " + values + " FROM " +
                      table + ", n WHERE " + table + ".id = '" + tpl + "'";
    orm::Stmt st;
    ASSERT_TRUE(orm::sql::AppendFragment(st, sql, {}));
    auto r = db().Exec(st);
    ASSERT_TRUE(r) << r.error().message() << "\n" << sql;
  };
  // Device i is online when i is even; channel i belongs to device (i % 10000) + 1 and is
  // online unless i is a multiple of 5.
  copyRows("devices", "tpl", "'d' || n.i", "", 10000, "(n.i % 2 = 0)");
  // Channel 1 goes to d2, channel 9999 to d10000 and channel 10000 to d1, so each device gets five
  // channels.
  copyRows("channels", "tpl_tpl", "'c' || n.i", "'d' || ((n.i % 10000) + 1)", 50000, "(n.i % 5 <> 0)");
  // The templates must go, or the totals would be one too high.
  ASSERT_TRUE(orm::Raw(db(), "DELETE FROM channels WHERE id = 'tpl_tpl'"));
  ASSERT_TRUE(orm::Raw(db(), "DELETE FROM devices WHERE id = 'tpl'"));
  // A channel counts when it and its device are both online. The device number is even just when i
  // is odd: 25000 odd numbers less 5000 odd multiples of 5 leaves 20000.
  std::int64_t onlineChannels = 0;
  for (int i = 1; i <= 50000; ++i)
    if (i % 5 != 0 && ((i % 10000) + 1) % 2 == 0) ++onlineChannels;

  Reply r = Do("GET", "/configs/gb/index");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["total_devices"], 10000);
  EXPECT_EQ(r.body["online_devices"], 5000);
  EXPECT_EQ(r.body["total_channels"], 50000);
  EXPECT_EQ(r.body["online_channels"], onlineChannels);
}

TEST_P(ConfigsGBTest, MediaTransportOfAGBDeviceAndItsChannels) {
  auto gb = PutDevice("G1", "GB28181");
  PutChannel(gb, "c1", true, "UDP");
  PutDevice("O1", "ONVIF");
  Reply ok = Do("PUT", "/devices/G1/transport/tcpa");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, nlohmann::json({{"device_id", "G1"}, {"transport", "tcpa"}}));
  EXPECT_EQ(Stored("G1")->MediaTransport, "TCPA");
  // The channel started with UDP, so this shows that the change reaches the device's channels too.
  EXPECT_EQ(StoredChannel("G1_c1")->Transport, "TCPA");

  struct Case {
    std::string target, reason, msg, detail;
  } cases[] = {
      {"/devices/G1/transport/tls", "ErrBadRequest", "请求参数有误", "请检查 command 是否合法"},
      {"/devices/O1/transport/udp", "ErrNotSupport", "该设备不支持的操作", ""},
      {"/devices/none/transport/udp", "ErrNotFound", "设备不存在", ""},
      {"/devices/a%27b/transport/udp", "ErrBadRequest", "ID格式有误", ""},
  };
  // An unknown device and an unsupported one answer 400 as well, so the reason is what separates
  // the rows. An empty detail means that details are not checked.
  for (const auto& tc : cases) {
    Reply r = Do("PUT", tc.target);
    EXPECT_EQ(r.status, 400) << tc.target;
    EXPECT_EQ(r.body["reason"], tc.reason) << tc.target << " " << r.raw;
    EXPECT_EQ(r.body["msg"], tc.msg) << tc.target;
    if (!tc.detail.empty()) EXPECT_EQ(r.body["details"][0], tc.detail) << r.raw;
  }
  EXPECT_EQ(Stored("G1")->MediaTransport, "TCPA");
}

}  // namespace
}  // namespace api
