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

class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  static constexpr size_t kResponseQueue = 7;

  static TransactionPtr NewTransaction(std::string key, std::shared_ptr<Connection> conn, std::shared_ptr<Server> srv);
  const std::string& Key() const { return key_; }
  // Restarts the idle timer; false once closed.
  bool SetActive();
  // The next response other than 100 and 101; nullptr once the transaction has closed.
  boost::asio::awaitable<ResponsePtr> GetResponse();
  std::expected<void, std::string> Respond(ResponsePtr res);
  std::expected<void, std::string> Request(RequestPtr req);
  void Close();
  bool Closed() const;

  // Dispatcher side.
  void receiveResponse(ResponsePtr res);
  // A request seen again: true when it was a retransmission (answered again or still being
  // handled), so it must not reach the handler a second time.
  bool absorbRetransmission(const sip::Request& req);
  void ackReceived();

 private:
  Transaction(std::string key, std::shared_ptr<Connection> conn, std::shared_ptr<Server> srv);
  void armIdle();
  boost::asio::awaitable<void> watch();
  boost::asio::awaitable<void> retransmit(std::string text, NetAddr to, bool untilAck, std::string key);
  std::expected<void, std::string> send(const Message& m);

  std::string key_;
  std::weak_ptr<Server> srv_;
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds idle_;
  mutable std::mutex m_;
  std::shared_ptr<Connection> conn_;
  std::deque<ResponsePtr> resp_;
  bool closed_ = false;
  std::set<std::string> answered_;  // requests sent ("branch CSeq method") that got any response
  bool acked_ = false;
  boost::asio::steady_timer idleTimer_;
  boost::asio::steady_timer signal_;  // wakes a waiting GetResponse
  // requests received: "branch CSeq method" -> the last answer sent (nullptr while handled)
  std::map<std::string, ResponsePtr> served_;
  // final responses received ("branch CSeq method status"): a repeat is absorbed, and a repeated
  // 2xx to an INVITE gets our ACK again
  std::map<std::string, bool> finals_;
  RequestPtr lastAck_;
};

}  // namespace sip
