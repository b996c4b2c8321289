#include "lib/pkg/web/jsonx.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

struct Inner {
  int Size = 0;
  std::string Name;
};
struct Base {
  std::int64_t ID = 0;
};
struct Rec {
  Base base;  // embedded: its fields are Rec's own
  std::string Name;
  std::optional<int> Opt;
  std::vector<std::string> Tags;
  jsonx::Array<int> Made;
  std::map<std::string, int> M;
  std::string Skip = "x";
  bool Flag = false;
  double Ratio = 0;
  Inner In;
  std::vector<std::uint8_t> Bytes;
  nlohmann::json Any;
};

}  // namespace

OMB_REFLECT(Inner, OMB_FIELD(Inner, Size, "Size", R"(json:"size")"), OMB_FIELD(Inner, Name, "Name", ""));
OMB_REFLECT(Base, OMB_FIELD(Base, ID, "ID", R"(json:"id")"));
OMB_REFLECT(Rec, OMB_FIELD(Rec, base, "", ""), OMB_FIELD(Rec, Name, "Name", R"(json:"name,omitempty")"),
            OMB_FIELD(Rec, Opt, "Opt", R"(json:"opt,omitempty")"), OMB_FIELD(Rec, Tags, "Tags", R"(json:"tags")"),
            OMB_FIELD(Rec, Made, "Made", R"(json:"made")"), OMB_FIELD(Rec, M, "M", R"(json:"m,omitempty")"),
            OMB_FIELD(Rec, Skip, "Skip", R"(json:"-")"), OMB_FIELD(Rec, Flag, "Flag", R"(json:"flag")"),
            OMB_FIELD(Rec, Ratio, "Ratio", R"(json:"ratio")"), OMB_FIELD(Rec, In, "In", R"(json:"in,omitempty")"),
            OMB_FIELD(Rec, Bytes, "Bytes", R"(json:"bytes,omitempty")"), OMB_FIELD(Rec, Any, "Any", R"(json:"any")"));

namespace {

TEST(Jsonx, EncodeFollowsGo) {
  Rec r;
  // Zero record: omitempty drops name, opt, m and bytes; a nil list is null, a made one [];
  // records are never omitted; "-" is skipped.
  EXPECT_EQ(jsonx::Marshal(r), R"({"id":0,"tags":null,"made":[],"flag":false,"ratio":0,"in":{"size":0,"Name":""},"any":null})");
  r.base.ID = 9;
  r.Name = "a<b>&\"\\\n\x01\xff";
  r.Opt = 0;  // present, even if zero
  r.Tags = {"x"};
  r.M = {{"b", 2}, {"a", 1}};
  r.Ratio = 1e-7;
  r.Bytes = {0, 1, 2, 255};
  r.Any = nlohmann::json::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(jsonx::Marshal(r),
            R"({"id":9,"name":"a\u003cb\u003e\u0026\"\\\n\u0001\ufffd","opt":0,"tags":["x"],"made":[],"m":{"a":1,"b":2},)"
            R"("flag":false,"ratio":1e-7,"in":{"size":0,"Name":""},"bytes":"AAEC/w==","any":{"a":[true],"z":1}})");
}

TEST(Jsonx, FloatForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {100, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {0.000001, "0.000001"}, {-2.5e-8, "-2.5e-8"}};
  for (const auto& c : cases) {
    std::string out;
    jsonx::AppendFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

// A reply written part by part (an address prefix escaped once, then each name) must read as
// the whole address escaped at once.
TEST(Jsonx, PartsEscapedInTurnEqualTheWholeEscaped) {
  struct Case {
    std::string_view head, tail;
  } cases[] = {{"http://h/api/records/hls/", "d1/c1/20261217/1-4000.mp4"},
               {"a\"b\\", "<c>&"},
               {"\n\x01", "\x7f\x1f"},
               {"\xe5\xbd\x95", "\xe5\x83\x8f"},
               {"", ""},
               {"x\xff", "y"}};
  for (const auto& c : cases) {
    std::string whole;
    jsonx::AppendString(whole, std::string(c.head) + std::string(c.tail));
    std::string parts = "\"";
    jsonx::AppendEscaped(parts, c.head);
    jsonx::AppendEscaped(parts, c.tail);
    parts += '"';
    EXPECT_EQ(parts, whole) << c.head << c.tail;
  }
}

// Plain decides eight bytes at a time: each byte that is escaped or not ASCII, at every place
// of a word and of the tail, must make it false.
TEST(Jsonx, PlainIsFalseForEveryEscapedOrNonASCIIByteWherever) {
  struct Case {
    std::string b;
    bool plain;
  } cases[] = {{std::string("\0", 1), false}, {"\x1f", false}, {" ", true},    {"~", true},     {"\x7f", true},
               {"/", true},                   {"\"", false},    {"\\", false}, {"<", false},    {">", false},
               {"&", false},                  {"\x80", false},  {"\xff", false}, {"\xe5\xbd\x95", false}};
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    for (const auto& c : cases) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s = std::string(at, 'a') + c.b + std::string(len - at, 'z');
        EXPECT_EQ(jsonx::Plain(s), c.plain) << len << " " << at << " " << testing::PrintToString(c.b);
      }
    }
  }
}

