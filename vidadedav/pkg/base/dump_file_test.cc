/*
 * Exercises DumpFile and ConfineDumpPath against real files in a temporary folder that the fixture
 * makes before each test and removes after it. The first test fixes the on-disk layout byte by
 * byte, the next writes records and reads them back through a second DumpFile, and two more feed
 * in damaged input and an unusable path. The last checks which requested paths are turned into a
 * file below the dump folder and which are refused.
 */
#include "vidadedav/pkg/base/dump_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/utils/vornikerrors/io.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class DumpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vbase_dump_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<uint8_t> ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  fs::path dir_;
};

TEST_F(DumpFileTest, NewDumpHoldsTheHeaderRecordInANewFolder) {
  fs::path p = dir_ / "a" / "b" / "x.mrvd";
  DumpFile d;
  ASSERT_FALSE(d.OpenToWrite(p));
  ASSERT_FALSE(d.Close());
  std::vector<uint8_t> b = ReadAll(p);
  // The body starts at byte 24 and its text has 22 characters, so the new file is 46 bytes long.
  ASSERT_EQ(b.size(), kDumpHeaderSize + VersionFull.size());
  // Three big-endian 32-bit fields: version 3, type 0x31 and the body length. Bytes 12 to 19 hold
  // the time, which differs from run to run and is left unchecked.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 0x31, 0, 0, 0, uint8_t(VersionFull.size())}));
  EXPECT_EQ(std::string(b.begin() + 20, b.begin() + 24), "MRVD");
  EXPECT_EQ(std::string(b.begin() + 24, b.end()), "Brisal v0.0.1 (Brisal)");
  // Opening again empties the file.
  ASSERT_FALSE(d.OpenToWrite(p));
  // An empty body still costs a full header, so the file becomes 24 + 22 + 24 = 70 bytes. Had the
  // reopen appended, the first 46 bytes would be there too.
  ASSERT_FALSE(d.WriteWithType({}, 18));
  d.Close();
  EXPECT_EQ(ReadAll(p).size(), 2 * kDumpHeaderSize + VersionFull.size());
}

TEST_F(DumpFileTest, WriteAndReadBack) {
  fs::path p = dir_ / "x.mrvd";
  DumpFile w;
  ASSERT_FALSE(w.OpenToWrite(p));
  AvPacket pkt;
  pkt.PayloadType = AvPacketPtAac;
  pkt.Timestamp = 10;
  pkt.Pts = 12;
  pkt.Payload = SharedBytes::Copy(std::string_view("abc"));
  ASSERT_FALSE(w.WriteAvPacket(pkt, DumpTypeCustomizePubData));
  ASSERT_FALSE(w.WriteWithType({}, DumpTypeRtspSdpData));
  w.Close();

  DumpFile r;
  ASSERT_FALSE(r.OpenToRead(p));
  auto [hdr, e1] = r.ReadOneMessage();
  ASSERT_FALSE(e1);
  EXPECT_EQ(hdr.Typ, DumpTypeDefaultHeader);
  EXPECT_EQ(hdr.Reserve, 0x4D525644u);  // "MRVD"
  auto [m, e2] = r.ReadOneMessage();
  ASSERT_FALSE(e2);
  EXPECT_EQ(m.Ver, 3u);
  EXPECT_EQ(m.Typ, 33u);
  // Three of the 23 bytes are the payload "abc"; the other 20 carry the packet's remaining fields.
  EXPECT_EQ(m.Len, 23u);
  AvPacket back;
  ASSERT_TRUE(UnpackAvPacketDumpBody(m.Body, back));
  EXPECT_EQ(back.Pts, 12);
  // The fixed text is 37 characters long, so 44 takes in just the first 7 digits of the timestamp.
  EXPECT_EQ(m.DebugString().substr(0, 44), "ver: 3, typ: 33, len: 23, timestamp: " + std::to_string(m.Timestamp).substr(0, 7));
  auto [empty, e3] = r.ReadOneMessage();
  ASSERT_FALSE(e3);
  EXPECT_TRUE(empty.Body.empty());
  // A file that ends exactly between two records gives the plain end-of-file error, not the
  // unexpected one used for a cut record.
  auto [none, e4] = r.ReadOneMessage();
  EXPECT_TRUE(e4.Is(vornikerrors::ErrEOF));
}

