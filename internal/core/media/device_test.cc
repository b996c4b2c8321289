#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/media/core_testing.h"
#include "lib/pkg/web/jsonx.h"

namespace media {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::CoreTest;
using testing::FakeStreamBridge;

TEST(CorePullURL, OnlyStreamSchemesThePullerSpeaks) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"rtsp://10.0.0.9:554/live", true},
      {"rtsps://cam.example.com/live", false},  // the relay pull has no TLS client
      {"rtmp://10.0.0.9/live/a", true},
      {"RTMPS://10.0.0.9/live/a", false},
      {"srt://10.0.0.9:9000?streamid=a", true},
      {"http://10.0.0.9/live/a.flv", true},
      {"https://10.0.0.9/hls/a.m3u8?x=1", true},
      {"http://10.0.0.9/live/A.FLV", true},
      {"http://10.0.0.9/live/a.mp4", false},
      {"https://10.0.0.9/", false},
      {"file:///etc/passwd", false},
      {"gopher://10.0.0.9/", false},
      {"ftp://10.0.0.9/a.flv", false},
      {"/var/media/a.flv", false},
      {"10.0.0.9/live", false},
      {"rtsp://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = CheckPullURL(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(CoreTransport, AnythingButUdpAndTcpaIsTcp) {
  struct Case {
    std::string in, want;
  } cases[] = {{"tcpa", "TCPA"}, {"udp", "UDP"}, {"UDP", "UDP"}, {"", "TCP"}, {"RTP", "TCP"}, {"tcp", "TCP"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeTransport(c.in), c.want) << c.in;
}

TEST(CoreInputs, TheAddBodyIsReadFromItsFlatKeys) {
  CreateDeviceInput in;
  auto r = jsonx::Unmarshal(
      R"({"name":"cam","protocol":"ONVIF","ip":"192.168.1.7","port":80,"code":"1","is_platform":true,"url":"u","media_transport":"udp"})",
      in);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(in.IP, "192.168.1.7");
  EXPECT_EQ(in.Port, 80);
  EXPECT_EQ(in.Code, "1");
  EXPECT_TRUE(in.IsPlatform);
  EXPECT_EQ(in.MediaTransport, "udp");
  Core::AddDeviceOutput out;
  out.rtmp_addr = "rtmp://h:1935/live/a";
  out.device.Password = "secret";
  const std::string text = jsonx::Marshal(out);
  EXPECT_NE(text.find(R"("rtmp_addr":"rtmp://h:1935/live/a")"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

class DeviceTest : public CoreTest {};
OMB_BOTH_ENGINES(DeviceTest);

CreateDeviceInput Input(std::string protocol) {
  CreateDeviceInput in;
  in.Name = "cam";
  in.Protocol = std::move(protocol);
  return in;
}

TEST_P(DeviceTest, AddPulledDevice) {
  auto in = Input("PULL");
  in.URL = "rtsp://admin:pw@10.0.0.9/live";
  in.Network = "WAN";
  auto out = core_->AddDevice(in, 7);
  ASSERT_TRUE(out) << out.error().Text();
  const std::string id = out->device.ID;
  EXPECT_THAT(id, MatchesRegex("P[a-zA-Z0-9]{12}"));
  EXPECT_EQ(out->rtmp_addr, "");
  auto d = Stored(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ChannelCount, 1);
  EXPECT_EQ(d->MediaTransport, "TCP");
  EXPECT_EQ(d->UID, 7);
  EXPECT_EQ(d->URL, in.URL);
  auto ch = StoredChannel(id + "_01");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->BID, id + "_01");
  EXPECT_EQ(ch->Transport, "TCP");
  EXPECT_TRUE(ch->Enabled);
  std::lock_guard l(pull_->calls.mu);
  EXPECT_THAT(pull_->calls.adds, ElementsAre("PULL|" + id + "|rtsp://admin:pw@10.0.0.9/live|Add"));
}

TEST_P(DeviceTest, AddPulledDeviceRefusesAddressesItCannotPull) {
  for (std::string url : {"file:///etc/passwd", "gopher://10.0.0.9/", "/tmp/a.flv", "", "http://10.0.0.9/a.mp4"}) {
    auto in = Input("PULL");
    in.URL = url;
    auto out = core_->AddDevice(in, 1);
    ASSERT_FALSE(out) << url;
    EXPECT_TRUE(out.error().Is(web::ErrBadRequest)) << url;
    EXPECT_FALSE(out.error().Message().empty());
  }
  FindDevicesInput all;
  std::vector<Device> devices;
  EXPECT_EQ(store_->FindDevices(devices, all).value_or(-1), 0);
  std::lock_guard l(pull_->calls.mu);
  EXPECT_TRUE(pull_->calls.adds.empty());
}

TEST_P(DeviceTest, AddPushedDeviceAnswersItsPublishAddress) {
  struct Case {
    std::string network, host;
  } cases[] = {{"LAN", "10.0.0.2"}, {"WAN", "1.2.3.4"}};
  for (const auto& c : cases) {
    auto in = Input("PUSH");
    in.Network = c.network;
    auto out = core_->AddDevice(in, 1);
    ASSERT_TRUE(out) << out.error().Text();
    const std::string id = out->device.ID;
    EXPECT_THAT(id, MatchesRegex("R[a-zA-Z0-9]{12}"));
    EXPECT_EQ(out->rtmp_addr, "rtmp://" + c.host + ":1935/live/" + id + "_" + id + "_01");
    ASSERT_TRUE(StoredChannel(id + "_01"));
  }
  std::lock_guard l(push_->calls.mu);
  ASSERT_EQ(push_->calls.adds.size(), 2u);
  EXPECT_THAT(push_->calls.adds[0], MatchesRegex("rtmp\\|R[a-zA-Z0-9]{12}\\|\\|"));
}

TEST_P(DeviceTest, AddOnvifDevice) {
  auto in = Input("ONVIF");
  in.IP = "192.168.1.7";
  in.Port = 80;
  in.Network = "WAN";
  in.Username = "admin";
  in.Password = "pw";
  auto out = core_->AddDevice(in, 1);
  ASSERT_TRUE(out) << out.error().Text();
  const std::string id = out->device.ID;
  EXPECT_THAT(id, MatchesRegex("O[a-zA-Z0-9]{12}"));
  auto d = Stored(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Network, "LAN");  // always
  EXPECT_EQ(d->Addr, "内网 IP");
  EXPECT_EQ(d->ChannelCount, 0);
  std::lock_guard l(onvif_->calls.mu);
  EXPECT_THAT(onvif_->calls.adds, ElementsAre("onvif|" + id + "|192.168.1.7:80|Add|TCP"));
}

TEST_P(DeviceTest, ARefusedOnvifDeviceLeavesNothingBehind) {
  onvif_->calls.refuse = "ONVIF设备不存在或没有被发现";
  auto in = Input("ONVIF");
  in.IP = "192.168.1.7";
  in.Port = 80;
  auto out = core_->AddDevice(in, 1);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(web::ErrDevice));
  EXPECT_EQ(out.error().Message(), "ONVIF设备不存在或没有被发现");
  std::vector<Device> devices;
  EXPECT_EQ(store_->FindDevices(devices, FindDevicesInput{}).value_or(-1), 0);
  std::vector<Channel> channels;
  EXPECT_EQ(store_->FindChannels(channels, FindChannelsInput{}).value_or(-1), 0);
}

TEST_P(DeviceTest, AddGB28181DeviceChecksItsCode) {
  struct Case {
    std::string code, protocol, wantID, wantMsg;
  } cases[] = {
      {"34020000001320000001", "GB28181", "34020000001320000001", ""},
      {"34020000001320000001", "GB28181", "", "设备已存在"},
      {"3402000000132000000A", "GB28181", "", "国标编码格式错误"},
      {"", "GB28181", "", "国标编码格式错误"},
      {"", "onvif", "U", ""},  // converted as ONVIF, but the exact text picks prefix and bridge
      {"", "EHOME", "", "不支持的设备类型"},
  };
  for (const auto& c : cases) {
    auto in = Input(c.protocol);
    in.Code = c.code;
    in.IP = "192.168.1.8";
    auto out = core_->AddDevice(in, 1);
    if (!c.wantMsg.empty()) {
      ASSERT_FALSE(out) << c.code;
      EXPECT_TRUE(out.error().Is(web::ErrBadRequest));
      EXPECT_EQ(out.error().Message(), c.wantMsg);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->device.ID.starts_with(c.wantID)) << out->device.ID;
  }
  std::lock_guard l(onvif_->calls.mu);
  EXPECT_TRUE(onvif_->calls.adds.empty());
  std::lock_guard g(gb_->calls.mu);
  EXPECT_TRUE(gb_->calls.adds.empty());
}

TEST_P(DeviceTest, EditDeviceKeepsWhatTheInputLeavesOrMasks) {
  auto in = Input("PULL");
  in.URL = "rtsp://admin:pw@10.0.0.9/live";
  auto added = core_->AddDevice(in, 1);
  ASSERT_TRUE(added);
  const std::string id = added->device.ID;
  {
    Device back;
    ASSERT_TRUE(store_->UpdateDevice(back, id, [](Device& d) {
      d.Password = "devpass";
      d.Username = "admin";
    }));
  }
  struct Case {
    std::string isPlatform, password, url;
    bool wantPlatform;
    std::string wantPassword, wantURL;
  } cases[] = {
      {"T", "", MaskURLCredentials("rtsp://admin:pw@10.0.0.9/live"), true, "devpass", "rtsp://admin:pw@10.0.0.9/live"},
      {"yes", "******", "rtsp://admin:pw@10.0.0.9/live", false, "devpass", "rtsp://admin:pw@10.0.0.9/live"},
      {"1", "newpass", "rtmp://10.0.0.9/live/b", true, "newpass", "rtmp://10.0.0.9/live/b"},
  };
  for (const auto& c : cases) {
    EditDeviceInput e;
    e.Name = "renamed";
    e.Username = "intruder";
    e.IsPlatform = c.isPlatform;
    e.Password = c.password;
    e.URL = c.url;
    auto out = core_->EditDevice(e, id);
    ASSERT_TRUE(out) << out.error().Text();
    auto d = Stored(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ISPlatform, c.wantPlatform) << c.isPlatform;
    EXPECT_EQ(d->Password, c.wantPassword);
    EXPECT_EQ(d->URL, c.wantURL);
    EXPECT_EQ(d->Username, "admin");
    EXPECT_EQ(d->Name, "renamed");
  }
  std::lock_guard l(pull_->calls.mu);
  ASSERT_EQ(pull_->calls.adds.size(), 4u);
  EXPECT_EQ(pull_->calls.adds[1], "PULL|" + id + "|rtsp://admin:pw@10.0.0.9/live|Edit");
  EXPECT_EQ(pull_->calls.adds[3], "PULL|" + id + "|rtmp://10.0.0.9/live/b|Edit");
}

TEST_P(DeviceTest, EditOfAnOnvifDeviceKeepsItsHostAndPort) {
  auto in = Input("ONVIF");
  in.IP = "192.168.1.7";
  in.Port = 8080;
  auto added = core_->AddDevice(in, 1);
  ASSERT_TRUE(added) << added.error().Text();
  const std::string id = added->device.ID;
  struct Case {
    std::string body, wantAddr;
  } cases[] = {
      {R"({"name":"renamed"})", "192.168.1.7:8080"},
      {R"({"ip":"192.168.1.9"})", "192.168.1.9:8080"},
      {R"({"port":2020})", "192.168.1.9:2020"},
      {R"({"ip":"fe80::1","port":81})", "[fe80::1]:81"},
      {R"({"ip":"192.168.1.9","port":0})", "192.168.1.9"},  // no port: the manager's default
  };
  for (const auto& c : cases) {
    EditDeviceInput e;
    ASSERT_TRUE(jsonx::Unmarshal(c.body, e));
    e.Given.emplace();
    const auto body = nlohmann::json::parse(c.body);
    for (const auto& [k, v] : body.items()) e.Given->insert(k);
    ASSERT_TRUE(core_->EditDevice(e, id)) << c.body;
    std::lock_guard l(onvif_->calls.mu);
    EXPECT_EQ(onvif_->calls.adds.back(), "onvif|" + id + "|" + c.wantAddr + "|Edit|TCP") << c.body;
  }
}

TEST_P(DeviceTest, EditDeviceChangesOnlyTheFieldsTheBodyNames) {
  auto in = Input("PULL");
  in.URL = "rtsp://10.0.0.9/live";
  in.Remark = "by the door";
  in.Network = "LAN";
  auto added = core_->AddDevice(in, 1);
  ASSERT_TRUE(added);
  const std::string id = added->device.ID;
  EditDeviceInput empty;
  empty.Given.emplace();  // "{}" or no body at all
  ASSERT_TRUE(core_->EditDevice(empty, id));
  auto d = Stored(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "cam");
  EXPECT_EQ(d->Remark, "by the door");
  EXPECT_EQ(d->Network, "LAN");
  EXPECT_EQ(d->URL, "rtsp://10.0.0.9/live");
  EXPECT_EQ(d->MediaTransport, "TCP");
  EditDeviceInput remark;
  remark.Given = std::set<std::string, std::less<>>{"remark"};
  ASSERT_TRUE(core_->EditDevice(remark, id));  // a key that is there sets its value, empty too
  EXPECT_EQ(Stored(id)->Remark, "");
  EXPECT_EQ(Stored(id)->Name, "cam");
}

TEST_P(DeviceTest, EditedMediaTransportIsWhatTheNextPlayUses) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  PutChannel(d, "34020000001310000001");
  struct Case {
    std::string sent, want;
  } cases[] = {{"udp", "UDP"}, {"TCPA", "TCPA"}, {"", "TCPA"}, {"tcp", "TCP"}};
  for (const auto& c : cases) {
    EditDeviceInput e;
    e.MediaTransport = c.sent;
    e.Given = std::set<std::string, std::less<>>{"media_transport"};
    ASSERT_TRUE(core_->EditDevice(e, d.ID)) << c.sent;
    EXPECT_EQ(Stored(d.ID)->MediaTransport, c.want) << c.sent;
    Core::PlayInput p;
    p.ChannelID = d.ID + "_34020000001310000001";
    ASSERT_TRUE(core_->Play({}, p)) << c.sent;
    std::lock_guard l(gb_->calls.mu);
    EXPECT_EQ(gb_->calls.plays.back().MediaTransport, c.want) << c.sent;
  }
  EditDeviceInput bad;
  bad.MediaTransport = "RTP";
  bad.Given = std::set<std::string, std::less<>>{"media_transport"};
  auto refused = core_->EditDevice(bad, d.ID);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(web::ErrBadRequest));
  EXPECT_EQ(Stored(d.ID)->MediaTransport, "TCP");
}

