#include "internal/core/media/store/devicedb/db.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/core/media/store/devicedb/db_fixture.h"

namespace devicedb {
namespace {

using media::Channel;
using media::Device;

class DeviceStoreTest : public StoreTest {};
OMB_BOTH_ENGINES(DeviceStoreTest);

OMB_BOTH_ENGINES(TracedStoreTest);

TEST_P(TracedStoreTest, DeviceSecretsStayOutOfTheTrace) {
  Device d;
  d.ID = "P1";
  d.Password = "pw-in-column";
  d.URL = "rtsp://admin:pw-in-url@10.0.0.2/live";
  ASSERT_TRUE(store().CreateDevice(d));
  Device x;
  ASSERT_TRUE(store().SaveDevice(x, "P1", [](Device& r) { r.URL = "rtsp://admin:pw-edited@10.0.0.2/live"; }));
  Channel c{.ID = "P1_01", .DeviceID = "P1", .BID = "P1_01"};
  c.Password = "pw-of-channel";
  ASSERT_TRUE(store().SaveChannel(c));
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines)
    for (const char* secret : {"pw-in-column", "pw-in-url", "pw-edited", "pw-of-channel"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_P(DeviceStoreTest, SchemaTypes) {
  if (!postgres()) GTEST_SKIP() << "the declared types are PostgreSQL's";
  struct Case {
    const char* table;
    const char* column;
    const char* udt;
  } cases[] = {
      {"devices", "ability", "jsonb"},     {"devices", "gb", "jsonb"},        {"channels", "groups", "_text"},
      {"channels", "created_at", "timestamptz"}, {"device_logs", "ext", "jsonb"}, {"devices", "network", "text"},
  };
  for (const auto& c : cases) {
    auto r = orm::Raw(db(),
                      "SELECT udt_name FROM information_schema.columns WHERE table_schema = current_schema() AND "
                      "table_name = ? AND column_name = ?",
                      std::string(c.table), std::string(c.column));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rows.size(), 1u) << c.table << "." << c.column;
    EXPECT_EQ(*r->rows[0][0].get<std::string>(), c.udt) << c.table << "." << c.column;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.key_column_usage WHERE table_schema = current_schema() "
                  "AND table_name = 'group_shares'"),
            2);
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.key_column_usage WHERE table_schema = current_schema() "
                  "AND table_name = 'user_channels'"),
            2);
}

TEST_P(DeviceStoreTest, JsonColumnsReadBackAsStored) {
  AddDevice("D1", "cam", "GB28181");
  struct Case {
    const char* column;
    const char* stored;
    bool ok;
  } cases[] = {
      {"gb", R"({"storage_id":"12","strategy_id":"7","sip_transport":"TCP"})", true},
      {"ability", R"({"ptz":true})", true},
      {"ext", R"({"wan_ip":"203.0.113.9","lan_ip":"","mac":"AA"})", true},
      {"gb", R"({"storage_id":12})", false},  // only the quoted form is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.stored);
    Exec(std::string("UPDATE devices SET ") + c.column + " = '" + c.stored + "'" + (postgres() ? "::jsonb" : "") +
         " WHERE id = 'D1'");
    Device d;
    auto st = store().GetDevice(d, "D1");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message());
  }
  Exec(std::string("UPDATE devices SET gb = '{\"storage_id\":\"12\",\"strategy_id\":\"7\"}'") +
       (postgres() ? "::jsonb" : "") + ", ability = '{\"talk\":true}'" + (postgres() ? "::jsonb" : "") +
       " WHERE id = 'D1'");
  Device d;
  ASSERT_TRUE(store().GetDevice(d, "D1"));
  EXPECT_EQ(d.GB.StorageID, 12);
  EXPECT_EQ(d.GB.StrategyID, 7);
  EXPECT_TRUE(d.Ability.Talk);
  EXPECT_FALSE(d.Ability.PTZ);
}

