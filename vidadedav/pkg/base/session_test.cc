/*
 * Checks the session records against exact keys, rates, log lines and JSON. The key counters
 * belong to the whole process, so the first test expects numbers that hold only while nothing
 * before it has drawn the same keys. It therefore has to run first, and repeating the tests within
 * one process would break it. Traffic is simulated either by adding bytes to a record or through
 * FakeConn, whose totals are set by hand.
 */
#include "vidadedav/pkg/base/session.h"

#include <gtest/gtest.h>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace base {
namespace {

// Captures the default logger's lines (the shared core) for one test.
class LogCapture {
 public:
  // The hook keeps a pointer to this object, so the capture must outlive the logging it observes.
  LogCapture() {
    vorniklog::DefaultLogger().Init({[this](vorniklog::Option& o) {
      o.IsToStdout = false;
      o.HookBackendOutFn = [this](vorniklog::Level, std::span<const uint8_t> b) { lines.emplace_back(b.begin(), b.end()); };
    }});
  }
  // Sets the logger up anew before lines is destroyed.
  ~LogCapture() { vorniklog::DefaultLogger().Init(); }
  std::vector<std::string> lines;
};

// Meets IStatable with the least possible: a GetStat that returns both totals by value.
struct FakeConn {
  struct Stat {
    uint64_t ReadBytesSum = 0;
    uint64_t WroteBytesSum = 0;
  } s;
  Stat GetStat() { return s; }
};

TEST(SessionStat, KeysProtocolAndBaseTypeByType) {
  // Each prefix counts on its own; the first key of a kind ends in 1.
  BasicSessionStat a = NewBasicSessionStat(SessionTypeSrtPull, "");
  // Drawn between the two SRTPULL keys to show that another prefix does not advance their count.
  BasicSessionStat g = NewBasicSessionStat(SessionTypeRtmpPull, "");
  BasicSessionStat b = NewBasicSessionStat(SessionTypeSrtPull, "");
  EXPECT_EQ(a.GetStat().SessionId, "SRTPULL1");
  EXPECT_EQ(a.GetStat().Protocol, "SRT");
  EXPECT_EQ(a.BaseType(), "PULL");
  EXPECT_EQ(b.UniqueKey(), "SRTPULL2");
  EXPECT_EQ(g.UniqueKey(), "RTMPPULL1");

  // Holds the 17 remaining types. The two pull types used above are left out because their
  // counters have already moved past 1.
  struct Case {
    SessionType t;
    const char* prefix;
    const char* protocol;
    const char* baseType;
  } cases[] = {
      {0x201, "RTMPPUBSUB", "RTMP", "PUBSUB"}, {0x204, "RTMPPUSH", "RTMP", "PUSH"},
      {0x302, "RTSPPUB", "RTSP", "PUB"},       {0x303, "RTSPSUB", "RTSP", "SUB"},
      {0x304, "RTSPPUSH", "RTSP", "PUSH"},     {0x305, "RTSPPULL", "RTSP", "PULL"},
      {0x403, "FLVPUBSUB", "FLV", "SUB"},      {0x405, "FLVPULL", "FLV", "PULL"},
      {0x503, "TSPUBSUB", "TS", "SUB"},        {0x602, "PSPUB", "PS", "PUB"},
      {0x703, "HLSSUB", "HLS", "SUB"},         {0x705, "HLSPULL", "HLS", "PULL"},
      {0x802, "SRTPUB", "SRT", "PUB"},         {0x803, "SRTSUB", "SRT", "SUB"},
      {0x902, "RTCPUB", "RTC", "PUB"},         {0x903, "RTCSUB", "RTC", "SUB"},
      {0xA03, "FMP4SUB", "FMP4", "SUB"},
  };
  for (auto& c : cases) {
    StatSession s = NewBasicSessionStat(c.t, "1.2.3.4:5").GetStat();
    // Each prefix occurs once in the table, so each key must be the first of its kind.
    EXPECT_EQ(s.SessionId, std::string(c.prefix) + "1") << c.t;
    EXPECT_EQ(s.Protocol, c.protocol) << c.t;
    EXPECT_EQ(s.BaseType, c.baseType) << c.t;
    EXPECT_EQ(s.RemoteAddr, "1.2.3.4:5");
    EXPECT_EQ(s.typ, c.t);
  }
  // Group keys have no session type but follow the same counting.
  EXPECT_EQ(GenUkGroup(), "GROUP1");
  EXPECT_EQ(GenUkGroup(), "GROUP2");
}

TEST(SessionStat, UnknownTypeLogsAndHasNoKey) {
  LogCapture cap;
  // The code is logged in decimal: 0x101 is 257.
  StatSession s = NewBasicSessionStat(0x101, "").GetStat();
  EXPECT_EQ(s.SessionId, "");
  EXPECT_EQ(s.Protocol, "");
  EXPECT_EQ(s.BaseType, "");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("unknown session type: [257]"), std::string::npos);
}