TEST_P(DeviceTest, EditDeviceRefusesABadPullAddressAndKeepsTheOld) {
  auto in = Input("PULL");
  in.URL = "rtsp://10.0.0.9/live";
  auto added = core_->AddDevice(in, 1);
  ASSERT_TRUE(added);
  EditDeviceInput e;
  e.URL = "file:///etc/shadow";
  auto out = core_->EditDevice(e, added->device.ID);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(web::ErrBadRequest));
  EXPECT_EQ(Stored(added->device.ID)->URL, "rtsp://10.0.0.9/live");
  auto missing = core_->EditDevice(e, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "设备不存在");
}

// Addresses over TLS would be stored and probed online but never play: refused at creation
// and at edit with what is supported; one stored before keeps its address through other edits.
TEST_P(DeviceTest, PulledDeviceAddressesOverTlsAreRefusedAtCreationAndEdit) {
  const std::string kTls = " (支持 rtsp、rtmp、srt，以及 http(s) 的 .flv 或 .m3u8 地址)";
  struct Case {
    std::string url;
    std::string refused;  // the message, empty when accepted
  } cases[] = {
      {"rtsp://10.0.0.9/live", ""},
      {"rtmp://10.0.0.9/live/a", ""},
      {"http://10.0.0.9/live/a.flv", ""},
      {"https://10.0.0.9/hls/a.m3u8", ""},
      {"srt://10.0.0.9:9000?streamid=a", ""},
      {"rtsps://10.0.0.9/live", "不支持的拉流协议: rtsps" + kTls},
      {"RTSPS://10.0.0.9/live", "不支持的拉流协议: rtsps" + kTls},
      {"rtmps://10.0.0.9/live/a", "不支持的拉流协议: rtmps" + kTls},
  };
  auto base = Input("PULL");
  base.URL = "rtsp://10.0.0.9/base";
  auto edited = core_->AddDevice(base, 1);
  ASSERT_TRUE(edited);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto in = Input("PULL");
    in.URL = c.url;
    auto out = core_->AddDevice(in, 1);
    EditDeviceInput e;
    e.Given = std::set<std::string, std::less<>>{"url"};
    e.URL = c.url;
    auto edit = core_->EditDevice(e, edited->device.ID);
    if (c.refused.empty()) {
      EXPECT_TRUE(out) << out.error().Text();
      EXPECT_TRUE(edit) << edit.error().Text();
      EXPECT_EQ(Stored(edited->device.ID)->URL, c.url);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(web::ErrBadRequest));
    EXPECT_EQ(out.error().Message(), c.refused);
    ASSERT_FALSE(edit);
    EXPECT_TRUE(edit.error().Is(web::ErrBadRequest));
    EXPECT_EQ(edit.error().Message(), c.refused);
    EXPECT_NE(Stored(edited->device.ID)->URL, c.url);
  }
  // Stored before the check: an edit that leaves the address keeps it.
  Device old = PutDevice("Pstoredtls01", "PULL", false);
  ASSERT_TRUE(store_->UpdateDevice(old, old.ID, [](Device& d) { d.URL = "rtsps://10.0.0.9/live"; }));
  EditDeviceInput rename;
  rename.Given = std::set<std::string, std::less<>>{"name"};
  rename.Name = "renamed";
  ASSERT_TRUE(core_->EditDevice(rename, old.ID));
  EXPECT_EQ(Stored(old.ID)->URL, "rtsps://10.0.0.9/live");
  EXPECT_EQ(Stored(old.ID)->Name, "renamed");
}

