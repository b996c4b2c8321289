#include "lib/gbsdk/pkg/gosip/s/tx.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include "lib/pkg/logger/slog.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace sip {

namespace asio = boost::asio;

namespace {

constexpr auto kT1 = std::chrono::milliseconds(500);
constexpr auto kT2 = std::chrono::seconds(4);
constexpr auto kRetransmitFor = std::chrono::seconds(32);

// Which request a message belongs to: top Via branch, CSeq number and method (a long one by
// its hash, so that what a transaction remembers stays small).
std::string RequestKey(const Message& m) {
  std::string k;
  if (auto* hop = m.GetViaHop(); hop && hop->Params)
    if (auto b = hop->Params->Get("branch"); b && *b) k = **b;
  if (auto* c = m.GetCSeq()) k += " " + std::to_string(c->SeqNo) + " " + c->MethodName;
  return ShortKey(std::move(k));
}

}  // namespace

std::string ShortKey(std::string key) {
  constexpr size_t kKeep = 128;
  if (key.size() <= kKeep + 32) return key;
  const auto h = std::hash<std::string>{}(key);
  const auto n = key.size();
  key.resize(kKeep);
  return key + "#" + std::to_string(n) + "-" + std::to_string(h);
}

Transaction::Transaction(std::string key, std::shared_ptr<Connection> conn, std::shared_ptr<Server> srv,
                         std::string peer)
    : key_(std::move(key)),
      peer_(std::move(peer)),
      srv_(srv),
      ex_(srv->Executor()),
      idle_(srv->Options().txIdle),
      end_(std::chrono::steady_clock::now() + srv->Options().txMaxLife),
      conn_(std::move(conn)),
      idleTimer_(ex_),
      signal_(ex_) {}

TransactionPtr Transaction::NewTransaction(std::string key, std::shared_ptr<Connection> conn,
                                           std::shared_ptr<Server> srv, std::string peer) {
  TransactionPtr tx(new Transaction(std::move(key), std::move(conn), std::move(srv), std::move(peer)));
  asio::dispatch(tx->ex_, [tx] {
    tx->armIdle();
    asio::co_spawn(tx->ex_, tx->watch(), asio::detached);
  });
  return tx;
}

void Transaction::armIdle() {
  const bool first = idleAt_ == std::chrono::steady_clock::time_point{};
  idleAt_ = std::min(std::chrono::steady_clock::now() + idle_, end_);
  // Only the first deadline is set on the timer; a later one is taken up when it fires, so that
  // each message of the transaction costs no cancelled wait, wake-up and new wait.
  if (first) idleTimer_.expires_at(idleAt_);
}

size_t Transaction::Remembered() const {
  std::lock_guard l(m_);
  return answered_.Size() + served_.Size() + finals_.Size();
}

bool Transaction::SetActive() {
  {
    std::lock_guard l(m_);
    if (closed_) return false;
  }
  asio::dispatch(ex_, [self = shared_from_this()] { self->armIdle(); });
  return true;
}

void Transaction::Rebind(std::shared_ptr<Connection> conn) {
  std::lock_guard l(m_);
  if (!closed_ && conn) conn_ = std::move(conn);
}

bool Transaction::Closed() const {
  std::lock_guard l(m_);
  return closed_;
}

asio::awaitable<void> Transaction::watch() {
  auto self = shared_from_this();
  while (true) {
    boost::system::error_code ec;
    co_await idleTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (Closed()) co_return;
    if (idleAt_ <= std::chrono::steady_clock::now()) {
      Close();
      co_return;
    }
    idleTimer_.expires_at(idleAt_);
  }
}

void Transaction::Close() {
  {
    std::lock_guard l(m_);
    if (closed_) return;
    closed_ = true;
    conn_.reset();
  }
  if (auto srv = srv_.lock()) srv->ForgetTX(key_, this);
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->idleTimer_.cancel();
    self->signal_.cancel();
  });
}

asio::awaitable<ResponsePtr> Transaction::GetResponse() {
  auto self = shared_from_this();
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<ResponsePtr> {
    while (true) {
      ResponsePtr r;
      {
        std::lock_guard l(m_);
        if (!resp_.empty()) {
          r = resp_.front();
          resp_.pop_front();
        } else if (closed_) {
          co_return nullptr;
        }
      }
      if (r) {
        SetActive();
        if (r->StatusCode() == 100 || r->StatusCode() == 101) continue;
        co_return r;
      }
      signal_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  });
}

