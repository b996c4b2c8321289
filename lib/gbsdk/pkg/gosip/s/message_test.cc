#include <gtest/gtest.h>

#include <map>

#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"

namespace sip {
namespace {

URIPtr Uri(std::string_view s) { return *ParseURI(s); }

TEST(Model, ParamsAndUriRendering) {
  Params p;
  p.Add("branch", "b1").Add("rport", std::nullopt).Add("branch", "b2").Add("x", "a b");
  EXPECT_EQ(p.ToString(';'), "branch=b1;rport;x=\"a b\"");
  URI u;
  u.FPassword = "pw";
  u.FHost = "h";
  EXPECT_EQ(u.String(), "sip:h");
  EXPECT_EQ(Uri("sip:34020000001310000001@192.168.1.10:5060")->String(), "sip:34020000001310000001@192.168.1.10:5060");
  auto c1 = ParseHeader("Contact: <sip:a@HOST>");
  auto c2 = ParseHeader("Contact: <sip:a@host>");
  EXPECT_FALSE((*c1)[0]->Equals(*(*c2)[0]));
  EXPECT_TRUE((*c1)[0]->Equals(*(*c1)[0]->Clone()));
}

TEST(Model, HeaderOrderAndBody) {
  auto r = Request::New("", "MESSAGE", Uri("sip:a@b"), "SIP/2.0", {}, "");
  r->AppendHeader(std::move((*ParseHeader("Via: SIP/2.0/UDP h1"))[0]));
  r->AppendHeader(std::make_unique<CallID>("c"));
  r->AppendHeader(std::make_unique<ContentLength>(0));
  r->AppendHeader(std::move((*ParseHeader("Via: SIP/2.0/UDP h2"))[0]));
  r->SetBody("hello", true);
  EXPECT_EQ(r->String(),
            "MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h1\r\nVia: SIP/2.0/UDP h2\r\nCall-ID: c\r\n"
            "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r->Transport(), "UDP");
  auto bare = Request::New("", "MESSAGE", Uri("sip:a@b"), "SIP/2.0", {}, "");
  EXPECT_EQ(bare->Transport(), "udp");
  EXPECT_EQ(bare->String(), "MESSAGE sip:a@b SIP/2.0\r\n\r\n");
  auto clone = r->Clone();
  EXPECT_NE(clone->GetMessageID(), r->GetMessageID());
  EXPECT_EQ(clone->String(), r->String());
}

TEST(Builder, RequestsAndResponses) {
  LocalUserAgent = "ombrino";
  auto b = NewHeaderBuilder();
  Address to{std::nullopt, Uri("sip:34020000001320000001@192.168.1.64:5060"), {}};
  Address from{std::nullopt, Uri("sip:34020000002000000001@3402000000"), {}};
  b.SetTo(to).SetFrom(from).SetTransport("TCP").AddVia2({}).SetContentType(std::string(ContentTypeMANSCDP)).SetMethod("MESSAGE");
  auto req = Request::New("", "MESSAGE", to.Uri, std::string(DefaultSipVersion), b.Build(), "<Query/>");
  auto text = req->String();
  auto parsed = ParseMessage(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error << "\n" << text;
  EXPECT_EQ(req->GetViaHop()->Transport, "TCP");
  auto tag = req->From()->Params.Get("tag")->value();
  EXPECT_EQ(tag.size(), 10u);
  EXPECT_NE(tag[0], '0');
  auto [branch, has] = req->GetViaBranch();
  EXPECT_TRUE(has);
  EXPECT_EQ(branch.size(), 31u);
  EXPECT_TRUE(branch.starts_with("z9hG4bK"));
  EXPECT_EQ(req->GetCallID()->Value.size(), 32u);
  auto names = std::string();
  for (auto* h : req->Headers()) names += h->Name() + ",";
  EXPECT_EQ(names, "Via,From,To,Call-ID,CSeq,Content-Type,Max-Forwards,User-Agent,X-GB-Ver,Content-Length,");

  auto res = NewResponseFromRequest("", *req, 200, "OK", "");
  res->AppendHeader(std::make_unique<ContactHeader>());
  res->RemoveHeader("contact");
  auto* contact = new ContactHeader();
  contact->Address = Uri("sip:dev@192.168.1.64:5060");
  res->AppendHeader(HeaderPtr(contact));
  auto rp = ParseMessage(res->String());
  ASSERT_TRUE(rp.ok()) << rp.error << res->String();
  EXPECT_NE(res->String().find("User-Agent: ombrino\r\n"), std::string::npos);
  auto ack = NewRequestFromResponse("ACK", *res);
  auto bye = NewRequestFromResponse("BYE", *res);
  EXPECT_EQ(ack->GetCSeq()->SeqNo, req->GetCSeq()->SeqNo);
  EXPECT_EQ(bye->GetCSeq()->SeqNo, req->GetCSeq()->SeqNo + 1);
  EXPECT_EQ(bye->Recipient()->String(), "sip:dev@192.168.1.64:5060");
  EXPECT_EQ(NewRequestFromResponse("BYE", *NewResponseFromRequest("", *req, 200, "OK", "")), nullptr);
}

TEST(Builder, CSeqWraps) {
  uint32_t first = NewHeaderBuilder().SeqNo();
  uint32_t last = first;
  for (int i = 0; i < 70000; ++i) {
    auto n = NewHeaderBuilder().SeqNo();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 65536u);
    last = n;
  }
  (void)last;
}

TEST(Digest, Rfc2617AndServerCheck) {
  auto a = Authorization::AuthFromValue(
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
      "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  a.password = "Circle Of Life";
  a.method = "GET";
  EXPECT_EQ(a.ServerResp(a.cnonce), "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(a.other["opaque"], "5ccc069c403ebaf9f0171e9517f40e41");

  auto c = Authorization::AuthFromValue("Digest realm=\"3402000000\",qop=\"auth,auth-int\",nonce=\"n1\"");
  EXPECT_EQ(c.qop, "auth");
  c.username = "dev";
  c.password = "pw";
  c.method = "REGISTER";
  c.uri = "sip:3402000000";
  c.response = c.Resp("");
  EXPECT_EQ(c.nc, "00000001");
  EXPECT_EQ(c.cnonce.size(), 16u);
  auto s = c.String();
  EXPECT_NE(s.find(",qop=\"auth\",nc=00000001,cnonce=\""), std::string::npos);
  // The server reads the client's header and expects the same response.
  auto srv = Authorization::AuthFromValue(s);
  srv.password = "pw";
  srv.method = "REGISTER";
  EXPECT_EQ(srv.ServerResp(srv.cnonce), c.response);
  srv.password = "wrong";
  EXPECT_NE(srv.ServerResp(srv.cnonce), c.response);

  auto plain = Authorization::AuthFromValue("Digest realm=\"r\",nonce=\"n\"");
  plain.response = "x";
  EXPECT_TRUE(plain.String().ends_with("algorithm=MD5"));
  EXPECT_EQ(NewNonce().size(), 32u);
}

// key=value pairs as devices write them, and values far longer than any real one (a 60,000-byte
// value once overflowed the stack of the reader).
TEST(Digest, ValueReading) {
  const std::string huge(60000, 'a');
  struct Case {
    const char* name;
    std::string value;
    std::map<std::string, std::string> want;  // Data
  };
  const Case cases[] = {
      {"quoted and bare", "Digest username=\"u\", nc=00000001,qop=auth", {{"username", "u"}, {"nc", "00000001"}, {"qop", "auth"}}},
      {"a quoted value is cut at its comma", "Digest realm=\"a,b\",nonce=\"n\"", {{"realm", "a"}, {"nonce", "n"}}},
      {"empty values are skipped", "Digest a=\"\",b=,c=3", {{"c", "3"}}},
      {"the later of two keys wins", "Digest uri=\"x\",uri=\"y\"", {{"uri", "y"}}},
      {"nothing to read", "Digest", {}},
      {"spaces belong to the value", "Digest realm= r 1", {{"realm", " r 1"}}},
      {"after a closing quote", "Digest a=\"1\"b=2", {{"a", "1"}, {"b", "2"}}},
      {"long quoted value", "Digest username=\"" + huge + "\",nonce=\"n\"", {{"username", huge}, {"nonce", "n"}}},
      {"long bare value", "Digest response=" + huge, {{"response", huge}}},
      {"long key", "Digest " + huge + "=1", {{huge, "1"}}},
      {"long run of quotes", "Digest x=" + std::string(60000, '"'), {}},
  };
  for (const auto& c : cases) {
    auto a = Authorization::AuthFromValue(c.value);
    EXPECT_EQ(a.Data, c.want) << c.name;
  }
  auto big = Authorization::AuthFromValue("Digest username=\"" + huge + "\",nonce=\"n\"");
  EXPECT_EQ(big.username, huge);
  EXPECT_EQ(big.nonce, "n");
}

}  // namespace
}  // namespace sip