TEST_P(DeviceTest, EditOfAPulledDeviceTheBridgeRefusesDeletesIt) {
  auto in = Input("PULL");
  in.URL = "rtsp://10.0.0.9/live";
  auto added = core_->AddDevice(in, 1);
  ASSERT_TRUE(added);
  pull_->calls.refuse = "拉流失败";
  EditDeviceInput e;
  e.URL = "rtsp://10.0.0.9/other";
  auto out = core_->EditDevice(e, added->device.ID);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "拉流失败");
  EXPECT_FALSE(Stored(added->device.ID));
  EXPECT_FALSE(StoredChannel(added->device.ID + "_01"));
}

TEST_P(DeviceTest, DeleteDeviceByProtocol) {
  EXPECT_TRUE(core_->DeleteDevice({}, "nope"));
  auto empty = core_->DeleteDevice({}, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "设备 ID 不能为空");

  std::vector<std::pair<std::string, std::vector<std::string>>> hooked;
  DeleteDeviceHook hook = [&](const std::string& id, const std::vector<std::string>& chs) {
    auto sorted = chs;
    std::sort(sorted.begin(), sorted.end());
    hooked.emplace_back(id, sorted);
  };
  Device o = PutDevice("Ocam", "ONVIF");
  PutChannel(o, "p1");
  PutChannel(o, "p2");
  ASSERT_TRUE(core_->DeleteDevice({}, "Ocam", {hook}));
  EXPECT_FALSE(Stored("Ocam"));
  EXPECT_FALSE(StoredChannel("Ocam_p1"));
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].second, (std::vector<std::string>{"Ocam_p1", "Ocam_p2"}));
  {
    std::lock_guard l(onvif_->calls.mu);
    EXPECT_THAT(onvif_->calls.deletes, ElementsAre("Ocam"));
  }

  // Pulled and pushed devices: gone from the store and from their bridge, hooks run.
  struct Case {
    std::string id, protocol;
    FakeStreamBridge* bridge;
  } cases[] = {{"Ppull", "PULL", pull_.get()}, {"Rpush", "PUSH", push_.get()}};
  for (const auto& c : cases) {
    Device d = PutDevice(c.id, c.protocol);
    PutChannel(d, c.id + "_01");
    ASSERT_TRUE(core_->DeleteDevice({}, c.id, {hook})) << c.protocol;
    EXPECT_FALSE(Stored(c.id));
    EXPECT_FALSE(StoredChannel(c.id + "_" + c.id + "_01"));
    ASSERT_FALSE(hooked.empty());
    EXPECT_EQ(hooked.back(), (std::pair<std::string, std::vector<std::string>>{c.id, {c.id + "_" + c.id + "_01"}}));
    std::lock_guard l(c.bridge->calls.mu);
    EXPECT_THAT(c.bridge->calls.deletes, ElementsAre(c.id)) << c.protocol;
  }
  EXPECT_EQ(hooked.size(), 3u);

  // A protocol without a bridge: the rows go, the lookup's text is answered, no hook runs.
  PutDevice("Xdev", "EHOME");
  auto other = core_->DeleteDevice({}, "Xdev", {hook});
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(web::ErrDevice));
  EXPECT_EQ(other.error().Message(), "该协议不支持的功能");
  EXPECT_FALSE(Stored("Xdev"));
  EXPECT_EQ(hooked.size(), 3u);
}

