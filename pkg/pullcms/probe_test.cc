#include <gtest/gtest.h>

#include "pkg/pullcms/test_peers.h"

namespace pullcms {
namespace {

using namespace pullcms::testing;
using namespace std::chrono_literals;

const std::expected<bool, std::string> kTrue(true);

class ProbeTest : public ::testing::Test {
 protected:
  // The camera prepares its media on DESCRIBE: its tests keep the usual limits.
  void SetUp() override { SetProbeLimitsForTest({}); }
  void ShortLines() { SetProbeLimitsForTest({2000ms, 300ms}); }
  void TearDown() override { SetProbeLimitsForTest({}); }
  std::expected<bool, std::string> Options(const std::string& url) { return loop.Run(GetOptionsStatus(url)); }
  std::expected<bool, std::string> Describe(const std::string& url) { return loop.Run(GetDescribeStatus(url)); }
  Loop loop;
};

TEST(ProbeTarget, DefaultPortAndRequestAddress) {
  struct Case {
    std::string url, host, port, optionsUri, describeUri;
  } cases[] = {
      {"rtsp://cam.local/live", "cam.local", "554", "rtsp://cam.local/live", "rtsp://cam.local:554/live"},
      {"rtsp://10.0.0.9:8554/a?x=1", "10.0.0.9", "8554", "rtsp://10.0.0.9:8554/a?x=1", "rtsp://10.0.0.9:8554/a?x=1"},
      // The credentials stay out of the request line.
      {"rtsp://u:p%40w@10.0.0.9/s", "10.0.0.9", "554", "rtsp://10.0.0.9/s", "rtsp://10.0.0.9:554/s"},
      {"rtsp://u@10.0.0.9:8554/s", "10.0.0.9", "8554", "rtsp://10.0.0.9:8554/s", "rtsp://10.0.0.9:8554/s"},
      {"rtsp://[::1]/s", "::1", "554", "rtsp://[::1]/s", "rtsp://[::1]:554/s"},
      {"rtmp://10.0.0.9/app/s", "10.0.0.9", "554", "rtmp://10.0.0.9/app/s", "rtmp://10.0.0.9:554/app/s"},
  };
  for (const auto& c : cases) {
    auto o = OptionsTarget(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(o->uri, c.optionsUri) << c.url;
    auto d = DescribeTarget(c.url);
    ASSERT_TRUE(d) << c.url;
    EXPECT_EQ(d->port, c.port) << c.url;
    EXPECT_EQ(d->uri, c.describeUri) << c.url;
  }
  auto creds = DescribeTarget("rtsp://u:p%40w@10.0.0.9/s");
  EXPECT_EQ(creds->user, "u");
  EXPECT_EQ(creds->password, "p@w");
}

TEST(ProbeTarget, RefusedAddresses) {
  struct Case {
    std::string url, prefix;
  } cases[] = {
      {"not a url", "failed to parse RTSP URL: "},
      {"rtsp://u:secret@10.0.0.9/a//b", "invalid RTSP URL: rtsp://***@10.0.0.9/a//b"},
      {"10.0.0.9/a", "failed to parse RTSP URL: "},
  };
  for (const auto& c : cases) {
    auto d = DescribeTarget(c.url);
    ASSERT_FALSE(d) << c.url;
    EXPECT_EQ(d.error().rfind(c.prefix, 0), 0u) << d.error();
    EXPECT_EQ(d.error().find("secret"), std::string::npos);
  }
  // OPTIONS does not care about a second "//".
  EXPECT_TRUE(OptionsTarget("rtsp://10.0.0.9/a//b"));
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(computeMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(computeMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // RFC 2617 3.5: HA1 and HA2 of its example (its qop answer 6629fae4... follows from them).
  EXPECT_EQ(computeMD5("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(computeMD5("GET:/dir/index.html"), "39aff3a2bab6126f332b942af96d3366");
  EXPECT_EQ(computeMD5("939e7578ed9e3c518a452acee763bce9:dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:"
                       "39aff3a2bab6126f332b942af96d3366"),
            "6629fae49393a05397450978507c4ef1");
  // Without qop: MD5(HA1:nonce:HA2).
  EXPECT_EQ(calculateResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                              "GET", "/dir/index.html"),
            "670fd8c2df070c60b045671b8b24ff02");
}

TEST(Redact, UserInfoNeverShown) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"rtsp://10.0.0.9/live", "rtsp://10.0.0.9/live"},
      {"rtsp://admin:pw@10.0.0.9:554/live", "rtsp://***@10.0.0.9:554/live"},
      {"rtsp://admin:p/w@10.0.0.9/live", "rtsp://***@10.0.0.9/live"},
      {"rtsp://admin:p?w#@10.0.0.9/live", "rtsp://***@10.0.0.9/live"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.out);
}

TEST_F(ProbeTest, OptionsAnswers) {
  ShortLines();
  Scripted unauthorized(loop.ex(), [](const std::string&, int) { return std::string("RTSP/1.0 401 Unauthorized\r\n\r\n"); });
  // An RTMP server reads the request as a bad handshake and answers bytes of its own.
  Scripted rtmp(loop.ex(), [](const std::string&, int) { return std::string("\x03\x00\x00garbage\n", 11); });
  Scripted closesAtOnce(loop.ex(), [](const std::string&, int) { return std::string(); });
  BlackHole hole;
  struct Case {
    std::string name, url;
    bool online;
    std::string errPrefix;  // empty: no error
  } cases[] = {
      {"401", Local(unauthorized.port()), false, ""},
      {"rtmp", "rtmp://127.0.0.1:" + std::to_string(rtmp.port()) + "/live/s", false, ""},
      {"closed port", Local(ClosedPort()), false, "failed to connect to RTSP server: dial tcp 127.0.0.1:"},
      {"closes before a line", Local(closesAtOnce.port()), false, "failed to read response: EOF"},
      {"black hole", Local(hole.port()), false, "failed to read response: i/o timeout"},
      {"unparsable", "::bad", false, "failed to parse RTSP URL: "},
  };
  for (const auto& c : cases) {
    auto r = Options(c.url);
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.online) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.error();
    }
  }
  // The request line carries the address as configured.
  ASSERT_FALSE(unauthorized.Requests().empty());
  EXPECT_EQ(unauthorized.Requests()[0], "OPTIONS " + Local(unauthorized.port()) + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
}

TEST_F(ProbeTest, AgainstTheCamera) {
  auto* cam = SharedCamera();
  ASSERT_NE(cam, nullptr) << "the GStreamer RTSP camera did not start";
  std::string user = Camera::kUser, pass = Camera::kPassword;
  EXPECT_EQ(Options(cam->Url("/open")), kTrue);
  EXPECT_EQ(Options(cam->Url("/auth", "x:y")), kTrue);
  EXPECT_EQ(Describe(cam->Url("/open")), kTrue);
  EXPECT_EQ(Describe(cam->Url("/auth", user + ":" + pass)), kTrue);
  for (const auto& userinfo : {user + ":wrong", std::string()}) {
    auto r = Describe(cam->Url("/auth", userinfo));
    ASSERT_FALSE(r) << userinfo;
    EXPECT_EQ(r.error().rfind("failed response: RTSP/1.0 401", 0), 0u) << r.error();
  }
}

TEST_F(ProbeTest, DescribeSecondRequestCarriesTheDigest) {
  const std::string challenge =
      "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\"\r\n"
      "Content-Length: 5\r\n\r\nhello";
  Scripted src(loop.ex(), [&](const std::string&, int i) {
    return i == 0 ? challenge : std::string("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
  });
  std::string uri = "rtsp://127.0.0.1:" + std::to_string(src.port()) + "/s";
  EXPECT_EQ(Describe("rtsp://ann:p%40ss@127.0.0.1:" + std::to_string(src.port()) + "/s"), kTrue);
  auto reqs = src.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "DESCRIBE " + uri + " RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 2\r\nUser-Agent: Ombrino\r\n\r\n");
  std::string response = calculateResponse("ann", "cam", "p@ss", "abc123", "DESCRIBE", uri);
  EXPECT_EQ(reqs[1], "DESCRIBE " + uri +
                         " RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 3\r\nUser-Agent: Ombrino\r\n"
                         "Authorization: Digest username=\"ann\", realm=\"cam\", nonce=\"abc123\", uri=\"" +
                         uri + "\", response=\"" + response + "\" \r\n\r\n");
}

TEST_F(ProbeTest, DescribeFailures) {
  ShortLines();
  // The challenge is not the third line: realm and nonce stay empty and the source refuses.
  Scripted late(loop.ex(), [](const std::string& req, int i) {
    if (i == 0)
      return std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nServer: x\r\nWWW-Authenticate: Digest realm=\"r\", "
                         "nonce=\"n\"\r\n\r\n");
    return std::string(req.find("realm=\"\", nonce=\"\"") != std::string::npos ? "RTSP/1.0 403 Forbidden\r\n\r\n"
                                                                                 : "RTSP/1.0 200 OK\r\n\r\n");
  });
  Scripted rtmp(loop.ex(), [](const std::string&, int) { return std::string("\x03garbage\n", 9); });
  BlackHole hole;
  Scripted silentAfterChallenge(loop.ex(), [](const std::string&, int i) {
    return i == 0 ? std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"r\"\r\n\r\n")
                  : std::string();
  });
  struct Case {
    std::string name, url, errPrefix;
  } cases[] = {
      {"challenge not third", Local(late.port()), "failed response: RTSP/1.0 403 Forbidden"},
      {"rtmp garbage", "rtmp://127.0.0.1:" + std::to_string(rtmp.port()) + "/a/b", "failed to read response: "},
      {"closed port", Local(ClosedPort()), "failed to connect to RTSP server: "},
      {"black hole", Local(hole.port()), "failed to read response: i/o timeout"},
      {"no second answer", Local(silentAfterChallenge.port()), "failed to read response: EOF"},
  };
  for (const auto& c : cases) {
    auto r = Describe(c.url);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.errPrefix, 0), 0u) << c.name << ": " << r.error();
  }
}

TEST_F(ProbeTest, DigestInputsAreNotLogged) {
  CaptureLogs logs;
  auto* cam = SharedCamera();
  ASSERT_NE(cam, nullptr);
  (void)Options(cam->Url("/auth", std::string(Camera::kUser) + ":" + Camera::kPassword));
  (void)Describe(cam->Url("/auth", std::string(Camera::kUser) + ":" + Camera::kPassword));
  std::string text = logs.Text();
  EXPECT_NE(text.find("calculateResponse"), std::string::npos);
  EXPECT_EQ(text.find(Camera::kPassword), std::string::npos) << text;
  std::string ha1 = computeMD5(std::string(Camera::kUser) + ":camera:" + Camera::kPassword);
  EXPECT_EQ(text.find(ha1), std::string::npos);
}

}  // namespace
}  // namespace pullcms
