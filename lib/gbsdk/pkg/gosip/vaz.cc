// Receivers in the stream server, over its HTTP control API: start on the next free port of
// the configured range, TCP-active connect, stop.
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/gbsdk/pkg/gosip/http_async.h"
#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "pkg/brisal/h2client.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"

namespace gosip {

namespace {

// Kept out of the coroutine: g++ 12 destroys init-captures of a lambda inside co_await twice.
struct DoInitiation {
  // Borrowed: the client must outlive the request started on it.
  base::HttpClient* c;
  asio::any_io_executor ex;
  template <class Handler>
  void operator()(Handler handler, base::HttpMethod method, std::string url, std::string body) const {
    // The use_awaitable handler can only be moved. Holding it through a shared_ptr lets the
    // callbacks that carry it be copied.
    auto h = std::make_shared<Handler>(std::move(handler));
    // The callback captures this copy and not the struct, which may be gone by the time the reply
    // comes.
    auto e = ex;
    c->DoAsync(method, std::move(url), {}, std::move(body), [h, e](base::HttpResponse r) {
      // Posting to the executor resumes the coroutine there and not on whatever thread delivers
      // the HTTP reply. The lambda is mutable so that the response can be moved out of it.
      asio::post(e, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    });
  }
};

// A plain function: temporaries made inside a co_await expression are destroyed twice by g++ 12.
auto AsyncDo(base::HttpClient* c, asio::any_io_executor ex, base::HttpMethod method, std::string url,
             std::string body) {
  // The result is an awaitable of HttpResponse; the request starts when a coroutine awaits it.
  return asio::async_initiate<decltype(asio::use_awaitable), void(base::HttpResponse)>(
      DoInitiation{c, std::move(ex)}, asio::use_awaitable, method, std::move(url), std::move(body));
}

// Gives 404 as "404 Not Found"; a code outside the table comes back as the bare number.
std::string StatusLine(int code) {
  static const std::map<int, std::string> kText = {
      {200, "OK"},           {400, "Bad Request"},           {401, "Unauthorized"},
      {403, "Forbidden"},    {404, "Not Found"},             {405, "Method Not Allowed"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},  {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  auto it = kText.find(code);
  return std::to_string(code) + (it == kText.end() ? "" : " " + it->second);
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Reads both reply shapes of the stream server into one struct: the flat one with error_code and
// desp, and the envelope with code and msg. A body that is not a JSON object gives a default
// StreamData, so a caller that cares must look at the HTTP status as well.
StreamData ParseStreamData(std::string_view body, bool startReply) {
  StreamData out;
  // With exceptions switched off, bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  // A missing key or a value of another type reads as 0, and as an empty string in str below; get
  // without the type check would throw.
  auto num = [](const nlohmann::json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // error_code decides the shape: a reply holding both keys is read as the flat one.
  const bool envelope = !j.contains("error_code") && j.contains("code");
  out.ErrorCode = envelope ? num(j, "code") : num(j, "error_code");
  out.Desp = envelope ? str(j, "msg") : str(j, "desp");
  if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    out.StreamName = str(*d, "stream_name");
    out.SessionID = str(*d, "session_id");
    out.Port = num(*d, "port");
  }
  // the envelope reports a port that did not open only as port 0
  if (envelope && startReply && out.ErrorCode == 0 && out.Port <= 0) {
    // SureApplyForLive answers 2002 by trying the next port. So code 0 with msg "success" and port
    // 0 becomes 2002 with "port not opened", and the search goes on.
    out.ErrorCode = 2002;
    if (out.Desp.empty() || out.Desp == "success") out.Desp = "port not opened";
  }
  return out;
}

// The error side is for requests that got no reply; a reply with status 500 is still a value here,
// and judging it is left to the caller. Strings are taken by value because the coroutine may
// outlive the caller's temporaries, while c is a reference and must stay alive until the end.
asio::awaitable<std::expected<HttpReply, std::string>> HttpDo(base::HttpClient& c, asio::any_io_executor ex,
                                                              int method, std::string url, std::string body) {
  auto r = co_await AsyncDo(&c, std::move(ex), static_cast<base::HttpMethod>(method), std::move(url), std::move(body));
  if (r.err) co_return std::unexpected(r.err.Text());
  co_return HttpReply{static_cast<int>(r.status), std::string(r.body.begin(), r.body.end())};
}

asio::awaitable<std::expected<Server::VazReply, Error>> Server::vazDo(int method, std::string url, std::string body) {
  auto r = co_await HttpDo(*http_, ex_, method, std::move(url), std::move(body));
  if (!r) co_return std::unexpected(r.error());
  co_return VazReply{r->status, std::move(r->body)};
}

// Makes one attempt on one port. The HTTP status is not looked at; the outcome is in the ErrorCode
// of the returned data.
asio::awaitable<std::expected<StreamData, Error>> Server::applyForLive(uint32_t port, std::string addr,
                                                                      std::string name, std::string transport) {
  const std::string net = Upper(transport);
  // The ordered type keeps the keys in the order they are set here.
  nlohmann::ordered_json body;
  body["cms_url"] = opts_.cmsURL;
  body["debug_dump_packet"] = "";
  // The comparison works on the upper-cased name, so "tcp" gives flag 1 and network "TCP".
  body["is_tcp_flag"] = net == "TCP" ? 1 : 0;
  body["network"] = net;
  body["port"] = port;
  body["stream_name"] = name;
  body["timeout_ms"] = 10000;
  const std::string url = "http://" + addr + "/api/ctrl/start_rtp_pub";
  slog::Info("applyForLive", "url", url, "port", static_cast<int64_t>(port));
  auto r = co_await vazDo(base::HttpMethodPost, url, body.dump());
  if (!r) {
    slog::Error("applyForLive", "c.client.Do err ", r.error());
    co_return std::unexpected(r.error());
  }
  co_return ParseStreamData(r->body, true);
}

// Walks the port range until the server accepts a port. Code 2002 moves on to the next port after
// a pause; a failed request or another error code ends the walk at once.
asio::awaitable<std::expected<StreamData, Error>> Server::SureApplyForLive(std::string addr, std::string name,
                                                                          std::string transport) {
  // PortEnd itself is not tried: a range of 30000 to 30100 gives 100 tries on ports 30000 to
  // 30099.
  const uint32_t r = cfg_->PortEnd - cfg_->PortStart;
  // After a restart the walk starts again at the range's beginning, where the cameras of the
  // sessions kept from before still send until they are ended: a receiver there would take the
  // first sender it hears, possibly another camera's stream. Such ports are passed over.
  const auto held = streams_->RestoredPorts();
  for (uint32_t i = 0; i < r; ++i) {
    // The counter is shared by all calls and taken atomically, so calls running together draw
    // different numbers and a new call goes on where the last one stopped. With the range above,
    // 30105 % 100 is 5, which gives port 30005.
    const uint32_t n = tcpTalkPort_.fetch_add(1) + 1;
    const uint32_t size = cfg_->PortEnd > cfg_->PortStart ? cfg_->PortEnd - cfg_->PortStart : 1;
    const uint32_t port = n % size + cfg_->PortStart;
    // A port passed over still uses up one of the r tries.
    if (held.contains(port)) continue;
    auto data = co_await applyForLive(port, addr, name, transport);
    if (!data) co_return data;
    // 2003 is handed back like success, with the code left in place, so callers must check
    // ErrorCode themselves.
    if (data->ErrorCode == 0 || data->ErrorCode == 2003) co_return data;
    if (data->ErrorCode != 2002) {
      slog::Error("SureApplyForLive", "code", data->ErrorCode, "desp", data->Desp);
      co_return std::unexpected(std::string("推流失败"));
    }
    asio::steady_timer t(ex_, opts_.portBusyWait);
    // With the error redirected into ec, a wait that is cut short does not throw, and the loop
    // simply goes on.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::unexpected(std::to_string(r) + " 个端口已用完");
}

asio::awaitable<std::expected<StreamData, Error>> Server::tcpActiveLive(std::string addr, std::string name,
                                                                       std::string ip, std::string port) {
  nlohmann::ordered_json body;
  body["ip"] = ip;
  body["port"] = port;
  body["stream_name"] = name;
  auto r = co_await vazDo(base::HttpMethodPost, "http://" + addr + "/api/ctrl/start_pull_rtp", body.dump());
  if (!r) {
    slog::Error("applyForLive", "c.client.Do err ", r.error());
    co_return std::unexpected(r.error());
  }
  // This call names a remote port and asks for none to be opened here, so port 0 in the reply is
  // no error.
  co_return ParseStreamData(r->body, false);
}

asio::awaitable<Result> Server::CloseVAZStream(std::string addr, std::string name) {
  // the name is escaped: it must not add query keys or change the path
  auto r = co_await vazDo(base::HttpMethodDelete,
                          "http://" + addr + "/api/ctrl/stop_rtp_pub?stream_name=" + brisal::EscapePathSegment(name), "");
  if (!r) {
    slog::Error("closeVAZStream", "err", r.error());
    co_return std::unexpected(r.error());
  }
  auto d = ParseStreamData(r->body, false);
  // Both checks are needed: an error page that is not JSON carries no error code, and an error in
  // the body can come with status 200.
  if (r->status == 200 && d.ErrorCode == 0) co_return Result{};
  slog::Error("closeVAZStream", "desp", d.Desp, "addr", addr);
  // The server's own text is preferred; without one the caller gets a line such as "404 Not
  // Found".
  co_return std::unexpected(d.Desp.empty() ? StatusLine(r->status) : d.Desp);
}

}  // namespace gosip
