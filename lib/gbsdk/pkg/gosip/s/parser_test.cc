#include <gtest/gtest.h>

#include "lib/gbsdk/pkg/gosip/s/parser.h"

namespace sip {
namespace {

// A GB28181 keep-alive as devices send it.
const std::string kKeepalive =
    "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.64:5060;rport;branch=z9hG4bK1\r\n"
    "From: <sip:34020000001320000001@3402000000>;tag=77\r\n"
    "To: <sip:34020000002000000001@3402000000>\r\n"
    "Call-ID: k1@192.168.1.64\r\n"
    "CSeq: 20 MESSAGE\r\n"
    "Content-Type: Application/MANSCDP+xml\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 5\r\n"
    "\r\n"
    "<a/>\n";

std::string Replace(std::string s, std::string_view from, std::string_view to) {
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

TEST(Parser, StartLines) {
  EXPECT_TRUE(isRequest("register sip:a@b SIP/2.0"));
  EXPECT_EQ(ParseRequestLine("register sip:a@b SIP/2.0")->method, "REGISTER");
  EXPECT_TRUE(isResponse("SIP/2.0 200 OK"));
  EXPECT_FALSE(isRequest("SIP/2.0 200") || isResponse("SIP/2.0 200"));
  auto s = ParseStatusLine("SIP/2.0 486 Busy Here");
  EXPECT_EQ(s->code, 486);
  EXPECT_EQ(s->reason, "Busy Here");
  EXPECT_FALSE(ParseMessage("SIP/2.0 200\r\n\r\n").msg);
  EXPECT_FALSE(ParseMessage("\r\nMESSAGE sip:a@b SIP/2.0\r\n").msg);
}

TEST(Parser, KeepaliveAndLineEnds) {
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"crlf", kKeepalive},
      {"bare lf", [] {
         std::string s;
         for (char c : kKeepalive)
           if (c != '\r') s += c;
         return s;
       }()},
      {"compact l", Replace(kKeepalive, "Content-Length: 5", "l: 5")},
      {"any case", Replace(kKeepalive, "Content-Length: 5", "CONTENT-length:5")},
      {"compact i v f t", Replace(Replace(Replace(Replace(kKeepalive, "Call-ID:", "i:"), "Via:", "v:"), "From:", "f:"),
                                  "To:", "t:")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseMessage(c.text);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.msg->Body(), "<a/>\n");
    EXPECT_EQ(r.msg->GetCallID()->Value, "k1@192.168.1.64");
    auto* hop = r.msg->GetViaHop();
    EXPECT_EQ(hop->Host, "192.168.1.64");
    EXPECT_EQ(*hop->Port, 5060);
    EXPECT_TRUE(hop->Params->Has("rport"));
    EXPECT_FALSE(hop->Params->Get("rport")->has_value());
  }
}

TEST(Parser, BodyBoundsAndRefusals) {
  struct {
    const char* name;
    std::string text;
    bool ok;
    size_t body;
  } cases[] = {
      {"longer body is cut at Content-Length", Replace(kKeepalive, "Content-Length: 5", "Content-Length: 2"), true, 2},
      {"no Content-Length takes the datagram's rest", Replace(kKeepalive, "Content-Length: 5\r\n", ""), true, 5},
      {"shorter body than announced", Replace(kKeepalive, "Content-Length: 5", "Content-Length: 10"), false, 0},
      {"negative length", Replace(kKeepalive, "Content-Length: 5", "Content-Length: -1"), false, 0},
      {"length beyond 32 bits", Replace(kKeepalive, "Content-Length: 5", "Content-Length: 99999999999"), false, 0},
      {"two lengths", Replace(kKeepalive, "Content-Length: 5", "Content-Length: 5\r\nl: 5"), false, 0},
      {"no blank line", kKeepalive.substr(0, kKeepalive.find("\r\n\r\n") + 2), false, 0},
      {"To without brackets", Replace(kKeepalive, "To: <sip:34020000002000000001@3402000000>",
                                      "To: sip:34020000002000000001@3402000000"), true, 5},
      {"To with unclosed bracket", Replace(kKeepalive, "To: <sip:34020000002000000001@3402000000>",
                                           "To: <sip:34020000002000000001@3402000000"), false, 0},
      {"CSeq method differs", Replace(kKeepalive, "CSeq: 20 MESSAGE", "CSeq: 20 INFO"), false, 0},
      {"bad header name", Replace(kKeepalive, "Max-Forwards: 70", "Max Forwards: 70"), false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseMessage(c.text);
    EXPECT_EQ(r.ok(), c.ok) << r.error;
    if (c.ok) EXPECT_EQ(r.msg->Body().size(), c.body);
    if (!c.ok && r.msg) EXPECT_EQ(r.status, 400);
  }
}

TEST(Parser, SizeLimitsApplyBeforeParsing) {
  Limits small{.maxMessage = 100};
  EXPECT_FALSE(ParseMessage(kKeepalive, small).msg);
  std::string many = kKeepalive;
  std::string extra;
  for (int i = 0; i < 200; ++i) extra += "X-H" + std::to_string(i) + ": v\r\n";
  many = Replace(many, "Max-Forwards: 70\r\n", "Max-Forwards: 70\r\n" + extra);
  auto r = ParseMessage(many);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, "too many headers");
}

// Messages as large as the transports admit, each filled by one shape that a recursive or
// backtracking reader would choke on; the parser reads or refuses each in one pass.
TEST(Parser, LargestMessagesOfEveryShape) {
  const size_t room = Limits{}.maxMessage - kKeepalive.size() - 64;
  auto fill = [&](std::string_view unit) {
    std::string s;
    while (s.size() + unit.size() <= room) s += unit;
    return s;
  };
  struct Case {
    const char* name;
    std::string header;  // inserted before Max-Forwards (CR LF added)
  };
  const Case cases[] = {
      {"digest value", "Authorization: Digest username=\"" + fill("a") + "\""},
      {"quoted display name of escapes", "Contact: \"" + fill("\\\"") + "\" <sip:a@b>"},
      {"unclosed quote", "Contact: \"" + fill("a")},
      {"nested angle brackets", "Contact: " + fill("<")},
      {"many addresses", "Contact: " + fill("<sip:a@b>,")},
      {"many URI parameters", "Contact: <sip:a@b" + fill(";p") + ">"},
      {"many URI headers", "Contact: <sip:a@b?" + fill("h=v&") + ">"},
      {"many Via hops", "Via: " + fill("SIP/2.0/UDP h;branch=b,")},
      {"many Via parameters", "Via: SIP/2.0/UDP h" + fill(";x=\"y\"")},
      {"long Call-ID", "Call-ID: " + fill("c")},
      {"folded lines", "Subject: a" + fill("\r\n b")},
      {"long header name", fill("X") + ": v"},
      {"escapes in a URI", "Route: <sip:" + fill("%2") + "@h>"},
      {"long token list", "Supported: " + fill("t,")},
  };
  for (const auto& c : cases) {
    auto text = Replace(kKeepalive, "Max-Forwards: 70\r\n", "Max-Forwards: 70\r\n" + c.header + "\r\n");
    ASSERT_LE(text.size(), Limits{}.maxMessage) << c.name;
    auto r = ParseMessage(text);
    ASSERT_TRUE(r.msg) << c.name;
    if (r.ok()) {  // rendered with a space after each comma, so it may outgrow the limit
      EXPECT_TRUE(ParseMessage(r.msg->String(), Limits{.maxMessage = 4 * Limits{}.maxMessage}).ok()) << c.name;
    }
    auto f = FrameStream(text);
    EXPECT_TRUE(f && *f) << c.name;
  }
  // A body of multipart shape is carried, not parsed.
  auto body = "--b\r\nContent-Type: text/plain\r\n\r\n" + fill("--b\r\n");
  auto text = Replace(Replace(kKeepalive, "Content-Length: 5", "Content-Length: " + std::to_string(body.size())),
                      "<a/>\n", body);
  text = Replace(text, "Application/MANSCDP+xml", "multipart/mixed;boundary=b");
  auto r = ParseMessage(text);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.msg->Body(), body);
}

