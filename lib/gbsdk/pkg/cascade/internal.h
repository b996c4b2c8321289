// Pieces shared by the cascade server's source files (not part of its interface).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <string_view>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/pkg/logger/slog.h"

namespace base {
class HttpClient;
}

namespace cascade {

namespace asio = boost::asio;
using sip::RequestPtr;
using sip::ResponsePtr;
using TxPtr = std::shared_ptr<sip::Transaction>;

// The completion of a cascade task: what escaped it is logged.
inline auto LogDone(const char* what) {
  return [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      slog::Error("cascade task failed", "task", std::string(what), slog::Err(ex.what()));
    } catch (...) {
      slog::Error("cascade task failed", "task", std::string(what));
    }
  };
}

// Runs the task with its owner held alive until it ends.
template <class T>
asio::awaitable<void> Holding(std::shared_ptr<const void> owner, asio::awaitable<T> a) {
  (void)owner;
  if constexpr (std::is_void_v<T>) co_await std::move(a);
  else (void)co_await std::move(a);
}

template <class A>
void CascadeServer::spawn(A a, const char* what) {
  asio::co_spawn(Executor(), Holding(shared_from_this(), std::move(a)), LogDone(what));
}

// Runs a on ex (the device server's operations run on its strand) and resumes the caller on its own.
template <class T>
asio::awaitable<T> On(asio::any_io_executor ex, asio::awaitable<T> a) {
  return asio::co_spawn(std::move(ex), std::move(a), asio::use_awaitable);
}

// Sleeps that Close ends at once: every wait of the server's tasks goes through one.
class Timers {
 public:
  // Waits d on the caller's executor; false when the set closed or ctx ended (before or meanwhile).
  asio::awaitable<bool> Sleep(std::chrono::milliseconds d, conc::Context ctx = conc::Background());
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<std::weak_ptr<asio::steady_timer>> live_;
};
Timers& ServerTimers(const CascadeServer& s);

// Unix seconds now by the server's clock.
int64_t NowUnix(const Options& o);

// Answers the request on its transaction; a failed send is logged.
void Respond(const sip::Request& req, const TxPtr& tx, int code, std::string reason, std::string body = {},
             std::string contentType = {});

// The final answer of a transaction within the limit: (answer, failure text). The failure is
// "设备响应超时" without answer and "设备响应失败(<reason>)" for an answer other than 200.
asio::awaitable<std::pair<ResponsePtr, std::optional<Error>>> WaitFinal(TxPtr tx, std::chrono::milliseconds limit);

// A MANSCDP body: the GB2312 declaration and the root with its elements, indented, in GBK.
// Element values are UTF-8; an element whose name ends in '/' opens a nested block that the
// next "/" element closes.
using Elements = std::vector<std::pair<std::string, std::string>>;
std::string ManscdpBody(const std::string& root, const Elements& els);

// The text of the first element of the body (any depth below the root); empty when missing.
std::string BodyElement(const std::string& body, const char* name);
// The body with the first occurrence of `from` replaced by `to`.
std::string ReplaceFirst(std::string body, std::string_view from, std::string_view to);

// The connection a request to the platform is sent on: its TCP connection, or none over UDP,
// where requests leave by the cascade port's socket so that the answers come back there.
std::shared_ptr<sip::Connection> PlatformConn(const Link& l);

// A copy of an address (its URI is not shared).
sip::Address CloneAddr(const sip::Address& a, bool withParams);

// Starts (POST) or stops (DELETE) the stream server's RTP relay of the record.
asio::awaitable<Result> NotifyVazControl(base::HttpClient& http, asio::any_io_executor ex, const Pusher& p, bool start);

// The first shared channel whose custom ID is `custom`.
std::optional<CascadeChannel> FindShared(const Cascade& c, const std::string& custom);

}  // namespace cascade
