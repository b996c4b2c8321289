// Helpers of the cascade server's files: sleeps that Close ends, answers, final-answer waits,
// MANSCDP bodies.
#include <pugixml.hpp>

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

namespace cascade {

// Supplies the cascade code with interruptible sleeps, SIP answering, the wait for a final
// response, and small XML and address utilities. Sleep registers its timer as a weak pointer under
// mu_, and Close sets closed_ and takes the list under the same lock, so a timer is either refused
// or seen by Close. Sleep yields true when the whole time passed with neither the Timers closed
// nor the context done. WaitFinal reduces a transaction to a response plus an optional error,
// which the relay code uses in both directions.
asio::awaitable<bool> Timers::Sleep(std::chrono::milliseconds d, conc::Context ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Shared, because a cancel posted to the executor may run after this coroutine has ended.
  auto t = std::make_shared<asio::steady_timer>(ex, d);
  {
    std::lock_guard l(mu_);
    // Checked in the same locked section as the push; otherwise Close could swap the list in
    // between and leave this timer running its full time.
    if (closed_) co_return false;
    std::erase_if(live_, [](auto& w) { return w.expired(); });
    live_.push_back(t);
  }
  // the context may end on any thread: the timer is cancelled on its own executor
  auto reg = ctx.OnDone([t, ex] { asio::post(ex, [t] { t->cancel(); }); });
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ctx.RemoveOnDone(reg);
  // A cancel that arrives after the timer has fired leaves ec clear, so both end conditions are
  // read again.
  co_return !ec && !Closed() && !ctx.Done();
}

// Cancels are posted rather than run here, so Close may return before the sleepers have woken.
void Timers::Close() {
  std::list<std::weak_ptr<asio::steady_timer>> live;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    live.swap(live_);
  }
  for (auto& w : live)
    if (auto t = w.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
}

bool Timers::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

Timers& ServerTimers(const CascadeServer& s) { return *s.timers_; }

int64_t NowUnix(const Options& o) {
  auto now = o.clock ? o.clock->WallNow() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

void Respond(const sip::Request& req, const TxPtr& tx, int code, std::string reason, std::string body,
             std::string contentType) {
  // Built from the request so that it belongs to that transaction; a failed send is logged and not
  // reported to the caller.
  auto res = sip::NewResponseFromRequest("", req, code, std::move(reason), "");
  if (!contentType.empty()) res->AppendHeader(std::make_unique<sip::ContentType>(std::move(contentType)));
  res->SetBody(std::move(body), true);
  if (auto r = tx->Respond(res); !r) slog::Warn("respond", slog::Err(r.error()), "code", static_cast<int64_t>(code));
}

// The limit covers the whole wait and is not restarted by provisional answers. A null response
// counts as a timeout, whatever ended the transaction.
asio::awaitable<std::pair<ResponsePtr, std::optional<Error>>> WaitFinal(TxPtr tx, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // a peer that answers 100 Trying and never more must not hold the caller for ever
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  // Cancelling the timer sets ec, so a wait that ended in time does not close the transaction.
  timer->async_wait([tx](boost::system::error_code ec) {
    if (!ec) tx->Close();
  });
  struct Cancel {
    std::shared_ptr<asio::steady_timer> t;
    ~Cancel() { t->cancel(); }
  } cancel{timer};
  while (true) {
    auto r = co_await tx->GetResponse();
    if (!r) co_return std::pair{ResponsePtr(), std::optional<Error>(gosip::ErrDeviceResponseTimeout)};
    if (r->StatusCode() < 200) continue;
    // A final code other than 200, a 202 included, is an error; the response is still returned
    // beside it.
    if (r->StatusCode() != 200) co_return std::pair{r, std::optional<Error>("设备响应失败(" + r->Reason() + ")")};
    co_return std::pair{r, std::optional<Error>()};
  }
}

// Builds a tree from a flat list: a name ending in a slash opens a group and a lone slash closes
// it. So Info/, A=1, /, B=2 gives Info holding A, followed by B beside Info.
std::string ManscdpBody(const std::string& root, const Elements& els) {
  pugi::xml_document doc;
  auto node = doc.append_child(root.c_str());
  std::vector<pugi::xml_node> open{node};
  for (const auto& [name, value] : els) {
    // Tested before the trailing slash case, which a lone slash would also match, opening a group
    // with an empty name.
    if (name == "/") {
      // The root stays on the stack, so a surplus closing entry has no effect.
      if (open.size() > 1) open.pop_back();
      continue;
    }
    if (!name.empty() && name.back() == '/') {
      open.push_back(open.back().append_child(name.substr(0, name.size() - 1).c_str()));
      continue;
    }
    open.back().append_child(name.c_str()).text().set(value.c_str());
  }
  auto out = utils::XMLEncode(node);
  if (!out) {
    slog::Error("MarshalIndent", slog::Err(out.error()));
    return {};
  }
  return *out;
}

std::string BodyElement(const std::string& body, const char* name) {
  pugi::xml_document doc;
  if (!utils::XMLDecode(body, doc)) return {};
  auto n = doc.document_element().find_node([name](const pugi::xml_node& x) {
    return x.type() == pugi::node_element && std::string_view(x.name()) == name;
  });
  // The text points into doc; the returned string is built from it before doc is destroyed.
  return n ? n.text().get() : "";
}

std::string ReplaceFirst(std::string body, std::string_view from, std::string_view to) {
  // Searching for an empty string matches at position 0 and would insert the new text at the
  // front.
  if (from.empty()) return body;
  if (auto at = body.find(from); at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

std::shared_ptr<sip::Connection> PlatformConn(const Link& l) {
  return l.conn && l.conn->Network() == "TCP" ? l.conn : nullptr;
}

sip::Address CloneAddr(const sip::Address& a, bool withParams) {
  auto out = a.Clone();
  // Gives the copy a URI object of its own, so assigning to its fields leaves the one in the
  // source address alone.
  if (out.Uri) out.Uri = std::make_shared<sip::URI>(*out.Uri);
  if (!withParams) out.Params.Clear();
  return out;
}

std::optional<CascadeChannel> FindShared(const Cascade& c, const std::string& custom) {
  auto list = c.ShareChannels();
  for (const auto& ch : *list)
    if (ch.CustomID == custom) return ch;
  return std::nullopt;
}

}  // namespace cascade