TEST(Parser, FoldedLines) {
  auto text = Replace(kKeepalive, "Max-Forwards: 70\r\n", "Max-Forwards: 70\r\nSubject: a\r\n b\r\n");
  auto r = ParseMessage(text);
  ASSERT_TRUE(r.ok()) << r.error;
  auto* s = dynamic_cast<GenericHeader*>(r.msg->GetHeaders("subject").at(0));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Contents, "a  b");
}

TEST(Parser, Via) {
  auto h = ParseHeader("Via: SIP/2.0/UDP 192.168.1.20:5060;rport;branch=b1, SIP/2.0/TCP h2");
  ASSERT_TRUE(h) << h.error();
  auto* v = dynamic_cast<ViaHeader*>(h->at(0).get());
  ASSERT_EQ(v->Hops.size(), 2u);
  EXPECT_EQ(v->Hops[0].Params->Get("branch")->value(), "b1");
  EXPECT_EQ(v->Hops[1].Transport, "TCP");
  EXPECT_FALSE(v->Hops[1].Port);
  EXPECT_TRUE(ParseHeader("v: SIP/2.0/UDP 192.168.1.20:5060 ;branch=b1"));
  EXPECT_FALSE(ParseHeader("Via: SIP/2.0 192.168.1.20"));
  EXPECT_FALSE(ParseHeader("Via: SIP/2.0/UDP"));
  EXPECT_FALSE(ParseHeader("Via: SIP/2.0/UDP host:99999"));
}