TEST_P(DeviceTest, BatchDeleteCountsEachDevice) {
  PutDevice("Ocam", "ONVIF");
  PutDevice("Ppull", "PULL");
  PutDevice("Xdev", "EHOME");
  auto out = core_->BatchDeleteDevice({}, 1, {"Ocam", "Ppull", "Xdev"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Success, 2);
  EXPECT_EQ(out->Failure, 1);
  ASSERT_EQ(out->Result.size(), 3u);
  EXPECT_EQ(out->Result[0].Error, "");
  EXPECT_EQ(out->Result[1].Error, "");
  EXPECT_EQ(out->Result[2].ID, "Xdev");
  EXPECT_EQ(out->Result[2].Error, "该协议不支持的功能");
  auto none = core_->BatchDeleteDevice({}, 1, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(web::ErrBadRequest));
}

TEST_P(DeviceTest, FindChannelsShowsChannelsOfAnOfflineDeviceOffline) {
  Device off = PutDevice("34020000001320000001", "GB28181", false);
  PutChannel(off, "34020000001310000001", true, "udp");
  PutChannel(off, "34020000001310000002", true, "");
  Device on = PutDevice("34020000001320000002", "GB28181", true);
  PutChannel(on, "34020000001310000003", true, "tcpa");
  {
    std::lock_guard l(gb_->calls.mu);
    gb_->calls.living = {off.ID + "|34020000001310000001", on.ID + "|34020000001310000003"};
  }
  FindChannelsInput in;
  auto out = core_->FindChannels({}, in);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->second, 3);
  std::map<std::string, Channel> byID;
  for (const auto& c : out->first) byID[c.ID] = c;
  const auto& a = byID.at(off.ID + "_34020000001310000001");
  EXPECT_FALSE(a.Status);
  EXPECT_FALSE(a.Playing);
  EXPECT_EQ(a.Transport, "UDP");
  EXPECT_EQ(byID.at(off.ID + "_34020000001310000002").Transport, "TCP");
  const auto& b = byID.at(on.ID + "_34020000001310000003");
  EXPECT_TRUE(b.Status);
  EXPECT_TRUE(b.Playing);
  EXPECT_EQ(b.Transport, "TCPA");
}

