#include "internal/core/media/model/model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/form.h"

namespace media {
namespace {

TEST(Channel, KeyAndStreamName) {
  struct Case {
    std::string protocol, id, bid, key;
  } cases[] = {
      {"GB28181", "D_34020000001320000001", "34020000001320000001", "34020000001320000001"},
      {"ONVIF", "O_1", "profile_1", "profile_1"},
      {"PLSDK", "L_1", "7", "7"},
      {"onvif", "O_1", "profile_1", "O_1"},  // protocols compare exactly
      {"PULL", "P_01", "P_01", "P_01"},
  };
  for (const auto& c : cases) {
    Channel ch{.ID = c.id, .DeviceID = "D", .BID = c.bid};
    ch.Protocol = c.protocol;
    EXPECT_EQ(ch.GetID(), c.key) << c.protocol;
    EXPECT_EQ(ch.GetStreamName(), "D_" + c.key) << c.protocol;
  }
  Channel pulled{.ID = "P_01", .DeviceID = "P", .BID = "P_01"};
  pulled.Protocol = "PULL";
  EXPECT_EQ(pulled.GetStreamName(), "P_P_01");
}

TEST(Channel, Transport) {
  struct Case {
    const char* set;
    const char* want;
  } cases[] = {{"tcpa", "TCPA"}, {"udp", "UDP"}, {"UDP", "UDP"}, {"", "TCP"}, {"RTP", "TCP"}, {"tcp", "TCP"}};
  for (const auto& c : cases) {
    Channel ch;
    ch.Transport = c.set;
    EXPECT_EQ(ch.GetTransport(), c.want) << c.set;
  }
}

TEST(Channel, SetIsDir) {
  struct Case {
    std::int64_t children, parental;
    bool dir;
  } cases[] = {{0, 0, false}, {0, 1, true}, {3, 0, true}, {0, 2, false}};
  for (const auto& c : cases) {
    Channel ch;
    ch.IsDir = !c.dir;
    ch.ChildCount = c.children;
    ch.Ext.Parental = c.parental;
    ch.SetIsDir();
    EXPECT_EQ(ch.IsDir, c.dir) << c.children << " " << c.parental;
  }
}

TEST(Channel, ProtocolChecks) {
  Channel ch;
  ch.Protocol = "PLSDK";
  EXPECT_TRUE(ch.IsPeltra());
  EXPECT_TRUE(ch.IsSupportLocalRecord());
  EXPECT_FALSE(ch.IsGB28181());
  ch.Protocol = "GB28181";
  EXPECT_TRUE(ch.IsGB28181());
  EXPECT_FALSE(ch.IsSupportLocalRecord());
}

TEST(Device, Operations) {
  Device d;
  d.ID = "D1";
  d.Protocol = "GB28181";
  EXPECT_EQ(d.IDToString(), "D1");
  EXPECT_TRUE(d.IsSupportLock());
  d.Protocol = "gb28181";
  EXPECT_FALSE(d.IsSupportLock());
  struct Case {
    const char* network;
    const char* want;
  } cases[] = {{"LAN", "10.0.0.1"}, {"WAN", "203.0.113.1"}, {"lan", "203.0.113.1"}, {"", "203.0.113.1"}};
  for (const auto& c : cases) {
    d.Network = c.network;
    EXPECT_EQ(d.NetworkIP("10.0.0.1", "203.0.113.1"), c.want) << c.network;
  }
}

TEST(DeviceLog, Remark) {
  struct Case {
    const char* status;
    const char* remark;
    const char* want;
  } cases[] = {
      {"ON", "", "设备上线"}, {"OFF", "", "设备下线"}, {"LIVE:ON", "", ""}, {"OFF", "cable", "cable"}, {"RESTART", "", ""}};
  for (const auto& c : cases) {
    DeviceLog l;
    l.Status = c.status;
    l.Remark = c.remark;
    EXPECT_EQ(l.GetRemark(), c.want) << c.status;
  }
}

TEST(ParseStreamName, Cases) {
  struct Case {
    const char* name;
    const char* device;
    const char* key;
    bool ok;
  } cases[] = {
      {"P_P_01", "P", "P_01", true},
      {"D_34020000001320000001", "D", "34020000001320000001", true},
      {"nounderscore", "", "", false},
      {"", "", "", false},
      {"_k", "", "k", true},
  };
  for (const auto& c : cases) {
    auto n = ParseStreamName(c.name);
    EXPECT_EQ(n.ok, c.ok) << c.name;
    EXPECT_EQ(n.DeviceID, c.device) << c.name;
    EXPECT_EQ(n.ChannelKey, c.key) << c.name;
  }
}

TEST(Masking, PasswordAndURL) {
  EXPECT_EQ(MaskedPassword(""), "");
  EXPECT_EQ(MaskedPassword("x"), "******");
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"rtsp://admin:s3cret@10.0.0.2:554/live", "rtsp://admin:******@10.0.0.2:554/live"},
      {"rtsp://admin:p@ss@10.0.0.2/live", "rtsp://admin:******@10.0.0.2/live"},  // '@' inside the password
      {"rtsp://admin@10.0.0.2/live", "rtsp://admin@10.0.0.2/live"},              // no password
      {"rtsp://admin:@10.0.0.2/live", "rtsp://admin:@10.0.0.2/live"},            // empty password
      {"rtsp://10.0.0.2/live?u=a@b", "rtsp://10.0.0.2/live?u=a@b"},              // '@' after the host
      {"admin:pw@10.0.0.2/x", "admin:******@10.0.0.2/x"},                        // no scheme
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLCredentials(c.url), c.want) << c.url;
}

