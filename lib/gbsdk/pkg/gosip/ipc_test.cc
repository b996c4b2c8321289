// The registry record's JSON, the snapshot's MessagePack layout and its atomic write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "lib/gbsdk/pkg/gosip/ipc.h"
#include "lib/gbsdk/pkg/gosip/server.h"

namespace gosip {
namespace {

namespace fs = std::filesystem;

TEST(IPC, JsonRoundTrip) {
  auto now = std::chrono::system_clock::now();
  auto d = IPC::NewIPC("34020000001320000001", now);
  d->device.Source = "127.0.0.1:5060";
  d->device.HomePositionStatus = true;
  d->device.PositinoSubscribeExpireTime = now;
  d->RegisterOnline = true;
  d->HeartbeatAt = now;
  d->Info["DeviceName"] = "摄像机";
  auto c = std::make_shared<Channel>();
  c->ChannelID = "34020000001310000001";
  c->Status = "ON";
  d->StoreChannel({c});
  auto text = d->MarshalJSON().dump();
  auto back = IPC::UnmarshalBinary(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->device.DeviceID, "34020000001320000001");
  EXPECT_EQ((*back)->device.PositinoSubscribeExpireTime, now);
  EXPECT_EQ((*back)->HeartbeatAt, now);
  EXPECT_EQ((*back)->Info["DeviceName"], "摄像机");
  ASSERT_EQ((*back)->Channels.size(), 1u);
  EXPECT_TRUE((*back)->Channels[0]->IsOnline());
  EXPECT_FALSE((*back)->device.addr);  // a restored device has no address until it is heard from
  EXPECT_EQ(TimeText(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ParseTimeText("0001-01-01T00:00:00Z"), Time{});
}

TEST(IPC, ChannelOperations) {
  IPC d;
  auto mk = [](std::string id, std::string st) {
    auto c = std::make_shared<Channel>();
    c->ChannelID = std::move(id);
    c->Status = std::move(st);
    return c;
  };
  d.StoreChannel({mk("a", "ON"), mk("b", "on"), mk("a", "OFF")});
  EXPECT_FALSE(d.GetChannel("b")->IsOnline());  // lower case does not count
  d.DelChannel("a");
  ASSERT_EQ(d.Channels.size(), 1u);
  d.ReplaceChannel(mk("c", "ON"));
  d.ReplaceChannel(mk("b", "ONLINE"));
  ASSERT_EQ(d.Channels.size(), 2u);
  EXPECT_EQ(d.Channels[1]->ChannelID, "c");
  EXPECT_TRUE(d.GetChannel("b")->IsOnline());
}

TEST(Snapshot, LayoutAndAtomicWrite) {
  std::map<std::string, std::string> entries{{"34020000001320000001", R"({"device":{}})"},
                                             {"34020000001320000002", std::string(300, 'x')}};
  auto bytes = EncodeSnapshot(entries);
  ASSERT_TRUE(bytes);
  const auto& b = *bytes;
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x82);                            // fixmap of 2
  EXPECT_EQ(static_cast<uint8_t>(b[1]), 0xb4);                            // fixstr of 20
  EXPECT_EQ(static_cast<uint8_t>(b[22]), 0xc4);                           // bin 8 below 256 bytes
  EXPECT_NE(b.find(std::string("\xc5\x01\x2c", 3)), std::string::npos);  // bin 16 of 300
  auto back = DecodeSnapshot(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
  EXPECT_FALSE(DecodeSnapshot("\x82\xa1"));

  auto dir = fs::temp_directory_path() / ("gosip_snap_" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto file = dir / "temporary" / ".devices.dat";
  ASSERT_TRUE(WriteFileAtomic(file, b));  // the folder is made
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".back"));
  // a damaged file starts an empty store
  std::ofstream(file, std::ios::binary) << "garbage";
  DeviceDB db(file);
  EXPECT_EQ(db.Len(), 0u);
  fs::remove_all(dir);
}

TEST(Snapshot, AnOlderStateNeverOverwritesANewerOne) {
  auto dir = fs::temp_directory_path() / ("gosip_snapw_" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto file = dir / ".devices.dat";
  SnapshotWriter w;
  std::vector<std::pair<std::string, std::string>> older{{"34020000001320000001", "old"}},
      newer{{"34020000001320000001", "new"}};
  ASSERT_TRUE(w.Write(2, file, newer));
  ASSERT_TRUE(w.Write(1, file, older));  // finished late: skipped
  std::ifstream in(file, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = DecodeSnapshot(got);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("34020000001320000001"), "new");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gosip
