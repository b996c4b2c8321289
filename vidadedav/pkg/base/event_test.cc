/*
 * Pins the JSON form of the event and control records, mostly by comparing whole strings, so a
 * changed key, order or default fails a test. A fake session feeds session2EventCommonInfo for the
 * session events. The other tests cover null lists, unusual keys, embedded replies and the
 * decoding of requests and notification bodies.
 */
#include "vidadedav/pkg/base/event.h"

#include <gtest/gtest.h>

#include "lib/pkg/web/jsonx.h"

namespace base {
namespace {

// Wraps a real BasicSessionStat, so the id, protocol and base type come from the code in use and
// not from the test. The 5 bytes added in the constructor reappear as read_bytes_sum.
class FakeSession : public ISession {
 public:
  FakeSession() : stat_(NewBasicSessionStat(SessionTypeRtmpPull, "")) { stat_.AddReadBytes(5); }
  std::string AppName() override { return app; }
  StatSession GetStat() override { return stat_.GetStat(); }
  std::pair<bool, bool> IsAlive() override { return stat_.IsAlive(); }
  std::string RawQuery() override { return "k=v"; }
  std::string StreamName() override { return "cam1"; }
  std::string UniqueKey() override { return stat_.UniqueKey(); }
  void UpdateStat(uint32_t s) override { stat_.UpdateStat(s); }
  std::string Url() override { return "rtmp://h/live/cam1?k=v"; }
  // Empty at first, which makes app_name disappear from the JSON; the test sets it later to see
  // the key return.
  std::string app;

 private:
  BasicSessionStat stat_;
};

TEST(Event, SessionEventWithoutAppName) {
  FakeSession s;
  PubStartInfo info{session2EventCommonInfo(s)};
  std::string j = jsonx::Marshal(info);
  // The session id is generated, so the expected text is joined around UniqueKey. There is no
  // app_name between server_addr and stream_name, because omitempty drops it.
  EXPECT_EQ(j, R"({"server_id":"","server_addr":"","stream_name":"cam1","session_id":")" + s.UniqueKey() +
                   R"(","protocol":"RTMP","base_type":"PULL","remote_addr":"","url":"rtmp://h/live/cam1?k=v",)"
                   R"("url_param":"k=v","has_in_session":false,"has_out_session":false,"read_bytes_sum":5,)"
                   R"("wrote_bytes_sum":0})");
  s.app = "live";
  // With a name set, the key takes its place right after server_addr, in the order of the
  // reflection list.
  EXPECT_NE(jsonx::Marshal(SubStopInfo{session2EventCommonInfo(s)}).find(R"("server_addr":"","app_name":"live",)"),
            std::string::npos);
}