TEST(Device, ApiFormMasksCacheFormKeeps) {
  Device d;
  d.ID = "P1";
  d.Password = "s3cret";
  d.URL = "rtsp://admin:s3cret@10.0.0.2/live";
  d.GB.StorageID = 5;
  auto api = nlohmann::json::parse(jsonx::Marshal(d));
  EXPECT_EQ(api["password"], "******");
  EXPECT_EQ(api["url"], "rtsp://admin:******@10.0.0.2/live");
  EXPECT_EQ(api["gb"]["storage_id"], "5");
  EXPECT_FALSE(api.contains("media_transport"));
  EXPECT_EQ(jsonx::Marshal(d).find("s3cret"), std::string::npos);
  for (const char* key : {"ptz", "wifi", "ota", "cloud_broadcast", "ai", "gat_1400", "talk"})
    EXPECT_EQ(api["ability"][key], false) << key;
  EXPECT_TRUE(api["ext"].contains("wan_ip") && api["ext"].contains("lan_ip"));
  EXPECT_FALSE(api["ext"].contains("mac"));

  Device none;
  EXPECT_EQ(nlohmann::json::parse(jsonx::Marshal(none))["password"], "");

  Device back;
  ASSERT_TRUE(back.UnmarshalBinary(d.MarshalBinary()));
  EXPECT_EQ(back.Password, "s3cret");
  EXPECT_EQ(back.URL, d.URL);
  EXPECT_EQ(back.GB.StorageID, 5);
}

TEST(Channel, ApiFormLeavesOutTheAccount) {
  Channel c{.ID = "D_1", .DeviceID = "D"};
  c.Username = "admin";
  c.Password = "pw";
  c.Groups = {"D", "D_dir"};
  auto api = nlohmann::json::parse(jsonx::Marshal(c));
  EXPECT_FALSE(api.contains("username"));
  EXPECT_FALSE(api.contains("password"));
  EXPECT_FALSE(api.contains("groups"));
  for (const char* key : {"url", "playing", "is_dir", "record_plan_enabled", "cascade_share_enabled", "custom_id"})
    EXPECT_TRUE(api.contains(key)) << key;
  EXPECT_EQ(api["ext"], nlohmann::json::parse(R"({"parental":0,"parent_id":""})"));

  Channel fromClient;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"id":"D_1","username":"x","password":"y","groups":["a"]})", fromClient));
  EXPECT_EQ(fromClient.ID, "D_1");
  EXPECT_EQ(fromClient.Username, "");
  EXPECT_EQ(fromClient.Password, "");
  EXPECT_TRUE(fromClient.Groups.empty());

  Channel back;
  ASSERT_TRUE(back.UnmarshalBinary(c.MarshalBinary()));
  EXPECT_EQ(back.Username, "admin");
  EXPECT_EQ(back.Password, "pw");
  EXPECT_EQ(back.Groups, c.Groups);
}

