// A transaction ties the messages of one Call-ID together for a short time: the connection
// answers leave by, the responses that arrive for requests sent in it, an idle timeout. Over
// UDP it also retransmits: our requests until a response arrives, our 2xx to an INVITE until
// the ACK, and the last answer to a request that the peer sends again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "lib/gbsdk/pkg/gosip/s/server.h"

namespace sip {

// A key as kept in a table: a long one (a peer's Call-ID or branch may fill a message) as its
// head and a hash of the whole.
std::string ShortKey(std::string key);

// The last entries by key, the oldest dropped first: a peer that sends ever new branches or
// CSeqs in one call cannot grow its transaction.
template <class V>
class RecentMap {
 public:
  static constexpr size_t kMax = 16;
  V* Find(const std::string& k) {
    for (auto& e : items_)
      if (e.first == k) return &e.second;
    return nullptr;
  }
  void Put(const std::string& k, V v) {
    if (auto* p = Find(k)) {
      *p = std::move(v);
      return;
    }
    if (items_.size() >= kMax) items_.pop_front();
    items_.emplace_back(k, std::move(v));
  }
  size_t Size() const { return items_.size(); }

 private:
  std::deque<std::pair<std::string, V>> items_;
};

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  static constexpr size_t kResponseQueue = 7;

  // peer: the address of the peer whose request opened it; empty for ours.
  static TransactionPtr NewTransaction(std::string key, std::shared_ptr<Connection> conn, std::shared_ptr<Server> srv,
                                       std::string peer = {});
  const std::string& Key() const { return key_; }
  const std::string& Peer() const { return peer_; }
  // Requests and responses it remembers (for retransmissions); bounded.
  size_t Remembered() const;
  // Restarts the idle timer; false once closed.
  bool SetActive();
  // The next response other than 100 and 101; nullptr once the transaction has closed.
  boost::asio::awaitable<ResponsePtr> GetResponse();
  std::expected<void, std::string> Respond(ResponsePtr res);
  std::expected<void, std::string> Request(RequestPtr req);
  void Close();
  bool Closed() const;
  // Answers leave by this connection from now on: a peer on TCP that reconnected sends the
  // rest of its call on the new connection, and the old one is closed.
  void Rebind(std::shared_ptr<Connection> conn);

  // Dispatcher side.
  void receiveResponse(ResponsePtr res);
  // A request seen again: true when it was a retransmission (answered again or still being
  // handled), so it must not reach the handler a second time.
  bool absorbRetransmission(const sip::Request& req);
  void ackReceived();

 private:
  Transaction(std::string key, std::shared_ptr<Connection> conn, std::shared_ptr<Server> srv, std::string peer);
  void armIdle();
  boost::asio::awaitable<void> watch();
  boost::asio::awaitable<void> retransmit(std::string text, NetAddr to, bool untilAck, std::string key);
  std::expected<void, std::string> send(const Message& m);

  std::string key_;
  std::string peer_;
  std::weak_ptr<Server> srv_;
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds idle_;
  std::chrono::steady_clock::time_point end_;  // however busy, it closes then
  mutable std::mutex m_;
  std::shared_ptr<Connection> conn_;
  std::deque<ResponsePtr> resp_;
  bool closed_ = false;
  RecentMap<bool> answered_;  // requests sent ("branch CSeq method") that got any response
  bool acked_ = false;
  boost::asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point idleAt_{};  // the idle deadline; on the executor only
  boost::asio::steady_timer signal_;  // wakes a waiting GetResponse
  // requests received: "branch CSeq method" -> the last answer sent (nullptr while handled)
  RecentMap<ResponsePtr> served_;
  // final responses received ("branch CSeq method status"): a repeat is absorbed, and a repeated
  // 2xx to an INVITE gets our ACK again
  RecentMap<bool> finals_;
  RequestPtr lastAck_;
};

}  // namespace sip