TEST(Event, NullsAndOddKeys) {
  // Default-built bodies keep their list and pointer keys and write them as null.
  EXPECT_EQ(jsonx::Marshal(UpdateInfo{}), R"({"server_id":"","server_addr":"","groups":null})");
  EXPECT_EQ(jsonx::Marshal(StatInfo{}), R"({"server_id":"","server_addr":"","stat":null})");
  EXPECT_EQ(jsonx::Marshal(FramesInfo{}), R"({"server_id":"","server_addr":"","frame_infos":null})");
  RtmpConnectInfo c;
  c.FlashVer = "FMLE/3.0";
  c.TcUrl = "rtmp://h/live";
  EXPECT_EQ(jsonx::Marshal(c),
            R"({"server_id":"","server_addr":"","session_id":"","remote_addr":"","flashVer":"FMLE/3.0","tcUrl":"rtmp://h/live"})");
  // Filled by position, so this also fixes the member order of MorvoInfo.
  MorvoInfo m{"s1", "b", "v0.0.1", "v0.0.1", "v0.0.1", "v0.0.1", "t"};
  EXPECT_EQ(jsonx::Marshal(m),
            R"({"server_id":"s1","bin_info":"b","version":"v0.0.1","api_version":"v0.0.1","notify_version":"v0.0.1","WebUiVersion":"v0.0.1","start_time":"t"})");
  HlsMakeFmp4Info f;
  f.Duration = 2.5;
  EXPECT_EQ(jsonx::Marshal(f),
            R"({"server_id":"","server_addr":"","event":"","cwd":"","fmp4_file":"","live_m3u8_file":"",)"
            R"("record_m3u8_file":"","init_fmp4_file":"","id":0,"duration":2.5})");
}

TEST(Event, ReplyRecordsEmbedTheBasicPart) {
  ApiCtrlStartRtpPubResp r;
  r.Data = {"s", "PSPUB1", 30000};
  EXPECT_EQ(jsonx::Marshal(r),
            R"({"error_code":0,"desp":"","data":{"stream_name":"s","session_id":"PSPUB1","port":30000}})");
  // The outer braces build the reply and the inner ones its embedded basic part.
  EXPECT_EQ(jsonx::Marshal(ApiCtrlKickSessionResp{{1000, "succ"}}), R"({"error_code":1000,"desp":"succ"})");
}

TEST(Event, RequestDecoding) {
  ApiCtrlStartRelayPushReq push;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"STREAM_NAME":"a","session_id":"x","push_url":"rtmp://h/l/a"})", push));
  EXPECT_EQ(push.StreamName, "a");  // keys match without regard to case
  EXPECT_EQ(push.SessionId, "");    // "session_id" is not "SessionId"
  // Decodes into the same object as before; only SessionId is checked, since that is the key under
  // test.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"sessionid":"x"})", push));
  EXPECT_EQ(push.SessionId, "x");

  ApiCtrlStartPullRtpReq pull;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"stream_name":"a","port":"30000","ip":"127.0.0.1"})", pull));
  EXPECT_EQ(pull.Port, "30000");
  // A number where a string is declared is a decode error and isn't converted.
  EXPECT_FALSE(jsonx::Unmarshal(R"({"port":30000})", pull));

  ApiCtrlDelRelayPushReq del;
  ASSERT_TRUE(jsonx::Unmarshal(R"({"stream_name":"a","session_ids":["P1","P2"]})", del));
  EXPECT_EQ(del.SessionIds, (std::vector<std::string>{"P1", "P2"}));

  // Notification bodies read back (the application's callbacks): embedded keys in place.
  SubStartInfo sub;
  // These flat keys have to find their way through two embedded levels, into the common part and
  // the session part.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"server_id":"s1","app_name":"live","stream_name":"c","session_id":"FLVPUBSUB3","url_param":"token=x","has_in_session":true})", sub));
  EXPECT_EQ(sub.SessionEventCommonInfo.EventCommonInfo.ServerId, "s1");
  EXPECT_EQ(sub.SessionEventCommonInfo.EventCommonInfo.AppName, "live");
  EXPECT_EQ(sub.SessionEventCommonInfo.SessionId, "FLVPUBSUB3");
  EXPECT_EQ(sub.SessionEventCommonInfo.UrlParam, "token=x");
  EXPECT_TRUE(sub.SessionEventCommonInfo.HasInSession);
  UpdateInfo upd;
  // "pub" holds an object whose session_id goes into an embedded StatSession, beside its own
  // delay_ms. A null for "pushs" is accepted like an empty list.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"groups":[{"stream_name":"a","pub":{"session_id":"PSPUB1","delay_ms":5},"subs":[{"session_id":"RTSPSUB2"}],"pushs":null}]})", upd));
  ASSERT_EQ(upd.Groups.size(), 1u);
  EXPECT_EQ(upd.Groups[0].StatPub.StatSession.SessionId, "PSPUB1");
  EXPECT_EQ(upd.Groups[0].StatPub.DelayMs, 5);
  ASSERT_EQ(upd.Groups[0].StatSubs.size(), 1u);
  EXPECT_EQ(upd.Groups[0].StatSubs[0].StatSession.SessionId, "RTSPSUB2");

  ApiCtrlStartRtpPubReq rtp;
  // The keys left out, such as timeout_ms, are no error. Port is a JSON number here, unlike in the
  // pull request above.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"stream_name":"a","port":30000,"network":"TCPA","is_tcp_flag":1,"debug_dump_packet":"x.mrvd"})", rtp));
  EXPECT_EQ(rtp.Port, 30000);
  EXPECT_EQ(rtp.Network, "TCPA");
}

}  // namespace
}  // namespace base