TEST_P(DeviceStoreTest, CreatedDeviceKeepsEveryColumn) {
  Device d;
  d.ID = "P1";
  d.Protocol = "PULL";
  d.Password = "s3cret";
  d.URL = "rtsp://admin:s3cret@10.0.0.2/live";
  d.GB.StorageID = 99;
  d.Ability.PTZ = true;
  d.Ext = {.LanIP = "10.0.0.2", .WanIP = "", .Manufacturer = "Acme", .RemoteIP = ""};
  ASSERT_TRUE(store().CreateDevice(d));
  EXPECT_FALSE(d.CreatedAt.IsZero());

  Device back;
  ASSERT_TRUE(store().GetDevice(back, "P1"));
  EXPECT_EQ(back.Password, "s3cret");  // stored in the clear: it is needed to reach the device
  EXPECT_EQ(back.URL, d.URL);
  EXPECT_EQ(back.GB.StorageID, 99);
  EXPECT_TRUE(back.Ability.PTZ);
  EXPECT_EQ(back.Ext.Manufacturer, "Acme");
  EXPECT_EQ(back.Network, "WAN");  // the column default
  EXPECT_EQ(back.NetworkIP("lan", "wan"), "wan");
}

TEST_P(DeviceStoreTest, ChannelGroupsRoundTrip) {
  const std::vector<media::TextArray> cases = {
      {},
      {"340200"},
      {"a", "b,c", "d\"e", "f\\g", "h i", "", "NULL", "{x}"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Channel c{.ID = "D_" + std::to_string(i), .DeviceID = "D", .Name = "n", .BID = "b"};
    c.Groups = cases[i];
    ASSERT_TRUE(store().SaveChannel(c));
    Channel back;
    ASSERT_TRUE(store().GetChannel(back, c.ID));
    EXPECT_EQ(back.Groups, cases[i]);
  }
  if (postgres()) {
    EXPECT_EQ(Count("SELECT array_length(groups, 1) FROM channels WHERE id = 'D_2'"), 8);
  }
}

TEST_P(DeviceStoreTest, FindDevicesFilters) {
  AddDevice("P1", "cam east", "PULL", true);
  AddDevice("P2", "door", "PULL", false);
  AddDevice("G1", "cam west", "GB28181", true);
  AddDevice("O1", "lobby", "ONVIF", false);
  AddDevice("X_1", "100%", "PUSH", false);
  Exec("UPDATE devices SET is_platform = " + std::string(postgres() ? "true" : "1") + " WHERE id = 'G1'");
  struct Case {
    const char* what;
    media::FindDevicesInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"id or name", {.ID = "P", .Name = "cam"}, {"G1", "P1", "P2"}},
      {"id or name, pulled", {.ID = "P", .Name = "cam", .Protocol = "pull"}, {"P1", "P2"}},
      {"id ignores status", {.ID = "P", .Status = "true"}, {"P1", "P2"}},
      {"status", {.Status = "true"}, {"G1", "P1"}},
      {"other status words are false", {.Status = "yes"}, {"O1", "P2", "X_1"}},
      {"platform", {.ISPlatform = "1"}, {"G1"}},
      {"name alone", {.Name = "cam"}, {"G1", "P1"}},
      {"underscore is no wildcard", {.ID = "_"}, {"X_1"}},
      {"percent is no wildcard", {.Name = "%"}, {"X_1"}},
      {"protocol upper-cased", {.Protocol = "onvif"}, {"O1"}},
      {"nothing matches", {.ID = "Z"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Device> out;
    auto total = store().FindDevices(out, c.in);
    ASSERT_TRUE(total) << total.error().message();
    EXPECT_EQ(*total, static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(IDs(out), c.want);
  }
}

TEST_P(DeviceStoreTest, FindDevicesNewestFirst) {
  AddDevice("A", "a", "PULL");
  AddDevice("B", "b", "PULL");
  AddDevice("C", "c", "PULL");
  Exec("UPDATE devices SET created_at = '2024-01-01 00:00:00' WHERE id = 'B'");
  Exec("UPDATE devices SET created_at = '2023-01-01 00:00:00' WHERE id = 'C'");
  Exec("UPDATE devices SET created_at = '2025-01-01 00:00:00' WHERE id = 'A'");
  std::vector<Device> out;
  ASSERT_TRUE(store().FindDevices(out, {}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "A");
  EXPECT_EQ(out[1].ID, "B");
  EXPECT_EQ(out[2].ID, "C");
}

TEST_P(DeviceStoreTest, FindDevicesPaging) {
  if (postgres())
    Exec("INSERT INTO devices (id, created_at, updated_at) SELECT 'D' || lpad(i::text, 5, '0'), "
         "timestamp '2020-01-01' + i * interval '1 second', now() FROM generate_series(1, 10005) AS i");
  else
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
         "INSERT INTO devices (id, created_at, updated_at) SELECT 'D' || substr('0000' || i, -5), "
         "datetime('2020-01-01', '+' || i || ' seconds'), CURRENT_TIMESTAMP FROM n");
  auto page = [&](int p, int size) {
    media::FindDevicesInput in;
    in.PagerFilter.Page = p;
    in.PagerFilter.Size = size;
    std::vector<Device> out;
    auto total = store().FindDevices(out, in);
    EXPECT_TRUE(total);
    EXPECT_EQ(total.value_or(0), 10005);
    return out;
  };
  EXPECT_EQ(page(1, 1).size(), 10u);       // below 2: 10
  EXPECT_EQ(page(1, 20000).size(), 10000u);  // above 10000: 10000
  EXPECT_EQ(IDs(page(0, 5)), IDs(page(1, 5)));
  auto first = page(1, 5), second = page(2, 5);
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(first.front().ID, "D10005");
  EXPECT_EQ(second.front().ID, "D10000");
  // The offset follows the size in force, so pages of a corrected size neither overlap nor skip.
  auto small1 = page(1, 1), small2 = page(2, 1);
  ASSERT_EQ(small2.size(), 10u);
  EXPECT_EQ(small2.front().ID, "D09995");
}

TEST_P(DeviceStoreTest, LevelThreeSeesGrantedDevicesOnce) {
  AddDevice("P1", "cam", "PULL");
  AddDevice("G1", "gate", "GB28181");
  std::vector<media::UserChannel> grants = {{"u", "P1_01", "P1"}, {"u", "P1_02", "P1"}, {"v", "G1_01", "G1"}};
  ASSERT_TRUE(store().CreatUserChannel(grants));
  struct Case {
    const char* what;
    media::FindDevicesInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"two grants, one device", {.Username = "u", .Level = 3}, {"P1"}},
      {"id search keeps the grant", {.ID = "G", .Username = "u", .Level = 3}, {}},
      {"level 2 sees all", {.Username = "u", .Level = 2}, {"G1", "P1"}},
      {"no grant", {.Username = "w", .Level = 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Device> out;
    auto total = store().FindDevices(out, c.in);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(IDs(out), c.want);
  }
}

TEST_P(DeviceStoreTest, FindChannelsFilters) {
  AddChannel("D_1", "D", "34020000001320000001", "front", true);
  AddChannel("D_2", "D", "34020000001320000002", "back", false, "D_1");
  Channel e{.ID = "E_1", .DeviceID = "E", .Name = "front gate", .BID = "abc", .Status = true};
  e.Protocol = "ONVIF";
  ASSERT_TRUE(store().SaveChannel(e));
  std::vector<media::UserChannel> grants = {{"u", "E_1", "E"}};
  ASSERT_TRUE(store().CreatUserChannel(grants));
  struct Case {
    const char* what;
    media::FindChannelsInput in;
    std::vector<std::string> want;
  } cases[] = {
      {"device", {.DeviceID = "D"}, {"D_1", "D_2"}},
      {"bid and status", {.Status = "true", .BID = "0000"}, {"D_1"}},
      {"pid root", {.PID = "root"}, {"D_1", "E_1"}},
      {"pid ROOT", {.PID = "ROOT"}, {"D_1", "E_1"}},
      {"pid text", {.PID = "D_1"}, {"D_2"}},
      {"name", {.Name = "front"}, {"D_1", "E_1"}},
      {"bid or name", {.Name = "back", .BID = "abc"}, {"D_2", "E_1"}},
      {"protocol upper-cased", {.Protocol = "onvif"}, {"E_1"}},
      {"status word", {.Status = "yes"}, {"D_2"}},
      {"granted only", {.UserName = "u", .Level = 3}, {"E_1"}},
      {"bid wildcard escaped", {.BID = "_"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Channel> out;
    auto total = store().FindChannels(out, c.in);
    ASSERT_TRUE(total) << total.error().message();
    EXPECT_EQ(*total, static_cast<std::int64_t>(c.want.size()));
    EXPECT_EQ(IDs(out), c.want);
  }
}

// The name search answers as a scan would, with or without the trigram index; a page of it
// keeps the id order, and the total counts every match.
TEST_P(DeviceStoreTest, FindChannelsNameSearch) {
  // Enough rows that PostgreSQL's planner takes the index for a rare text.
  for (int i = 0; i < 600; ++i) {
    std::string n = std::to_string(i);
    AddChannel("F_" + std::string(3 - n.size(), '0') + n, "F", n, "filler");
  }
  AddChannel("N_1", "N", "1", "东门 camera-7", true);
  AddChannel("N_2", "N", "2", "东门 camera-77", false);
  AddChannel("N_3", "N", "3", "西门 camera-770", true);
  AddChannel("N_4", "N", "4", "100%_off\\x", true);
  AddChannel("N_5", "M", "5", "ab", true);
  if (postgres()) Exec("ANALYZE channels");
  auto paged = [](int page, int size) {
    web::PagerFilter p;
    p.Page = page;
    p.Size = size;
    return p;
  };
  struct Case {
    const char* what;
    media::FindChannelsInput in;
    std::int64_t total;
    std::vector<std::string> want;
  } cases[] = {
      {"rare text", {.Name = "camera-77"}, 2, {"N_2", "N_3"}},
      {"text of many", {.Name = "camera"}, 3, {"N_1", "N_2", "N_3"}},
      {"two characters", {.Name = "门 "}, 3, {"N_1", "N_2", "N_3"}},
      {"one Chinese character", {.Name = "西"}, 1, {"N_3"}},
      {"short text", {.Name = "ab"}, 1, {"N_5"}},
      {"percent is literal", {.Name = "0%_"}, 1, {"N_4"}},
      {"underscore is literal", {.Name = "_o"}, 1, {"N_4"}},
      {"backslash is literal", {.Name = "\\x"}, 1, {"N_4"}},
      {"no match", {.Name = "camera-8"}, 0, {}},
      {"with status", {.Status = "false", .Name = "camera-7"}, 1, {"N_2"}},
      {"with device", {.DeviceID = "M", .Name = "a"}, 1, {"N_5"}},
      {"second page", {.PagerFilter = paged(2, 2), .Name = "camera"}, 3, {"N_3"}},
      {"filler page", {.PagerFilter = paged(300, 2), .Name = "fill"}, 600, {"F_598", "F_599"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Channel> out;
    auto total = store().FindChannels(out, c.in);
    ASSERT_TRUE(total) << total.error().message();
    EXPECT_EQ(*total, c.total);
    EXPECT_EQ(IDs(out), c.want);
  }
  if (postgres()) {
    // A store of the previous version has no index: the next start adds it.
    Exec("DROP INDEX idx_channels_name_trgm");
    ASSERT_NO_THROW(store().AutoMigrate(true));
    EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = "
                    "'idx_channels_name_trgm'"), 1);
    // The index serves the search's condition (a table this small would be scanned).
    std::string text;
    auto st = db().Transaction({}, [&](orm::Executor& tx) -> orm::Status {
      if (auto r = tx.Exec(orm::Stmt{"SET LOCAL enable_seqscan = off", {}}); !r) return std::unexpected(r.error());
      auto plan = tx.Exec(orm::Stmt{"EXPLAIN SELECT count(*) FROM channels WHERE channels.name LIKE '%camera-77%'", {}});
      if (!plan) return std::unexpected(plan.error());
      for (const auto& row : plan->rows) {
        std::string line;
        if (auto sc = orm::detail::ScanText(row[0], line); !sc) return sc;
        text += line + "\n";
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_NE(text.find("idx_channels_name_trgm"), std::string::npos) << text;
  }
}

TEST_P(DeviceStoreTest, DeleteChannelKeepList) {
  struct Case {
    const char* what;
    std::string device;
    std::vector<std::string> keep;
    std::vector<std::string> left;
  } cases[] = {
      {"no keep list", "D", {}, {"E_1"}},
      {"no device", "", {}, {"D_1", "D_2", "E_1"}},
      {"keep one", "D", {"D_2"}, {"D_2", "E_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM channels");
    AddChannel("D_1", "D", "1", "a");
    AddChannel("D_2", "D", "2", "b");
    AddChannel("E_1", "E", "1", "c");
    ASSERT_TRUE(store().DeleteChannel(c.device, c.keep));
    std::vector<Channel> out;
    ASSERT_TRUE(store().FindChannels(out, {}));
    EXPECT_EQ(IDs(out), c.left);
  }
}

TEST_P(DeviceStoreTest, SaveDeviceInsertsOrChanges) {
  Device d;
  ASSERT_TRUE(store().SaveDevice(d, "N1", [](Device& x) {
    x.ID = "N1";
    x.Name = "new";
  }));
  Device back;
  ASSERT_TRUE(store().GetDevice(back, "N1"));
  EXPECT_EQ(back.Name, "new");
  EXPECT_FALSE(back.CreatedAt.IsZero());

  Exec("UPDATE devices SET remark = 'kept' WHERE id = 'N1'");
  Device again;
  ASSERT_TRUE(store().SaveDevice(again, "N1", [](Device& x) { x.Name = "renamed"; }));
  ASSERT_TRUE(store().GetDevice(back, "N1"));
  EXPECT_EQ(back.Name, "renamed");
  EXPECT_EQ(back.Remark, "kept");
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 1);
}

TEST_P(DeviceStoreTest, SaveDeviceInsertsUnderTheAskedID) {
  Device d;
  ASSERT_TRUE(store().SaveDevice(d, "N2", [](Device& x) { x.Name = "named only"; }));
  Device back;
  ASSERT_TRUE(store().GetDevice(back, "N2"));
  EXPECT_EQ(back.Name, "named only");
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = ''"), 0);
}

TEST_P(DeviceStoreTest, UpdateDeviceMissingIsNotFound) {
  bool called = false;
  Device d;
  auto st = store().UpdateDevice(d, "none", [&](Device&) { called = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), orm::ErrRecordNotFound);
  EXPECT_FALSE(called);
}

TEST_P(DeviceStoreTest, DeleteDeviceUndoneWhenTheOperationFails) {
  AddDevice("D", "cam", "GB28181");
  AddChannel("D_1", "D", "1", "a");
  AddChannel("E_1", "E", "1", "b");
  auto st = store().DeleteDevice("D", [] { return orm::Status(orm::Fail(orm::Errc::kDatabase, "bridge refused")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bridge refused");
  EXPECT_EQ(Count("SELECT count(*) FROM devices WHERE id = 'D'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM channels WHERE device_id = 'D'"), 1);

  ASSERT_TRUE(store().DeleteDevice("D", [] { return orm::Status{}; }));
  EXPECT_EQ(Count("SELECT count(*) FROM devices"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM channels"), 1);  // another device's channel stays
}

TEST_P(DeviceStoreTest, SaveChannelsIsOneTransaction) {
  AddChannel("D_1", "D", "1", "old");
  FailOn("channels", "name", "boom");
  std::vector<Channel> catalog = {
      {.ID = "D_1", .DeviceID = "D", .Name = "changed", .BID = "1"},
      {.ID = "D_2", .DeviceID = "D", .Name = "two", .BID = "2"},
      {.ID = "D_3", .DeviceID = "D", .Name = "boom", .BID = "3"},
  };
  auto st = store().SaveChannels(catalog);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("injected"), std::string::npos) << st.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM channels"), 1);
  Channel back;
  ASSERT_TRUE(store().GetChannel(back, "D_1"));
  EXPECT_EQ(back.Name, "old");
}

TEST_P(DeviceStoreTest, SaveChannelsWholeCatalog) {
  std::vector<Channel> catalog;
  for (int i = 0; i < 5000; ++i) {
    Channel c{.ID = "D_" + std::to_string(i), .DeviceID = "D", .Name = "c", .BID = std::to_string(i)};
    c.Groups = {"D", "D_dir"};
    catalog.push_back(c);
  }
  ASSERT_TRUE(store().SaveChannels(catalog));
  EXPECT_EQ(Count("SELECT count(*) FROM channels"), 5000);
  for (auto& c : catalog) c.Name = "again";
  ASSERT_TRUE(store().SaveChannels(catalog));
  EXPECT_EQ(Count("SELECT count(*) FROM channels WHERE name = 'again'"), 5000);
}

TEST_P(DeviceStoreTest, SaveChannelsRepeatedIDLastWins) {
  std::vector<Channel> catalog = {
      {.ID = "D_1", .DeviceID = "D", .Name = "first", .BID = "1"},
      {.ID = "D_2", .DeviceID = "D", .Name = "two", .BID = "2"},
      {.ID = "D_1", .DeviceID = "D", .Name = "second", .BID = "1"},
  };
  ASSERT_TRUE(store().SaveChannels(catalog));
  EXPECT_EQ(Count("SELECT count(*) FROM channels"), 2);
  Channel back;
  ASSERT_TRUE(store().GetChannel(back, "D_1"));
  EXPECT_EQ(back.Name, "second");
}

TEST_P(DeviceStoreTest, SaveChannelWritesEveryColumn) {
  Channel c{.ID = "D_1", .DeviceID = "D", .Name = "n", .BID = "1"};
  c.CreatedAt = orm::Time::Date(2020, 1, 2, 3, 4, 5, 0, orm::Zone::UTC());
  c.Username = "admin";
  c.Password = "pw";
  ASSERT_TRUE(store().SaveChannel(c));
  Channel back;
  ASSERT_TRUE(store().GetChannel(back, "D_1"));
  EXPECT_EQ(back.CreatedAt, c.CreatedAt);  // an insert keeps the record's own creation time
  EXPECT_EQ(back.Username, "admin");
  EXPECT_EQ(back.Password, "pw");
  EXPECT_TRUE(back.Enabled);
  EXPECT_EQ(back.Transport, "TCP");  // the column default for an empty transport

  Channel fresh{.ID = "D_1", .DeviceID = "D", .Name = "renamed", .BID = "1"};
  ASSERT_TRUE(store().SaveChannel(fresh));
  ASSERT_TRUE(store().GetChannel(back, "D_1"));
  EXPECT_EQ(back.Name, "renamed");
  EXPECT_EQ(back.Username, "");
  EXPECT_EQ(back.CreatedAt, c.CreatedAt);  // a record without one keeps the stored creation time
}

TEST_P(DeviceStoreTest, ChannelLookups) {
  AddChannel("D_1", "D", "B1", "a");
  AddChannel("D_2", "D", "B2", "b");
  struct Case {
    std::string device, bid, want;
  } cases[] = {{"D", "B2", "D_2"}, {"D", "none", ""}, {"E", "B1", ""}};
  for (const auto& c : cases) {
    auto id = store().GetChannelIDByBID(c.device, c.bid);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.want);
  }
  Channel ch;
  EXPECT_EQ(store().GetChannelByBID(ch, "D", "none").error(), orm::ErrRecordNotFound);
  ASSERT_TRUE(store().GetChannelByBID(ch, "D", "B1"));
  EXPECT_EQ(ch.ID, "D_1");
  EXPECT_EQ(store().GetCountForChannel("D").value_or(-1), 2);
  auto ids = store().FindChannelIDByDeviceID("D");
  ASSERT_TRUE(ids);
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"D_1", "D_2"}));
  std::vector<Channel> some;
  ASSERT_TRUE(store().FindChannelByIDs(some, {"D_2", "X"}));
  EXPECT_EQ(IDs(some), std::vector<std::string>{"D_2"});
  ASSERT_TRUE(store().FindChannelByIDs(some, {}));
  EXPECT_TRUE(some.empty());
}

TEST_P(DeviceStoreTest, SingleColumnUpdatesLeaveTheRest) {
  AddChannel("D_1", "D", "1", "a");
  AddChannel("D_2", "D", "2", "b");
  AddChannel("E_1", "E", "1", "c");
  Exec("UPDATE channels SET updated_at = '2021-01-01 00:00:00'");
  auto changed = store().UpdateChannelMediaTransport("D", "UDP");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 2u);
  for (const auto& c : *changed) {
    EXPECT_EQ(c.Transport, "UDP");
    EXPECT_EQ(c.UpdatedAt.UTC().Year(), 2021);
  }
  Channel e;
  ASSERT_TRUE(store().GetChannel(e, "E_1"));
  EXPECT_EQ(e.Transport, "TCP");

  ASSERT_TRUE(store().UpdateChannelPTZType("D_1", 3));
  ASSERT_TRUE(store().GetChannel(e, "D_1"));
  EXPECT_EQ(e.PTZType, 3);
  EXPECT_EQ(e.UpdatedAt.UTC().Year(), 2021);

  Channel c;
  ASSERT_TRUE(store().UpdateChannel(c, "D_2", [](Channel& x) { x.Name = "renamed"; }));
  ASSERT_TRUE(store().GetChannel(e, "D_2"));
  EXPECT_EQ(e.Name, "renamed");
  EXPECT_GT(e.UpdatedAt.UTC().Year(), 2021);  // a whole-row save stamps the update time
}

TEST_P(DeviceStoreTest, ClearLogsRemovesOldEntries) {
  for (const char* id : {"old", "new"}) {
    media::DeviceLog l;
    l.DeviceID = id;
    l.Status = "ON";
    ASSERT_TRUE(store().CreateLog(l));
  }
  const std::string old = orm::Now().Add(-std::chrono::hours(31 * 24)).Local().DbText();
  const std::string recent = orm::Now().Add(-std::chrono::hours(29 * 24)).Local().DbText();
  Exec("UPDATE device_logs SET created_at = '" + old + "' WHERE device_id = 'old'");
  Exec("UPDATE device_logs SET created_at = '" + recent + "' WHERE device_id = 'new'");
  ASSERT_TRUE(store().ClearLogs(std::chrono::hours(720)));
  EXPECT_EQ(Count("SELECT count(*) FROM device_logs WHERE device_id = 'old'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM device_logs WHERE device_id = 'new'"), 1);
}

TEST_P(DeviceStoreTest, DeviceLogStore) {
  auto logs = store().DeviceLog();
  conc::Context ctx = conc::Background();
  for (int i = 0; i < 3; ++i) {
    media::DeviceLog l;
    l.DeviceID = "D";
    l.Status = i % 2 ? "OFF" : "ON";
    ASSERT_TRUE(logs->Add(ctx, l));
    EXPECT_GT(l.ID, 0);
  }
  std::vector<media::DeviceLog> page;
  web::PagerFilter pager;
  pager.Size = 2;
  auto total = logs->Find(ctx, page, pager, {orm::Where("device_id = ?", std::string("D")), orm::Order("id DESC")});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 3);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_GT(page[0].ID, page[1].ID);
  EXPECT_EQ(page[0].Ext.DbValue(), orm::Value("{}"));

  total = store().FindLogs2(ctx, page, pager, {orm::Where("status = ?", std::string("OFF"))});
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 1);

  media::DeviceLog one;
  EXPECT_FALSE(logs->Get(ctx, one, {}));  // a read needs a condition
  ASSERT_TRUE(logs->Get(ctx, one, {orm::Where("status = ?", std::string("OFF"))}));
  ASSERT_TRUE(logs->Edit(ctx, one, [](media::DeviceLog& l) { l.Remark = "cable"; }, {orm::Where("id = ?", one.ID)}));
  media::DeviceLog back;
  ASSERT_TRUE(logs->Get(ctx, back, {orm::Where("id = ?", one.ID)}));
  EXPECT_EQ(back.GetRemark(), "cable");

  media::DeviceLog del;
  EXPECT_FALSE(logs->Del(ctx, del, {}));  // a delete needs a condition
  ASSERT_TRUE(logs->Del(ctx, del, {orm::Where("status = ?", std::string("ON"))}));
  EXPECT_EQ(Count("SELECT count(*) FROM device_logs"), 1);
}

}  // namespace
}  // namespace devicedb
