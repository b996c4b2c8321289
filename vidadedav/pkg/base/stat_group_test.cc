#include "vidadedav/pkg/base/stat_group.h"

#include <gtest/gtest.h>

namespace base {
namespace {

RtmpMsg Msg(uint8_t type, std::vector<uint8_t> p) {
  RtmpMsg m;
  m.Header.MsgTypeId = type;
  m.Payload = SharedBytes::Adopt(std::move(p));
  return m;
}
const RtmpMsg kVideo = Msg(kRtmpTypeIdVideo, {0x17, 0x01, 0, 0, 0});
const RtmpMsg kAudio = Msg(kRtmpTypeIdAudio, {0xAF, 0x01});
const RtmpMsg kMeta = Msg(kRtmpTypeIdMetadata, {0x02});

TEST(PeriodRecord, FirstSecondIsStillOpen) {
  PeriodRecord r(32);
  r.Add(100, kVideo);
  StatGroup g;
  g.GetFrameInfosFrom(r);
  EXPECT_TRUE(g.FrameInfos.empty());
}

TEST(PeriodRecord, CompleteSecondsAreCopiedOnce) {
  PeriodRecord r(32);
  r.Add(100, kVideo);
  r.Add(100, kAudio);
  r.Add(101, kVideo);
  StatGroup g;
  g.GetFrameInfosFrom(r);
  ASSERT_EQ(g.FrameInfos.size(), 1u);
  const RecordPerSec& s = g.FrameInfos[0];
  EXPECT_EQ(s.UnixSec, 100);
  EXPECT_EQ(s.V, 1u);
  EXPECT_EQ(s.A, 1u);
  ASSERT_TRUE(s.Videos && s.Audios);
  EXPECT_TRUE((*s.Videos)[0].IsKey);
  EXPECT_EQ((*s.Videos)[0].Codec, "H264");
  EXPECT_EQ((*s.Audios)[0].Type, "audio");
  g.GetFrameInfosFrom(r);
  EXPECT_TRUE(g.FrameInfos.empty());
}

TEST(PeriodRecord, WindowWrapsAroundTheRing) {
  PeriodRecord r(32);
  for (int64_t s = 100; s <= 131; ++s) r.Add(s, kVideo);  // slots 4..31, then 0..3
  StatGroup g;
  g.GetFrameInfosFrom(r);
  ASSERT_EQ(g.FrameInfos.size(), 31u);
  EXPECT_EQ(g.FrameInfos.front().UnixSec, 100);
  EXPECT_EQ(g.FrameInfos[27].UnixSec, 127);  // slot 31
  EXPECT_EQ(g.FrameInfos[28].UnixSec, 128);  // slot 0
  EXPECT_EQ(g.FrameInfos.back().UnixSec, 130);
  r.Add(132, kVideo);
  g.GetFrameInfosFrom(r);
  ASSERT_EQ(g.FrameInfos.size(), 1u);
  EXPECT_EQ(g.FrameInfos[0].UnixSec, 131);
}

TEST(PeriodRecord, MetadataCountsAsAudioAndReusedListsAreEmptyNotNull) {
  PeriodRecord r(3);
  r.Add(10, kMeta);  // slot 1
  r.Add(11, kVideo);
  StatGroup g;
  g.GetFrameInfosFrom(r);
  ASSERT_EQ(g.FrameInfos.size(), 1u);
  EXPECT_EQ(g.FrameInfos[0].A, 1u);
  EXPECT_EQ((*g.FrameInfos[0].Audios)[0].Type, "metadata");
  // Never-filled video list is null.
  std::string j = jsonx::Marshal(g.FrameInfos[0]);
  EXPECT_NE(j.find(R"("videos":null)"), std::string::npos) << j;
  r.Add(12, kVideo);
  r.Add(13, kVideo);  // slot 1 again: its audio list was filled before, now emptied
  g.GetFrameInfosFrom(r);
  ASSERT_EQ(g.FrameInfos.size(), 2u);
  EXPECT_EQ(g.FrameInfos[0].UnixSec, 11);
  EXPECT_EQ(g.FrameInfos[1].UnixSec, 12);
  r.Add(14, kVideo);
  g.GetFrameInfosFrom(r);
  ASSERT_EQ(g.FrameInfos.size(), 1u);
  EXPECT_EQ(g.FrameInfos[0].UnixSec, 13);
  EXPECT_EQ(g.FrameInfos[0].A, 0u);
  j = jsonx::Marshal(g.FrameInfos[0]);
  EXPECT_NE(j.find(R"("audios":[])"), std::string::npos) << j;
}

TEST(StatGroup, JsonKeysAndNulls) {
  StatGroup g;
  g.StreamName = "d1_c1";
  g.FrameInfos.push_back({});
  std::string j = jsonx::Marshal(g);
  EXPECT_EQ(j.substr(0, 160),
            std::string(R"({"stream_name":"d1_c1","app_name":"","audio_codec":"","video_codec":"","video_width":0,)"
                        R"("video_height":0,"idle_start_at":0,"record_plan_enabled":false,"pub":{"session_id":"")")
                .substr(0, 160));
  EXPECT_NE(j.find(R"("write_bitrate_kbits":0,"packet_loss_rate":0,"delay_ms":0},"subs":null,"pull":{"session_id")"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("pull_url":""},"pushs":null})"), std::string::npos) << j;
  EXPECT_EQ(j.find("frame"), std::string::npos);
  g.StatSubs.push_back({});
  EXPECT_NE(jsonx::Marshal(g).find(R"("subs":[{"session_id":"")"), std::string::npos);
}

TEST(FrameInfo, JsonKeys) {
  RtmpMsg m = Msg(kRtmpTypeIdVideo, {0x27, 0x01, 0, 0, 5});
  m.Header.TimestampAbs = 40;
  m.Id = 9;
  EXPECT_EQ(jsonx::Marshal(NewFrameInfo(m)),
            R"({"type":"video","create_time":"0001-01-01 00:00:00.000","size":5,"seqence_number":9,"pts":45,)"
            R"("dts":40,"cts":5,"codec":"H264","data":"00000000  27 01 00 00 05                                    |'....|\n","is_key":false})");
}

}  // namespace
}  // namespace base
