/*
 * These tests pin down how an Auth record writes and checks RTSP credentials and how AuthThrottle
 * slows down repeated wrong answers. The server cases rest on the nonce that MakeAuthenticate
 * leaves in ServerNonce, so a record has to issue its Digest challenge before it can accept an
 * answer to it. The client cases compare MakeAuthorization with literal strings and with hashes
 * worked out beside it, then feed one side's output to the other. The throttle cases run on a
 * clock that stands still until the test moves it, which lets them check exact refusal times and
 * the bound on the table.
 */
#include "vidadedav/pkg/rtsp/auth.h"

#include <gtest/gtest.h>

#include <regex>

#include "lib/pkg/web/jsonx.h"
#include "vidadedav/utils/vornikmd5/md5.h"

namespace rtsp {
namespace {

std::string Basic(const std::string& userPass) { return "Basic " + jsonx::Base64Encode(userPass, false, true); }

TEST(RtspAuth, Challenges) {
  Auth a;
  EXPECT_EQ(a.MakeAuthenticate("Basic"), "Basic realm=\"Brisal\"");
  std::string d1 = a.MakeAuthenticate("Digest");
  std::string n1 = a.ServerNonce;
  // The pattern must match the whole string, so a further parameter such as an algorithm would
  // fail here too.
  EXPECT_TRUE(std::regex_match(d1, std::regex(R"(Digest realm="Brisal", nonce="[0-9a-f]{32}")"))) << d1;
  // A second challenge replaces the stored nonce, so an answer to the first one no longer fits
  // this record.
  a.MakeAuthenticate("Digest");
  EXPECT_NE(a.ServerNonce, n1);
  EXPECT_EQ(a.MakeAuthenticate("Bearer"), "");
}

TEST(RtspAuth, ServerChecks) {
  struct Case {
    const char* name;
    std::string header;
    bool parseOk;
    bool accepted;
  };
  Auth challenge;
  challenge.MakeAuthenticate("Digest");
  const std::string nonce = challenge.ServerNonce;
  // Builds a client's answer by hand for user admin and method DESCRIBE. The check below has to
  // name the same method, because it is hashed into HA2.
  auto digest = [&](const std::string& pass, const std::string& n, const char* algo) {
    std::string ha1 = vornikmd5::Md5("admin:Brisal:" + pass);
    std::string ha2 = vornikmd5::Md5(std::string("DESCRIBE:rtsp://h/live/a"));
    return "Digest username=\"admin\", realm=\"Brisal\", nonce=\"" + n + "\", uri=\"rtsp://h/live/a\", response=\"" +
           vornikmd5::Md5(ha1 + ":" + n + ":" + ha2) + "\"" + algo;
  };
  // Parsing and acceptance are separate results: an unknown scheme parses without error yet is
  // refused. The old nonce row carries a hash that is right for its own nonce, so it fails just
  // because that nonce is not the one in ServerNonce.
  const Case cases[] = {
      {"basic right", Basic("admin:s3cret"), true, true},
      {"basic wrong password", Basic("admin:nope"), true, false},
      {"basic with two colons", Basic("admin:s3:cret"), false, false},
      {"basic not base64", "Basic !!!", false, false},
      {"digest right", digest("s3cret", nonce, ", algorithm=\"MD5\""), true, true},
      {"digest algorithm unquoted", digest("s3cret", nonce, ", algorithm=MD5"), true, true},
      {"digest wrong password", digest("nope", nonce, ""), true, false},
      {"digest old nonce", digest("s3cret", "00000000000000000000000000000000", ""), true, false},
      {"other scheme", "Bearer x", true, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a copy that has the challenge's nonce but none of the fields parsed
    // from an earlier header.
    Auth a = challenge;
    EXPECT_EQ(!a.ParseAuthorization(c.header), c.parseOk) << c.name;
    // The check runs after a failed parse as well, and must then refuse.
    EXPECT_EQ(a.CheckAuthorization("DESCRIBE", "admin", "s3cret"), c.accepted) << c.name;
  }
  // Without a challenge of this connection no Digest answer passes.
  Auth fresh;
  (void)fresh.ParseAuthorization(digest("s3cret", nonce, ""));
  EXPECT_FALSE(fresh.CheckAuthorization("DESCRIBE", "admin", "s3cret"));
}

TEST(RtspAuth, ClientAnswers) {
  Auth none;
  // Without a user name the challenge is not answered, and the request goes out with no
  // Authorization.
  none.FeedWwwAuthenticate({"Basic realm=\"x\""}, "", "");
  EXPECT_EQ(none.MakeAuthorization("DESCRIBE", "rtsp://h/a"), "");

  Auth b;
  b.FeedWwwAuthenticate({"Basic realm=\"cam\""}, "u", "p");
  EXPECT_EQ(b.MakeAuthorization("DESCRIBE", "rtsp://h/a"), "Basic dTpw");

  Auth d;
  d.FeedWwwAuthenticate({"Digest realm=\"cam\", nonce=\"abc\""}, "u", "p");
  // The challenge names no algorithm, so MD5 is filled in and also sent back in the answer.
  EXPECT_EQ(d.Algorithm, "MD5");
  std::string want = vornikmd5::Md5(vornikmd5::Md5(std::string("u:cam:p")) + ":abc:" +
                                    vornikmd5::Md5(std::string("SETUP:rtsp://h/a")));
  EXPECT_EQ(d.MakeAuthorization("SETUP", "rtsp://h/a"),
            "Digest username=\"u\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://h/a\", response=\"" + want +
                "\", algorithm=\"MD5\"");

  // What our client answers, our server accepts.
  Auth srv;
  std::string ch = srv.MakeAuthenticate("Digest");
  Auth cli;
  cli.FeedWwwAuthenticate({ch}, "admin", "pw");
  // The copy is taken after the challenge was made and therefore knows the nonce that the client
  // hashed.
  Auth check = srv;
  (void)check.ParseAuthorization(cli.MakeAuthorization("ANNOUNCE", "rtsp://h/live/a"));
  EXPECT_TRUE(check.CheckAuthorization("ANNOUNCE", "admin", "pw"));
}

// A fake clock: the steps are minutes long.
struct ThrottleFixture {
  // Starts well past the zero time point that a new Entry holds in its time fields.
  AuthThrottle::Clock::time_point t{std::chrono::hours(1000)};
  AuthThrottle throttle;
  // The clock function captures this, so a fixture must not be copied or moved.
  explicit ThrottleFixture(size_t maxEntries = 4096)
      : throttle(AuthThrottle::Options{.MaxEntries = maxEntries, .Now = [this] { return t; }}) {}
  void Fail(const std::string& a, int n) {
    for (int i = 0; i < n; ++i) throttle.Failed(a);
  }
};

TEST(RtspAuthThrottle, RefusalGrowsWithTheFailuresOfOneAddress) {
  using std::chrono::minutes;
  struct Case {
    int failures;
    AuthThrottle::Clock::duration refused;
  };
  // The rows sit on both sides of each step: 2 failures refuse nothing, 3 to 5 give a minute, 6 to
  // 8 ten minutes, 9 and more an hour. The clock does not move, so Refused returns the full time.
  for (const Case& c : {Case{1, {}}, Case{2, {}}, Case{3, minutes(1)}, Case{5, minutes(1)}, Case{6, minutes(10)},
                        Case{8, minutes(10)}, Case{9, minutes(60)}, Case{30, minutes(60)}}) {
    ThrottleFixture f;
    f.Fail("10.0.0.1", c.failures);
    EXPECT_EQ(f.throttle.Refused("10.0.0.1"), c.refused) << c.failures;
    EXPECT_EQ(f.throttle.Refused("10.0.0.2"), AuthThrottle::Clock::duration{}) << c.failures;
  }
}

TEST(RtspAuthThrottle, RefusalEndsAndSuccessForgets) {
  ThrottleFixture f;
  f.Fail("a", 3);
  f.t += std::chrono::seconds(59);
  EXPECT_GT(f.throttle.Refused("a"), AuthThrottle::Clock::duration{});
  // At exactly 60 seconds the refusal is over; at 59 it still held.
  f.t += std::chrono::seconds(1);
  EXPECT_EQ(f.throttle.Refused("a"), AuthThrottle::Clock::duration{});
  // The count goes on: three more make the 10-minute step.
  f.Fail("a", 3);
  EXPECT_EQ(f.throttle.Refused("a"), std::chrono::minutes(10));
  // Success removes the entry even while the 10 minutes are running. The two failures that follow
  // count from zero; added to the old six they would refuse again.
  f.throttle.Succeeded("a");
  EXPECT_EQ(f.throttle.Size(), 0u);
  f.Fail("a", 2);
  EXPECT_EQ(f.throttle.Refused("a"), AuthThrottle::Clock::duration{});
}

TEST(RtspAuthThrottle, TableIsBoundedAndEntriesExpire) {
  ThrottleFixture f(3);
  f.Fail("locked", 9);
  f.t += std::chrono::minutes(1);
  // Each new address wants a place in a table of three, which forces entries out again and again.
  for (int i = 0; i < 100; ++i) f.Fail("x" + std::to_string(i), 1);
  EXPECT_LE(f.throttle.Size(), 3u);
  // The address refused longest is the last to give up its place.
  EXPECT_GT(f.throttle.Refused("locked"), AuthThrottle::Clock::duration{});
  // Two hours exceed both the 60-minute refusal and the hour for which an entry is remembered.
  f.t += std::chrono::hours(2);
  EXPECT_EQ(f.throttle.Refused("locked"), AuthThrottle::Clock::duration{});
  f.Fail("y", 3);
  EXPECT_EQ(f.throttle.Refused("y"), std::chrono::minutes(1));
  EXPECT_LE(f.throttle.Size(), 3u);
}

}  // namespace
}  // namespace rtsp
