// Requests only a device can answer: a superior's request goes to the device of the shared
// channel under the device server's identity (Uas), and what the device sends back on its own
// is passed to the superior under the platform's identity, the device's channel id replaced by
// the custom ID (Uac, whose table the device server asks before it handles a device's request).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>

#include "lib/gbsdk/pkg/cascade/cascade.h"

namespace cascade {

// One relay entry: how a device's request reaches the superior.
struct Task {
  sip::URI URI;              // Request-URI toward the superior
  sip::Address From, To;
  sip::NetAddr CSource;      // the superior's address
  std::shared_ptr<sip::Connection> CConn;  // the platform's connection (its transport)
  std::string Method;        // "MESSAGE", "INVITE" or "ACK"
  std::string ChannelID;     // the custom ID that replaces the device's id in bodies
  std::string DeviceID;      // only this device's requests are relayed
  std::string CascadeID;
};

// A BYE kept for the device side of a relayed INVITE, sent when that superior ends the call.
struct KeptBye {
  sip::RequestPtr bye;
  std::string CascadeID;
};

class Uac : public std::enable_shared_from_this<Uac> {
 public:
  Uac(std::shared_ptr<sip::Server> cascadeSip, std::shared_ptr<gosip::Server> deviceSip, Options o,
      std::shared_ptr<Timers> timers);

  // Stores the entry under the key (replacing one there) for the relay life; its generation.
  uint64_t AddTask(const std::string& key, Task t);
  // Removes the key's entry when it is of that generation (0: whichever).
  void DeleteTask(const std::string& key, uint64_t gen = 0);
  std::optional<Task> LoadTask(const std::string& key) const;
  size_t Len() const;
  // The device server's hook: true when an entry of the first or the second id with the
  // command matched and the request is being relayed (answered by the relay).
  bool ScanTask(const std::string& first, const std::string& second, const std::string& cmd,
                const sip::RequestPtr& req, const std::shared_ptr<sip::Transaction>& tx);
  boost::asio::awaitable<void> DoTask(sip::RequestPtr req, std::string id, Task t,
                                      std::shared_ptr<sip::Transaction> tx);

  // Kept device BYEs by the Call-ID of the superior's side; taken by that superior only.
  void KeepBye(const std::string& callID, KeptBye b);
  std::optional<KeptBye> TakeBye(const std::string& callID, const std::string& cascadeID);
  size_t ByeLen() const;

 private:
  boost::asio::awaitable<void> handlerMessage(sip::RequestPtr newReq, sip::RequestPtr req,
                                              std::shared_ptr<sip::Transaction> tx);
  boost::asio::awaitable<void> handlerInvite(sip::RequestPtr newReq, sip::RequestPtr req, std::string id, Task t,
                                             std::shared_ptr<sip::Transaction> tx);
  void handlerAck(sip::RequestPtr newReq);

  std::shared_ptr<sip::Server> CascadeSip;
  std::shared_ptr<gosip::Server> DeviceSip;
  Options opt_;
  std::shared_ptr<Timers> timers_;
  mutable std::mutex mu_;
  struct Entry {
    Task t;
    uint64_t gen = 0;
  };
  std::map<std::string, Entry> Tasks;
  uint64_t gen_ = 0;
  std::map<std::string, KeptBye> TalkBye;
  std::deque<std::string> byeOrder_;  // oldest first, for the bound
};

// Forwarding to the device of a shared channel.
class Uas {
 public:
  Uas(std::shared_ptr<gosip::Server> ss, std::chrono::milliseconds limit) : ss_(std::move(ss)), limit_(limit) {}
  // Sends the superior's request to the channel's device (From the device server, To the
  // channel, the superior's Call-ID, tags, method and content type, the body's DeviceID made
  // the device's channel id) and waits for the device's final answer.
  boost::asio::awaitable<Result> TransferToDevice(CascadeChannel ch, sip::RequestPtr req) const;

 private:
  std::shared_ptr<gosip::Server> ss_;
  std::chrono::milliseconds limit_;
};

}  // namespace cascade
