#include "lib/pkg/web/response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/pkg/web/pager.h"
#include "lib/pkg/web/validator.h"
#include "platform/http/router.h"
#include "platform/http/test/test_writer.h"

namespace {

struct ListInput {
  web::PagerFilter pager;  // embedded
  std::string Name;
  bool Enabled = false;
  std::vector<int> IDs;
};
struct ListOutput {
  std::int64_t Total = 0;
  std::string Echo;
};

}  // namespace

OMB_REFLECT(ListInput, OMB_FIELD(ListInput, pager, "", ""),
            OMB_FIELD(ListInput, Name, "Name", R"(json:"name" form:"name")"),
            OMB_FIELD(ListInput, Enabled, "Enabled", R"(json:"enabled" form:"enabled,default=true")"),
            OMB_FIELD(ListInput, IDs, "IDs", R"(json:"ids" form:"ids")"));
OMB_REFLECT(ListOutput, OMB_FIELD(ListOutput, Total, "Total", R"(json:"total")"),
            OMB_FIELD(ListOutput, Echo, "Echo", R"(json:"echo")"));

namespace {

using http::test::MakeRequest;
using http::test::RecordingWriter;

struct Answer {
  int status;
  nlohmann::json body;
  std::string err;
};

Answer Call(const http::HandlerFunc& h, http::Request req, bool trace = true) {
  http::Router r;
  std::string err;
  r.Use([&](http::Context& c) {
    if (trace) web::SetTraceID(c, "t-1");
    c.Next();
    if (const auto* e = c.GetAs<std::string>(web::kResponseErrKey)) err = *e;
  });
  r.Any("/x", h);
  RecordingWriter w;
  r.ServeHTTP(req, w);
  return {w.status, w.body.empty() ? nlohmann::json() : nlohmann::json::parse(w.body), err};
}

TEST(Error, ValuesAreNeverChanged) {
  auto e = web::ErrBadRequest.With("a", "b");
  EXPECT_EQ(e.Text(), "请求参数有误;a;b");
  EXPECT_TRUE(web::ErrBadRequest.Details().empty());
  auto f = e.Withf("n={}", 3);
  EXPECT_EQ(f.Details(), (std::vector<std::string>{"a", "b", "n=3"}));
  auto m = web::ErrNotFound.Msg("x");
  EXPECT_EQ(m.Reason(), "ErrNotFound");
  EXPECT_EQ(m.Message(), "x");
  EXPECT_EQ(m.HTTPCode(), 400);
  EXPECT_EQ(web::ErrUnauthorizedToken.HTTPCode(), 401);
  EXPECT_EQ(web::Error().HTTPCode(), 200);
  EXPECT_EQ(web::ErrStore.Map(), (std::map<std::string, std::string>{{"msg", "数据发生错误"}, {"reason", "ErrStore"}}));
  EXPECT_EQ(web::Message(nullptr), "");
  EXPECT_EQ(web::Message(web::ErrDevice.With("d")), "设备异常");
  EXPECT_EQ(web::Message(std::runtime_error("plain")), "plain");
}

TEST(ErrorDeathTest, ReasonRegisteredTwiceAborts) {
  EXPECT_DEATH(web::NewError("ErrStore", "again"), "错误码 ErrStore 已经存在，请更换一个");
}

TEST(Fail, Envelope) {
  auto a = Call([](http::Context& c) { web::Fail(c, web::ErrBadRequest.With("why")); }, MakeRequest("GET", "/x"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, nlohmann::json::parse(R"({"details":["why"],"msg":"请求参数有误","reason":"ErrBadRequest","trace_id":"t-1"})"));
  EXPECT_EQ(a.err, "请求参数有误;why");

  a = Call([](http::Context& c) { web::Fail(c, web::ErrUnauthorizedToken); }, MakeRequest("GET", "/x"));
  EXPECT_EQ(a.status, 401);
  EXPECT_FALSE(a.body.contains("details"));

  // A plain error: 400 with the trace id only; its text goes to the log value.
  a = Call([](http::Context& c) { web::Fail(c, std::runtime_error("db down")); }, MakeRequest("GET", "/x"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, nlohmann::json::parse(R"({"trace_id":"t-1"})"));
  EXPECT_EQ(a.err, "db down");
  a = Call([](http::Context& c) { web::Fail(c, std::string("x")); }, MakeRequest("GET", "/x"), false);
  EXPECT_EQ(a.body, nlohmann::json::object());

  // Adjusters change the body of API errors.
  a = Call([](http::Context& c) { web::Fail(c, web::ErrServer, [](nlohmann::json& b) { b["extra"] = 1; }); }, MakeRequest("GET", "/x"));
  EXPECT_EQ(a.body["extra"], 1);
}

TEST(Fail, ValidatorKeepsFirstComplaint) {
  web::Validator v;
  v.Check(false, "name", "不能为空");
  v.Check(false, "name", "太长");
  v.Check(true, "age", "x");
  ASSERT_FALSE(v.Valid());
  auto r = v.Result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Details(), (std::vector<std::string>{"name 不能为空"}));
  EXPECT_FALSE(web::NewValidator().Result());
}

http::HandlerFunc ListRoute() {
  return web::WarpH([](http::Context&, ListInput* in) -> std::expected<ListOutput, web::Error> {
    if (in->Name == "fail") return std::unexpected(web::ErrNotFound);
    std::string ids;
    for (int i : in->IDs) ids += std::to_string(i) + ",";
    return ListOutput{in->pager.Limit(), in->Name + "|" + std::to_string(in->pager.Page) + "|" + (in->Enabled ? "on" : "off") + "|" + ids};
  });
}

TEST(WarpH, BindsQueryForGet) {
  auto a = Call(ListRoute(), MakeRequest("GET", "/x?name=a%20b&page=2&size=20&ids=1&ids=2"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, nlohmann::json::parse(R"({"total":20,"echo":"a b|2|on|1,2,"})"));
  a = Call(ListRoute(), MakeRequest("GET", "/x?enabled=false&page="));
  EXPECT_EQ(a.body["echo"], "|0|off|");

  a = Call(ListRoute(), MakeRequest("GET", "/x?page=abc"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, nlohmann::json::parse(R"({"details":["strconv.ParseInt: parsing \"abc\": invalid syntax"],"msg":"请求参数有误","reason":"ErrBadRequest","trace_id":"t-1"})"));

  a = Call(ListRoute(), MakeRequest("GET", "/x?name=fail"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["reason"], "ErrNotFound");
}

TEST(WarpH, AnEncodedAnswerGoesOutAsItIs) {
  struct Case {
    std::string text, body;
  } cases[] = {{R"({"items":["a","b"]})", R"({"items":["a","b"]})"}, {"", "null"}, {"[1, 2]", "[1, 2]"}};
  for (const auto& tc : cases) {
    http::Router r;
    r.GET("/x", web::WarpH([&](http::Context&, ListInput*) -> std::expected<jsonx::Raw, web::Error> {
      return jsonx::Raw{tc.text};
    }));
    RecordingWriter w;
    auto req = MakeRequest("GET", "/x");
    r.ServeHTTP(req, w);
    EXPECT_EQ(w.status, 200) << tc.text;
    EXPECT_EQ(w.body, tc.body) << tc.text;
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json; charset=utf-8") << tc.text;
  }
}

TEST(WarpH, BindsJsonBodyAndExplainsErrors) {
  struct Case {
    std::string body;
    int status;
    std::string detail;  // "" for success
  } cases[] = {
      {R"({"name":"x","size":5})", 200, ""},
      {R"({"name":"x","size":5)", 400, "格式错误"},
      {R"({"name":"x",})", 400, "格式错误 (位于 13)"},
      {R"({"size":"5"})", 400, "正文包含不正确的格式类型 \"size\""},
      {R"("text")", 400, "正文包含不正确的格式类型 (位于 6)"},
      {"   ", 400, "正文不能为空"},
  };
  for (const auto& tc : cases) {
    auto a = Call(ListRoute(), MakeRequest("POST", "/x", tc.body));
    EXPECT_EQ(a.status, tc.status) << tc.body;
    if (tc.detail.empty()) {
      EXPECT_EQ(a.body["echo"], "x|0|off|") << tc.body;
    } else {
      EXPECT_EQ(a.body["details"], nlohmann::json::array({tc.detail})) << tc.body;
      EXPECT_EQ(a.body["reason"], "ErrBadRequest");
      EXPECT_EQ(a.body["trace_id"], "t-1");
    }
  }
  // A declared length of 0 decodes nothing: the input stays zero and the route runs.
  auto req = MakeRequest("POST", "/x", "");
  EXPECT_EQ(Call(ListRoute(), req).body["echo"], "|0|off|");
  // A body over the server's limit is a bad request, not a crash.
  req = MakeRequest("PUT", "/x", "");
  req.content_length = 1 << 30;
  req.body_too_large = true;
  auto a = Call(ListRoute(), req);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["details"], nlohmann::json::array({"http: request body too large"}));
}

// Chunked bodies declare no length (-1): they bind like any other; a body cut off at the
// server's limit or over the binder's own bound is refused instead of binding an empty record.
TEST(WarpH, ChunkedAndOversizeBodies) {
  struct Case {
    std::string method;
    std::int64_t declared;
    std::string body;
    bool too_large;
    int status;
    std::string echo_or_detail;
  } cases[] = {
      {"PUT", -1, R"({"name":"chunked","size":3})", false, 200, "chunked|0|off|"},
      {"POST", -1, R"({"name":"c"})", false, 200, "c|0|off|"},
      {"PATCH", -1, R"({"name":"p"})", false, 200, "p|0|off|"},
      {"DELETE", -1, R"({"name":"d"})", false, 200, "d|0|off|"},
      {"PUT", -1, "", false, 200, "|0|off|"},  // no body: zero record
      {"PUT", -1, R"({"name":)", false, 400, "格式错误"},
      {"PUT", -1, "", true, 400, "http: request body too large"},  // chunked over the server limit
      {"PUT", 1 << 30, "", true, 400, "http: request body too large"},
      {"POST", -1, R"({"name":")" + std::string(web::kMaxJSONBody, 'a') + R"("})", false, 400,
       "http: request body too large"},
      {"POST", 0, std::string(web::kMaxJSONBody + 1, ' '), false, 400, "http: request body too large"},
  };
  for (const auto& tc : cases) {
    auto req = MakeRequest(tc.method, "/x", tc.body);
    if (tc.declared != 0) req.content_length = tc.declared;
    req.body_too_large = tc.too_large;
    auto a = Call(ListRoute(), req);
    SCOPED_TRACE(tc.method + " " + std::to_string(tc.declared) + " " + tc.body.substr(0, 20));
    EXPECT_EQ(a.status, tc.status);
    if (tc.status == 200) EXPECT_EQ(a.body["echo"], tc.echo_or_detail);
    else EXPECT_EQ(a.body["details"], nlohmann::json::array({tc.echo_or_detail}));
  }
}

TEST(TraceID, MustTraceIDAbortsWithoutOne) {
  http::Request req = MakeRequest("GET", "/");
  RecordingWriter w;
  http::Context c(req, w);
  EXPECT_DEATH(web::MustTraceID(c), "no trace id");
  web::SetTraceID(c, "abc");
  EXPECT_EQ(web::MustTraceID(c), "abc");
}

}  // namespace
