#include "vidadedav/pkg/logic/server_manager_auth.h"

#include <gtest/gtest.h>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace logic {
namespace {

base::SubStartInfo Sub(const char* protocol, const std::string& stream, const std::string& query) {
  base::SubStartInfo i;
  i.SessionEventCommonInfo.Protocol = protocol;
  i.SessionEventCommonInfo.EventCommonInfo.StreamName = stream;
  i.SessionEventCommonInfo.UrlParam = query;
  return i;
}

TEST(SimpleAuth, SecretTable) {
  SimpleAuthSettings s;
  s.Key = "key";
  s.DangerousMorvoSecret = "master";
  s.SubHttpflvEnable = true;
  SimpleAuthCtx auth(s);
  const std::string md5 = vornikmd5::Md5(std::string("keycam1"));
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    const vornikerrors::Error* want;  // null: admitted; &kBad: any other error
  };
  static const vornikerrors::Error kBad = vornikerrors::Error::New("query error");
  const Case cases[] = {
      {"vaz_secret=" + md5, nullptr},
      {"vaz_secret=" + upper, nullptr},                     // the value is lower-cased first
      {"a=1&vaz_secret=" + md5 + "&vaz_secret=x", nullptr},  // the first value counts
      {"vaz_secret=%4D%41STER", nullptr},                   // percent-decoded, then lower-cased
      {"vaz_secret=master", nullptr},
      {"", &ErrSimpleAuthParamNotFound},
      {"vaz_secret=", &ErrSimpleAuthParamNotFound},
      {"other=" + md5, &ErrSimpleAuthParamNotFound},
      {"vaz_secret=" + md5.substr(1), &ErrSimpleAuthFailed},
      {"vaz_secret=" + vornikmd5::Md5(std::string("keycam2")), &ErrSimpleAuthFailed},
      {"vaz_secret=%zz", &kBad},
      {"vaz_secret=" + md5 + ";x=1", &kBad},
  };
  for (const auto& c : cases) {
    auto err = auth.OnSubStart(Sub(base::SessionProtocolFlvStr, "cam1", c.query));
    if (!c.want)
      EXPECT_FALSE(err) << c.query << ": " << err.Text();
    else if (c.want == &kBad)
      EXPECT_TRUE(err && !err.Is(ErrSimpleAuthFailed) && !err.Is(ErrSimpleAuthParamNotFound)) << c.query;
    else
      EXPECT_TRUE(err.Is(*c.want)) << c.query << ": " << err.Text();
  }
}

TEST(SimpleAuth, MasterTokenWithCapitalsNeverMatches) {
  SimpleAuthSettings s;
  s.DangerousMorvoSecret = "Master";
  s.SubRtmpEnable = true;
  SimpleAuthCtx auth(s);
  for (const char* q : {"vaz_secret=Master", "vaz_secret=master"})
    EXPECT_TRUE(auth.OnSubStart(Sub(base::SessionProtocolRtmpStr, "x", q)).Is(ErrSimpleAuthFailed)) << q;
}

// The token check of recording files: every switch off still checks, and with no key only the
// master token passes (anyone can compute the digest of an empty key).
TEST(SimpleAuth, KeyedTokenCheck) {
  SimpleAuthSettings s;
  s.DangerousMorvoSecret = "master";
  SimpleAuthCtx auth(s);
  const std::string emptyKeyDigest = "vaz_secret=" + vornikmd5::Md5(std::string("dev_ch"));
  EXPECT_FALSE(auth.CheckToken("dev_ch", emptyKeyDigest, false));
  EXPECT_TRUE(auth.CheckToken("dev_ch", emptyKeyDigest, true).Is(ErrSimpleAuthFailed));
  EXPECT_FALSE(auth.CheckToken("dev_ch", "vaz_secret=master", true));
  s.Key = "k";
  SimpleAuthCtx keyed(s);
  EXPECT_FALSE(keyed.CheckToken("dev_ch", "vaz_secret=" + vornikmd5::Md5(std::string("kdev_ch")), true));
  EXPECT_TRUE(keyed.CheckToken("dev_ch2", "vaz_secret=" + vornikmd5::Md5(std::string("kdev_ch")), true));
  EXPECT_TRUE(keyed.CheckToken("dev_ch", "", true).Is(ErrSimpleAuthParamNotFound));
}

TEST(SimpleAuth, SwitchesPerProtocol) {
  SimpleAuthSettings s;
  s.PubRtmpEnable = true;
  s.SubHttptsEnable = true;
  s.HlsM3u8Enable = false;
  SimpleAuthCtx auth(s);
  base::PubStartInfo pub;
  pub.SessionEventCommonInfo.Protocol = base::SessionProtocolRtmpStr;
  EXPECT_TRUE(auth.OnPubStart(pub)) << "RTMP publishers are checked";
  pub.SessionEventCommonInfo.Protocol = base::SessionProtocolRtspStr;
  EXPECT_FALSE(auth.OnPubStart(pub));
  EXPECT_FALSE(auth.OnSubStart(Sub(base::SessionProtocolRtmpStr, "x", "")));
  EXPECT_TRUE(auth.OnSubStart(Sub(base::SessionProtocolTsStr, "x", "")));
  // WebRTC and SRT players and publishers are checked whenever those of another protocol are.
  SimpleAuthCtx off(SimpleAuthSettings{});
  for (const char* unswitched : {base::SessionProtocolRtcStr, base::SessionProtocolSrtStr}) {
    SCOPED_TRACE(unswitched);
    EXPECT_TRUE(auth.OnSubStart(Sub(unswitched, "x", "")));
    pub.SessionEventCommonInfo.Protocol = unswitched;
    EXPECT_TRUE(auth.OnPubStart(pub));
    EXPECT_FALSE(off.OnSubStart(Sub(unswitched, "x", "")));
    EXPECT_FALSE(off.OnPubStart(pub));
  }
  // HTTP- and WebSocket-fMP4 players too, with the token of the name without ".mp4".
  SimpleAuthSettings keyed = s;
  keyed.Key = "k";
  SimpleAuthCtx fmp4(keyed);
  EXPECT_TRUE(fmp4.OnSubStart(Sub(base::SessionProtocolFmp4Str, "cam1", "")).Is(ErrSimpleAuthParamNotFound));
  EXPECT_FALSE(fmp4.OnSubStart(Sub(base::SessionProtocolFmp4Str, "cam1", "vaz_secret=" + vornikmd5::Md5(std::string("kcam1")))));
  EXPECT_FALSE(off.OnSubStart(Sub(base::SessionProtocolFmp4Str, "cam1", "")));
  // HLS viewer sessions pass here: their playlists and segments are checked by OnHls.
  EXPECT_FALSE(auth.OnSubStart(Sub(base::SessionProtocolHlsStr, "x", "")));
  EXPECT_FALSE(auth.OnHls("x", ""));
}

}  // namespace
}  // namespace logic