TEST_P(DeviceTest, FindChannelsGivesAPushedChannelItsPublishAddress) {
  auto in = Input("PUSH");
  in.Network = "LAN";
  auto added = core_->AddDevice(in, 1);
  ASSERT_TRUE(added);
  FindChannelsInput f;
  f.DeviceID = added->device.ID;
  auto out = core_->FindChannels({}, f);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->first.size(), 1u);
  EXPECT_EQ(out->first[0].URL, added->rtmp_addr);
}

// The device list shows a pushed device's address as its creation answered it; other
// devices carry none.
TEST_P(DeviceTest, FindDevicesGivesAPushedDeviceItsPublishAddress) {
  std::map<std::string, std::string> want;  // device id -> address
  for (std::string network : {"LAN", "WAN"}) {
    auto in = Input("PUSH");
    in.Network = network;
    auto added = core_->AddDevice(in, 1);
    ASSERT_TRUE(added) << added.error().Text();
    ASSERT_FALSE(added->rtmp_addr.empty());
    want[added->device.ID] = added->rtmp_addr;
  }
  auto pull = Input("PULL");
  pull.URL = "rtsp://10.0.0.9/live";
  auto pulled = core_->AddDevice(pull, 1);
  ASSERT_TRUE(pulled) << pulled.error().Text();
  want[pulled->device.ID] = "";
  FindDevicesInput all;
  all.PagerFilter.Page = 1;
  all.PagerFilter.Size = 10;
  auto out = core_->FindDevices(all);
  ASSERT_TRUE(out);
  std::map<std::string, std::string> got;
  for (const auto& d : out->first) got[d.ID] = d.RTMPAddr;
  EXPECT_EQ(got, want);
}