TEST(GBExt, QuotedNumbers) {
  struct Case {
    const char* stored;
    bool ok;
    std::int64_t storage;
  } cases[] = {
      {R"({"storage_id":"12"})", true, 12},
      {R"({"storage_id":12})", false, 0},
      {R"({"storage_id":"x"})", false, 0},
      {R"({"storage_id":""})", false, 0},
      {R"({"storage_id":null})", true, 0},
      {R"({"STORAGE_ID":"3"})", true, 3},  // keys match without regard to case
      {R"({})", true, 0},
  };
  for (const auto& c : cases) {
    GBExt g;
    auto st = g.DbScan(orm::Value(c.stored));
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.stored;
    if (c.ok) {
      EXPECT_EQ(g.StorageID, c.storage) << c.stored;
    }
  }
  GBExt g;
  EXPECT_EQ(g.DbValue(), orm::Value("{}"));  // every key left out when empty
  g.CatelogSubscribe = true;
  g.StrategyID = 4;
  g.NotifyURL = "http://x/notify";
  EXPECT_EQ(g.DbValue(), orm::Value(R"({"catelog_subscribe":true,"notify_url":"http://x/notify","strategy_id":"4"})"));
}

TEST(JsonColumns, NullAndBytes) {
  Ability a;
  a.PTZ = a.Talk = true;
  ASSERT_TRUE(a.DbScan(orm::Value()));  // NULL: all capabilities false
  EXPECT_FALSE(a.PTZ || a.Talk);
  std::string text = R"({"ptz":true})";
  ASSERT_TRUE(a.DbScan(orm::Value(orm::Bytes(text.begin(), text.end()))));
  EXPECT_TRUE(a.PTZ);
  EXPECT_FALSE(a.DbScan(orm::Value("[1]")));

  DeviceLogExt e;
  EXPECT_EQ(e.DbValue(), orm::Value("{}"));
  ASSERT_TRUE(e.DbScan(orm::Value(R"({"any":[1,2]})")));
  EXPECT_EQ(jsonx::Marshal(e), "{}");
  EXPECT_NE(std::get<std::string>(e.DbValue().v).find("any"), std::string::npos);  // a stored document survives
}

TEST(TextArray, DatabaseForm) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> items;
  } cases[] = {
      {"{}", true, {}},
      {"{a,b}", true, {"a", "b"}},
      {R"({"a b","c,d","e\"f","g\\h"})", true, {"a b", "c,d", "e\"f", "g\\h"}},
      {R"({NULL,"NULL"})", true, {"", "NULL"}},
      {"{a,}", false, {}},
      {"{{a}}", false, {}},
      {"a,b", false, {}},
      {R"({"a)", false, {}},
  };
  for (const auto& c : cases) {
    TextArray a;
    auto st = a.DbScan(orm::Value(c.text));
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(static_cast<std::vector<std::string>&>(a), c.items) << c.text;
    }
  }
  TextArray a{"x", "y\"z"};
  EXPECT_EQ(a.DbValue(), orm::Value(R"({"x","y\"z"})"));
  TextArray back;
  ASSERT_TRUE(back.DbScan(a.DbValue()));
  EXPECT_EQ(back, a);
  ASSERT_TRUE(back.DbScan(orm::Value()));
  EXPECT_TRUE(back.empty());
}