TEST(Parser, UrisParamsAddresses) {
  auto u = ParseURI("sip:alice@host:5070;transport=tcp?subject=x");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ((*u)->User(), "alice");
  EXPECT_EQ(*(*u)->FPort, 5070);
  EXPECT_TRUE((*u)->FUriParams.Has("transport"));
  EXPECT_TRUE((*u)->FHeaders.Has("subject"));
  EXPECT_EQ((*u)->String(), "sip:alice@host:5070;transport=tcp?subject=x");
  EXPECT_TRUE((*ParseURI("sips:alice@host"))->FIsEncrypted);
  EXPECT_EQ((*ParseURI("sip:a:pw@h"))->FPassword.value(), "pw");
  EXPECT_EQ(ParseURI("tel:123").error(), "unsupported URI schema tel");
  EXPECT_FALSE(ParseURI("sip:host:99999"));
  EXPECT_FALSE(ParseURI("sip:"));
  EXPECT_FALSE(ParseURI("*"));

  auto p = ParseParams(";a=\"x;y\";b", ';', ';', 0, true, true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->params.Get("a")->value(), "x;y");
  EXPECT_FALSE(p->params.Get("b")->has_value());
  EXPECT_FALSE(ParseParams(";a=\"x\"y", ';', ';', 0, true, true));
  EXPECT_FALSE(ParseParams("?a", '?', '&', 0, true, false));
  EXPECT_FALSE(ParseParams(";=1", ';', ';', 0, true, true));
  EXPECT_FALSE(ParseParams(";a=1=2", ';', ';', 0, true, true));
  EXPECT_FALSE(ParseParams(";a=\"x", ';', ';', 0, true, true));

  auto a = ParseAddressValue("\"Dev One\" <sip:a@b>;tag=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->displayName.value(), "Dev One");
  EXPECT_EQ(a->params.Get("tag")->value(), "1");
  EXPECT_EQ(ParseAddressValue("<sip:a@b>")->displayName.value(), "");
  EXPECT_FALSE(ParseAddressValue("<>"));
  EXPECT_FALSE(ParseAddressValue("   "));
  auto two = ParseAddressValues("<sip:a@b>, \"x,y\" <sip:c@d;p=1,2>");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->size(), 2u);
  auto contacts = ParseHeader("Contact: <sip:a@b>, <sip:c@d>");
  EXPECT_EQ(contacts->size(), 2u);
  EXPECT_FALSE(ParseHeader("To: <sip:a@b>, <sip:c@d>"));
  EXPECT_EQ(SplitByWhitespace(" a  b"), (std::vector<std::string>{"", "a", "b"}));
}

TEST(Parser, CSeqAndCallID) {
  EXPECT_EQ(dynamic_cast<CSeq*>(ParseHeader("CSeq: 2147483647 MESSAGE")->at(0).get())->SeqNo, 2147483647u);
  EXPECT_FALSE(ParseHeader("CSeq: 2147483648 MESSAGE"));
  EXPECT_FALSE(ParseHeader("CSeq: 1"));
  EXPECT_FALSE(ParseHeader("CSeq: 1 A;B"));
  EXPECT_FALSE(ParseHeader("Call-ID: a b"));
  EXPECT_FALSE(ParseHeader("Call-ID: a;b"));
  EXPECT_FALSE(ParseHeader("Call-ID:"));
}

TEST(Parser, StreamFraming) {
  std::string two = "\r\n\r\n" + kKeepalive + kKeepalive;
  auto f = FrameStream(two);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->skip, 4u);
  EXPECT_EQ((*f)->length, kKeepalive.size());
  auto partial = FrameStream(kKeepalive.substr(0, kKeepalive.size() - 1));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  auto lower = FrameStream(Replace(kKeepalive, "Content-Length: 5", "content-LENGTH: 5"));
  EXPECT_EQ((*lower)->length, kKeepalive.size() + 0);
  EXPECT_EQ((*FrameStream(Replace(kKeepalive, "Content-Length: 5", "l: 5")))->length, kKeepalive.size() - 13);
  EXPECT_FALSE(FrameStream(Replace(kKeepalive, "Content-Length: 5", "Content-Length: x")));
  EXPECT_FALSE(FrameStream(Replace(kKeepalive, "Content-Length: 5", "Content-Length: 99999999")));
  auto none = FrameStream(Replace(kKeepalive, "Content-Length: 5\r\n", ""));
  EXPECT_EQ((*none)->length, kKeepalive.size() - 24);  // no Content-Length: no body
  // An endless header section is refused once it passes the bound, not buffered for ever.
  EXPECT_FALSE(FrameStream("MESSAGE sip:a@b SIP/2.0\r\n" + std::string(70000, 'x'), {}));
}

}  // namespace
}  // namespace sip