TEST_P(DeviceTest, ChannelDataCountsChannelsOfOnlineDevices) {
  Device on = PutDevice("34020000001320000001", "GB28181", true);
  for (int i = 0; i < 3; ++i) PutChannel(on, "on" + std::to_string(i), true);
  PutChannel(on, "off", false);
  Device off = PutDevice("34020000001320000002", "GB28181", false);
  PutChannel(off, "a", true);
  PutChannel(off, "b", true);
  auto out = core_->GetChannelData();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->online, 3);
  EXPECT_EQ(out->offline, 3);
  EXPECT_EQ(out->total, 6);
  auto devices = core_->GetDeviceData();
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->online, 1);
  EXPECT_EQ(devices->total, 2);
}

TEST_P(DeviceTest, EditChannelPTZTypeReadsANumber) {
  Device d = PutDevice("34020000001320000001", "GB28181");
  Channel c = PutChannel(d, "1");
  for (auto [text, want] : {std::pair{"3", 3}, {"x1", 0}, {"", 0}}) {
    auto [ch, err] = core_->EditChannelPTZType(c.ID, text);
    ASSERT_FALSE(err);
    EXPECT_EQ(ch.PTZType, want);
    EXPECT_EQ(StoredChannel(c.ID)->PTZType, want);
  }
  auto [none, err] = core_->EditChannelPTZType("nope", "1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "设备不存在");
}

}  // namespace
}  // namespace media
