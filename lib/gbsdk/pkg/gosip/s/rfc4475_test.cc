// The RFC 4475 torture messages, byte for byte: each is parsed as valid or refused as invalid
// as its section of the RFC says. "Either" marks messages whose RFC section leaves the choice
// to the element (unknown schemes answered 416 or refused); they must still parse without harm.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lib/gbsdk/pkg/gosip/s/parser.h"

namespace sip {
namespace {

enum class Want { kValid, kInvalid, kEither };

struct Case {
  const char* file;
  Want want;
  int status;  // for a refused request: the answer (0: dropped unanswered)
};

std::string Read(const std::string& name) {
  std::ifstream in(std::string(OMBRINO_RFC4475_DIR) + "/" + name + ".dat", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const Case kCases[] = {
    // 3.1.1 valid messages
    {"wsinv", Want::kValid, 0}, {"intmeth", Want::kValid, 0}, {"esc01", Want::kValid, 0},
    {"escnull", Want::kValid, 0}, {"esc02", Want::kValid, 0}, {"lwsdisp", Want::kValid, 0},
    {"longreq", Want::kValid, 0}, {"dblreq", Want::kValid, 0}, {"semiuri", Want::kValid, 0},
    {"transports", Want::kValid, 0}, {"mpart01", Want::kValid, 0}, {"unreason", Want::kValid, 0},
    {"noreason", Want::kValid, 0},
    // 3.1.2 invalid messages
    {"badinv01", Want::kInvalid, 400}, {"clerr", Want::kInvalid, 400}, {"ncl", Want::kInvalid, 400},
    {"scalar02", Want::kInvalid, 400}, {"scalarlg", Want::kInvalid, 0}, {"quotbal", Want::kInvalid, 400},
    {"ltgtruri", Want::kInvalid, 0}, {"lwsruri", Want::kInvalid, 0}, {"lwsstart", Want::kInvalid, 0},
    {"trws", Want::kInvalid, 0}, {"escruri", Want::kInvalid, 400}, {"regbadct", Want::kInvalid, 400},
    {"badaspec", Want::kInvalid, 400}, {"baddn", Want::kInvalid, 400}, {"badvers", Want::kInvalid, 505},
    {"mismatch01", Want::kInvalid, 400}, {"mismatch02", Want::kInvalid, 400}, {"bigcode", Want::kInvalid, 0},
    // the Date value is only ignored
    {"baddate", Want::kValid, 0},
    // 3.2 transaction layer: syntactically valid
    {"badbranch", Want::kValid, 0},
    // 3.3 application layer
    {"insuf", Want::kInvalid, 400}, {"unkscm", Want::kEither, 0}, {"novelsc", Want::kEither, 0},
    {"unksm2", Want::kEither, 0}, {"bext01", Want::kValid, 0}, {"invut", Want::kValid, 0},
    {"regaut01", Want::kValid, 0}, {"multi01", Want::kInvalid, 400}, {"mcl01", Want::kInvalid, 400},
    {"bcast", Want::kValid, 0}, {"zeromf", Want::kValid, 0}, {"cparam01", Want::kValid, 0},
    {"cparam02", Want::kValid, 0}, {"regescrt", Want::kValid, 0}, {"sdp01", Want::kValid, 0},
    // 3.4 RFC 2543 backward compatibility
    {"inv2543", Want::kValid, 0},
    // in the archive, used by no section: no SIP version on the request line
    {"test", Want::kInvalid, 0},
};

TEST(Rfc4475, EveryMessageParsedOrRefusedAsTheRfcSays) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    auto data = Read(c.file);
    ASSERT_FALSE(data.empty());
    auto r = ParseMessage(data);
    switch (c.want) {
      case Want::kValid:
        EXPECT_TRUE(r.ok()) << r.error;
        break;
      case Want::kInvalid:
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.status, c.status) << r.error;
        break;
      case Want::kEither:
        if (!r.ok()) EXPECT_TRUE(r.status == 0 || r.status == 400) << r.status;
        break;
    }
    // Whatever was kept renders and parses again to the same verdict for valid ones.
    if (r.ok()) {
      auto again = ParseMessage(r.msg->String());
      EXPECT_TRUE(again.ok()) << again.error << "\n" << r.msg->String();
    }
  }
}

TEST(Rfc4475, ValidMessagesKeepTheirFields) {
  auto w = ParseMessage(Read("wsinv"));
  ASSERT_TRUE(w.ok()) << w.error;
  auto& m = *w.msg;
  EXPECT_EQ(m.GetCSeq()->SeqNo, 9u);
  EXPECT_EQ(m.GetCSeq()->MethodName, "INVITE");
  EXPECT_EQ(m.From()->DisplayName.value(), "J Rosenberg \\\"");
  EXPECT_EQ(m.From()->Params.Get("tag")->value(), "98asjd8");
  EXPECT_EQ(m.To()->Params.Get("tag")->value(), "1918181833n");
  ASSERT_EQ(m.GetHeaders("via").size(), 2u);
  auto* second = dynamic_cast<ViaHeader*>(m.GetHeaders("via")[1]);
  ASSERT_EQ(second->Hops.size(), 2u);
  EXPECT_EQ(second->Hops[0].Transport, "TCP");
  EXPECT_EQ(second->Hops[0].Host, "spindle.example.com");
  EXPECT_EQ(second->Hops[1].Params->Get("branch")->value(), "z9hG4bK30239");
  EXPECT_EQ(m.GetContentLength()->Value, 150u);
  EXPECT_EQ(m.Body().size(), 150u);

  // dblreq: the datagram's second request is not part of the first one's body.
  auto d = ParseMessage(Read("dblreq"));
  ASSERT_TRUE(d.ok()) << d.error;
  EXPECT_EQ(std::static_pointer_cast<Request>(d.msg)->Method(), "REGISTER");
  EXPECT_TRUE(d.msg->Body().empty());
  EXPECT_EQ(d.msg->GetCallID()->Value, "dblreq.0ha0isndaksdj99sdfafnl3lk233412");

  // esc01: compact forms i and C.
  auto e = ParseMessage(Read("esc01"));
  ASSERT_TRUE(e.ok()) << e.error;
  EXPECT_EQ(e.msg->GetCallID()->Value, "esc01.239409asdfakjkn23onasd0-3234");
  EXPECT_EQ(e.msg->GetContentType()->Value, "application/sdp");

  auto n = ParseMessage(Read("noreason"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::static_pointer_cast<Response>(n.msg)->StatusCode(), 100);
  EXPECT_EQ(std::static_pointer_cast<Response>(n.msg)->Reason(), "");
}

}  // namespace
}  // namespace sip