TEST(Stream, DecodesBridgeRecords) {
  const char* text = R"({"key":"k1","t":0,"device_id":"D","channel_id":"C","vaz_stream_name":"D_C","status":true,
    "keep_alive_url":"http://127.0.0.1/ka","rtpip":"10.0.0.1","rtp_port":30000,"cseq":3,"sdp":"dj0w",
    "created_at":"2024-05-06T07:08:09+08:00","media_transport":"TCP","last_keepalive_at":"0001-01-01T00:00:00Z",
    "offline_duration":1500000000,"unstable":true,"pull_url":"rtsp://x","active_time":"x","stream_name":"y"})";
  gb28181::Stream s;
  ASSERT_TRUE(jsonx::Unmarshal(text, s));
  EXPECT_EQ(s.Key, "k1");
  EXPECT_EQ(s.RTPPort, 30000);
  EXPECT_EQ(std::string(s.SDP.begin(), s.SDP.end()), "v=0");
  EXPECT_EQ(s.CreatedAt.Unix(), orm::Time::Date(2024, 5, 5, 23, 8, 9, 0, orm::Zone::UTC()).Unix());
  EXPECT_TRUE(s.LastKeepaliveAt.IsZero());
  EXPECT_EQ(s.OfflineDuration, 1500000000);
  EXPECT_TRUE(s.Unstable);

  auto out = nlohmann::json::parse(jsonx::Marshal(s));
  EXPECT_EQ(out["sdp"], "dj0w");
  EXPECT_EQ(out["last_keepalive_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(out.contains("sip_transport") || out.contains("start_at") || out.contains("end_at"));
  gb28181::Stream again;
  ASSERT_TRUE(jsonx::Unmarshal(jsonx::Marshal(s), again));
  EXPECT_EQ(again.CreatedAt, s.CreatedAt);

  gb28181::Stream partial;  // the pull bridge's records fill fewer keys
  ASSERT_TRUE(jsonx::Unmarshal(R"({"device_id":"P","created_at":"2024-01-01T00:00:00Z"})", partial));
  EXPECT_EQ(partial.DeviceID, "P");
  EXPECT_EQ(partial.Key, "");
}

TEST(Stream, SortsByCreation) {
  gb28181::GB28181Streams list(3);
  list[0].Key = "late";
  list[0].CreatedAt = orm::Time::Unix(300);
  list[1].Key = "early";
  list[1].CreatedAt = orm::Time::Unix(100);
  list[2].Key = "mid";
  list[2].CreatedAt = orm::Time::Unix(200);
  list.Sort();
  EXPECT_EQ(list[0].Key, "early");
  EXPECT_EQ(list[1].Key, "mid");
  EXPECT_EQ(list[2].Key, "late");
}

TEST(BatchHandleOutput, Json) {
  BatchHandleOutput o;
  o.Success = 1;
  o.Failure = 1;
  o.Result = {{"a", ""}, {"b", "设备不存在"}};
  EXPECT_EQ(jsonx::Marshal(o),
            R"({"success":1,"failure":1,"result":[{"id":"a"},{"id":"b","error":"设备不存在"}]})");
}

TEST(FindLogsInput, TimesFromTheQuery) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t unix;
  } cases[] = {
      {"1700000000", true, 1700000000},
      {"1700000000123", true, 1700000000},
      {"2023-11-14T22:13:20Z", true, 1700000000},
      {"", true, orm::Time::kZeroUnix},
      {"yesterday", false, 0},
      {"\"", false, 0},
  };
  for (const auto& c : cases) {
    orm::Time t;
    auto err = web::form::SetValue(c.text, t);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.value_or("");
    if (c.ok) {
      EXPECT_EQ(t.Unix(), c.unix) << c.text;
    }
  }
  orm::Time local;
  ASSERT_FALSE(web::form::SetValue("2024-01-02 03:04:05", local));
  EXPECT_EQ(local.Local().Hour(), 3);
}

TEST(ParseBoolWord, Words) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolWord(t)) << t;
  for (const char* f : {"0", "f", "false", "yes", "on", "", " true"}) EXPECT_FALSE(ParseBoolWord(f)) << f;
}

}  // namespace
}  // namespace media