TEST(Jsonx, DecodeMatchesKeysAndKeepsUnknownOut) {
  Rec r;
  r.Tags = {"old"};
  auto ok = jsonx::Unmarshal(R"({"ID":5,"NAME":"x","name":"exact","tags":null,"opt":3,"in":{"SIZE":7},"unknown":1,"m":{"k":1},"bytes":"AAEC/w==","any":[1]} trailing)", r);
  ASSERT_TRUE(ok) << ok.error().Error();
  EXPECT_EQ(r.base.ID, 5);        // case-insensitive match, embedded field
  EXPECT_EQ(r.Name, "exact");     // both keys match; the last one wins, as in Go
  EXPECT_TRUE(r.Tags.empty());    // null clears a list
  EXPECT_EQ(r.Opt, 3);
  EXPECT_EQ(r.In.Size, 7);
  EXPECT_EQ(r.M.at("k"), 1);
  EXPECT_EQ(r.Bytes, (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(r.Any, nlohmann::json::parse("[1]"));
}

TEST(Jsonx, DecodeErrors) {
  struct Case {
    std::string in;
    jsonx::DecodeError::Kind kind;
    std::int64_t offset;
    std::string field;
  } cases[] = {
      {"", jsonx::DecodeError::kEOF, 0, ""},
      {"  \n", jsonx::DecodeError::kEOF, 0, ""},
      {R"({"name":"x")", jsonx::DecodeError::kUnexpectedEOF, 0, ""},
      {R"({"name":"x)", jsonx::DecodeError::kUnexpectedEOF, 0, ""},
      {R"({"name":1,})", jsonx::DecodeError::kSyntax, 11, ""},
      {R"({"in":{"size":"big"},"flag":true})", jsonx::DecodeError::kType, 0, "in.size"},
      {R"({"in":{"size":1.5}})", jsonx::DecodeError::kType, 0, "in.size"},
      {R"([1,2])", jsonx::DecodeError::kType, 0, ""},
  };
  for (const auto& c : cases) {
    Rec r;
    auto res = jsonx::Unmarshal(c.in, r);
    ASSERT_FALSE(res) << c.in;
    EXPECT_EQ(res.error().kind, c.kind) << c.in;
    if (c.kind == jsonx::DecodeError::kSyntax) {
      EXPECT_EQ(res.error().offset, c.offset) << c.in;
    }
    EXPECT_EQ(res.error().field, c.field) << c.in;
  }
  // The rest of the value is still decoded after a type mismatch, as Go does.
  Rec r;
  (void)jsonx::Unmarshal(R"({"in":{"size":"big"},"flag":true})", r);
  EXPECT_TRUE(r.Flag);
}

TEST(Jsonx, IntegerRanges) {
  std::int8_t i8 = 0;
  jsonx::DecodeState st(3);
  jsonx::Decode(nlohmann::json(300), i8, st);
  ASSERT_TRUE(st.Err());
  EXPECT_EQ(st.Err()->Error(), "json: cannot unmarshal number 300 into Go value of type int8");
  std::uint16_t u16 = 0;
  jsonx::DecodeState st2(2);
  jsonx::Decode(nlohmann::json(-1), u16, st2);
  EXPECT_TRUE(st2.Err());
  std::int64_t big = 0;
  jsonx::DecodeState st3(19);
  jsonx::Decode(nlohmann::json(9007199254740993LL), big, st3);
  EXPECT_FALSE(st3.Err());
  EXPECT_EQ(big, 9007199254740993LL);
}

TEST(Jsonx, Base64) {
  for (std::string_view in : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe"}) {
    for (bool url : {false, true}) {
      auto enc = jsonx::Base64Encode(in, url, !url);
      auto dec = jsonx::Base64Decode(enc, url);
      ASSERT_TRUE(dec) << enc;
      EXPECT_EQ(*dec, in);
    }
  }
  EXPECT_EQ(jsonx::Base64Encode("\xfb\xff", true, false), "-_8");
  EXPECT_FALSE(jsonx::Base64Decode("a", false));
  EXPECT_FALSE(jsonx::Base64Decode("ab$d", false));
}

}  // namespace