TEST_F(DumpFileTest, OldVersionWarnsAndCutRecordsEnd) {
  fs::path p = dir_ / "old.mrvd";
  // version 2, type 1, length 4, time 0, magic, body "abcd"; then a record that claims 1 GiB.
  std::vector<uint8_t> f = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 'M', 'R', 'V', 'D', 'a', 'b', 'c', 'd',
                            0, 0, 0, 3, 0, 0, 0, 1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'M', 'R', 'V', 'D', 'x'};
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
  std::vector<std::string> warns;
  vorniklog::DefaultLogger().Init({[&](vorniklog::Option& o) {
    o.IsToStdout = false;
    o.HookBackendOutFn = [&](vorniklog::Level l, std::span<const uint8_t> b) {
      if (l == vorniklog::LevelWarn) warns.emplace_back(b.begin(), b.end());
    };
  }});
  DumpFile r;
  ASSERT_FALSE(r.OpenToRead(p));
  auto [m, e] = r.ReadOneMessage();
  // Set up again before the checks, because the hook holds a reference to the local warns.
  vorniklog::DefaultLogger().Init();
  EXPECT_FALSE(e);
  EXPECT_EQ(std::string(m.Body.begin(), m.Body.end()), "abcd");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("invalid ver. ver=2"), std::string::npos);
  auto [cut, e2] = r.ReadOneMessage();
  EXPECT_TRUE(e2.Is(vornikerrors::ErrUnexpectedEOF));
  EXPECT_EQ(cut.Body.size(), 1u);  // only what the file holds was allocated
}

TEST_F(DumpFileTest, UnopenablePathFailsAndLaterWritesFail) {
  // A regular file stands where a folder is needed, so the parent folder can't be created.
  fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  DumpFile d;
  EXPECT_TRUE(d.OpenToWrite(blocker / "sub" / "x.mrvd"));
  EXPECT_TRUE(d.WriteWithType({}, 1));
  EXPECT_FALSE(d.Close());
}

TEST_F(DumpFileTest, RequestPathsStayInTheDumpFolder) {
  const std::string wd = dir_.string();
  const std::string root = wd + "/dump/";
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"a.mrvd", root + "a.mrvd"},
      {"dump/a.mrvd", root + "a.mrvd"},
      {"cam/1/a.mrvd", root + "cam/1/a.mrvd"},
      {root + "b.mrvd", root + "b.mrvd"},
      {"x/../a.mrvd", root + "a.mrvd"},
      {"../a.mrvd", ""},
      {"dump/../../etc/passwd", ""},
      {"/etc/passwd", ""},
      {"/tmp/x.mrvd", ""},
      {"", ""},
      {"dump", ""},
      {"dump/", ""},
  };
  for (const auto& c : cases) {
    auto r = ConfineDumpPath(c.in, wd);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the assertion fails, and then r has a value, so
      // reading it here is valid.
      ASSERT_FALSE(r.has_value()) << c.in << " -> " << *r;
      EXPECT_TRUE(r.error().Is(ErrDumpPathRefused));
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // A link inside the folder that points out of it is refused.
  fs::create_directories(dir_ / "dump");
  // By its text alone out/x.mrvd lies inside the dump folder; only following the link shows that
  // it lands in /tmp.
  fs::create_directory_symlink("/tmp", dir_ / "dump" / "out");
  EXPECT_FALSE(ConfineDumpPath("out/x.mrvd", wd).has_value());
}

}  // namespace
}  // namespace base