TEST(SessionStat, Bitrates) {
  BasicSessionStat pub = NewBasicSessionStat(SessionTypeRtspPub, "");
  // 1280000 * 8 / 1024 is 10000, and over 10 seconds that makes 1000.
  pub.AddReadBytes(1280000);
  // 10230 * 8 / 1024 truncates to 79, and 79 / 10 truncates to 7.
  pub.AddWriteBytes(1023 * 10);
  pub.UpdateStat(10);
  StatSession s = pub.GetStat();
  EXPECT_EQ(s.ReadBitrateKbits, 1000);
  EXPECT_EQ(s.WriteBitrateKbits, 7);
  EXPECT_EQ(s.BitrateKbits, 1000);
  // 800 bits are less than one unit of 1024, so the rate drops to 0 although bytes arrived.
  pub.AddReadBytes(100);
  pub.UpdateStat(1);  // only the 100 new bytes count
  EXPECT_EQ(pub.GetStat().ReadBitrateKbits, 0);

  BasicSessionStat sub = NewBasicSessionStat(SessionTypeFlvSub, "");
  // 8184 / 1024 truncates to 7. For a SUB session the write side must appear as the overall
  // bitrate.
  sub.AddWriteBytes(1023);
  sub.UpdateStat(1);
  EXPECT_EQ(sub.GetStat().BitrateKbits, 7);

  // "PUBSUB" fills both directions but not the media-direction bitrate.
  LogCapture cap;
  BasicSessionStat rtmp = NewBasicSessionStat(SessionTypeRtmpServerSession, "");
  FakeConn conn;
  // Over one second, 2048 bytes give 16 and 4096 bytes give 32.
  conn.s = {2048, 4096};
  rtmp.UpdateStatWitchConn(conn, 1);
  StatSession r = rtmp.GetStatWithConn(&conn);
  EXPECT_EQ(r.ReadBitrateKbits, 16);
  EXPECT_EQ(r.WriteBitrateKbits, 32);
  EXPECT_EQ(r.BitrateKbits, 0);
  EXPECT_EQ(r.ReadBytesSum, 2048u);
  // The single line comes from the one update with a non-zero interval; creating the record and
  // reading it log nothing.
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("invalid session base type. type=PUBSUB"), std::string::npos);
  // Zero interval: nothing changes, nothing fails.
  rtmp.UpdateStatWitchConn(conn, 0);
}

TEST(SessionStat, Liveness) {
  BasicSessionStat s = NewBasicSessionStat(SessionTypeRtspSub, "");
  // The first check only sets the baseline and reports alive even with no traffic.
  EXPECT_EQ(s.IsAlive(), std::make_pair(true, true));
  EXPECT_EQ(s.IsAlive(), std::make_pair(false, false));
  // A single byte is enough, and only the direction it went in counts as alive.
  s.AddWriteBytes(1);
  EXPECT_EQ(s.IsAlive(), std::make_pair(false, true));

  BasicSessionStat c = NewBasicSessionStat(SessionTypeRtmpPull, "");
  FakeConn conn;
  conn.s = {10, 10};
  EXPECT_EQ(c.IsAliveWitchConn(&conn), std::make_pair(true, true));
  // Without a connection the sums drop to zero: alive once, then not.
  EXPECT_EQ(c.IsAliveWitchConn<FakeConn>(nullptr), std::make_pair(true, true));
  EXPECT_EQ(c.IsAliveWitchConn<FakeConn>(nullptr), std::make_pair(false, false));
  // GetStatWithConn without a connection keeps the sums as they were.
  c.GetStatWithConn(&conn);
  // The sum is still 10 because a null connection leaves the stored totals untouched.
  EXPECT_EQ(c.GetStatWithConn<FakeConn>(nullptr).ReadBytesSum, 10u);
}

TEST(SessionStat, JsonHasElevenKeysAndNoType) {
  StatSession s;
  // Given a non-zero value so that a leak of the type into the output would show.
  s.typ = SessionTypeRtmpPull;
  // Compares the whole text, so the order of the keys is pinned as well as their names.
  EXPECT_EQ(jsonx::Marshal(s),
            R"({"session_id":"","protocol":"","base_type":"","remote_addr":"","start_time":"","last_update_at":0,)"
            R"("read_bytes_sum":0,"wrote_bytes_sum":0,"bitrate_kbits":0,"read_bitrate_kbits":0,"write_bitrate_kbits":0})");
}

TEST(SessionIdentity, Texts) {
  // Pins the exact text, including the library name appearing twice.
  EXPECT_EQ(VersionFull, "Brisal v0.0.1 (Brisal)");
  EXPECT_EQ(ServerName, "Brisal");
  EXPECT_EQ(UserAgent, "Brisal/");
  EXPECT_EQ(ToolText, "Brisal ");
  EXPECT_EQ(Realm, "Brisal");
  EXPECT_EQ(ErrSessionNotStarted.Text(), "vaz.base: session has not been started yet");
  EXPECT_GE(StartTime().size(), 19u);
}

TEST(SessionIdentity, StartBannerHasSixLines) {
  LogCapture cap;
  LogoutStartInfo();
  // The checks below go by position, so both the number and the order of the banner lines matter.
  ASSERT_EQ(cap.lines.size(), 6u);
  // Five of the six spaces belong to the padded label; the first separates it from the logger's
  // prefix.
  EXPECT_NE(cap.lines[0].find("[base]      start: "), std::string::npos);
  EXPECT_NE(cap.lines[2].find("      args: "), std::string::npos);
  EXPECT_NE(cap.lines[3].find("   bininfo: GitTag="), std::string::npos);
  EXPECT_NE(cap.lines[4].find("   version: Brisal v0.0.1 (Brisal)"), std::string::npos);
  EXPECT_NE(cap.lines[5].find("    github: Brisal"), std::string::npos);
}

}  // namespace
}  // namespace base