void Transaction::receiveResponse(ResponsePtr res) {
  RequestPtr ackAgain;
  {
    std::lock_guard l(m_);
    if (closed_) return;
    answered_.Put(RequestKey(*res), true);
    if (res->StatusCode() >= 200) {
      auto k = RequestKey(*res) + " " + std::to_string(res->StatusCode());
      if (finals_.Find(k)) {
        if (res->StatusCode() < 300 && res->GetCSeq() && res->GetCSeq()->MethodName == "INVITE") ackAgain = lastAck_;
        res = nullptr;
      } else {
        finals_.Put(k, true);
      }
    }
  }
  if (!res) {
    if (ackAgain) (void)send(*ackAgain);
    SetActive();
    return;
  }
  {
    std::lock_guard l(m_);
    if (resp_.size() >= kResponseQueue) {
      if (auto srv = srv_.lock()) srv->Log().Warn("此会话响应消息队列已满", "msg", res->String());
      return;
    }
    resp_.push_back(res);  // kept whole: its source and connection lead the ACK back
  }
  SetActive();
  asio::dispatch(ex_, [self = shared_from_this()] { self->signal_.cancel(); });
}

std::expected<void, std::string> Transaction::send(const Message& m) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard l(m_);
    conn = conn_;
  }
  if (!conn) return {};  // closed: nothing is sent, and that is not an error
  auto text = m.String();
  if (auto srv = srv_.lock()) srv->Trace(text);
  return conn->WriteTo(std::move(text), m.Destination());
}

std::expected<void, std::string> Transaction::Respond(ResponsePtr res) {
  if (!res) return std::unexpected(std::string("响应不能为空"));
  if (!res->GetContentLength()) res->SetBody(res->Body(), true);  // streams need it; datagrams may carry it
  bool untilAck = false;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard l(m_);
    served_.Put(RequestKey(*res), res);
    conn = conn_;
    if (auto* c = res->GetCSeq(); c && c->MethodName == "INVITE" && res->StatusCode() >= 200 &&
                                  res->StatusCode() < 300 && conn && conn->Network() == "UDP")
      untilAck = true;
  }
  auto r = send(*res);
  if (r && untilAck)
    asio::co_spawn(ex_, retransmit(res->String(), res->Destination(), true, {}), asio::detached);
  return r;
}

std::expected<void, std::string> Transaction::Request(RequestPtr req) {
  if (!req) return std::unexpected(std::string("req is nil ,may does't have contact header"));
  if (!req->GetContentLength()) req->SetBody(req->Body(), true);
  if (req->IsAck()) {
    std::lock_guard l(m_);
    lastAck_ = req;
  }
  auto r = send(*req);
  bool udp = false;
  {
    std::lock_guard l(m_);
    udp = conn_ && conn_->Network() == "UDP";
  }
  if (r && udp && !req->IsAck())
    asio::co_spawn(ex_, retransmit(req->String(), req->Destination(), false, RequestKey(*req)), asio::detached);
  return r;
}

asio::awaitable<void> Transaction::retransmit(std::string text, NetAddr to, bool untilAck, std::string key) {
  auto self = shared_from_this();
  auto interval = std::chrono::milliseconds(kT1);
  auto until = std::chrono::steady_clock::now() + kRetransmitFor;
  asio::steady_timer t(ex_);
  while (std::chrono::steady_clock::now() < until) {
    t.expires_after(interval);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard l(m_);
      // each request of the transaction until an answer to it (an ACK sent later in the same
      // call does not start an answered INVITE over)
      if (closed_ || (untilAck ? acked_ : answered_.Find(key) != nullptr)) co_return;
      conn = conn_;
    }
    if (!conn) co_return;
    (void)conn->WriteTo(text, to);
    interval = std::min<std::chrono::milliseconds>(interval * 2, kT2);
  }
}

bool Transaction::absorbRetransmission(const sip::Request& req) {
  auto k = RequestKey(req);
  ResponsePtr again;
  {
    std::lock_guard l(m_);
    auto* seen = served_.Find(k);
    if (!seen) {
      served_.Put(k, nullptr);
      return false;
    }
    again = *seen;
  }
  if (again) (void)send(*again);
  return true;
}

void Transaction::ackReceived() {
  std::lock_guard l(m_);
  acked_ = true;
}

}  // namespace sip
