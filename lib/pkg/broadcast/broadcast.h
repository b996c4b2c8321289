// LAN discovery: servers on one network find each other and announce coming and going with
// HTTP/1.1 messages in UDP datagrams to the group 239.255.255.250:49000 (answers by
// unicast). Incoming requests are served by an ordinary HTTP handler.
//
// Safety: each source gets a bounded number of answered requests per second, and datagrams
// wait in a bounded queue for a fixed pair of workers; excess is dropped, never queued.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/pkg/broadcast/message.h"
#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/context.h"
#include "platform/http/server.h"

namespace web {
class RateLimiter;
}

namespace broadcast {

// The discovery answer; JSON keys version, web_addr, mac, name in this order.
struct Config {
  std::string Version, WebAddr, Mac, Name;
};
std::string ConfigJSON(const Config& c);

// Called beside the printed "remote online"/"remote offline" line (the source address).
using NoticeFn = std::function<void(bool online, std::string_view from)>;

// GET /discover, POST /notify/online, POST /notify/offline, PUT /ip; 404 otherwise.
http::Handler NewServerHandler(std::string version, std::string web_addr, std::string mac, std::string name,
                               NoticeFn on_notice = nullptr);

struct Options {
  std::string group = "239.255.255.250";
  int port = 49000;
  int burst = 10;             // answered requests per source: bucket size
  double per_second = 10.0;   // and refill rate
  std::size_t queue = 64;     // datagrams waiting for the workers
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  // Opens the multicast socket (port reuse, group joined, loopback off) and starts reading.
  static std::expected<std::shared_ptr<Conn>, std::string> NewServer(std::string version, std::string web_addr,
                                                                     std::string mac, std::string name,
                                                                     http::Handler handler, Options opt = {});

  // Sends the online or offline notice to the group.
  std::expected<void, std::string> Notify(bool online);
  // Sends a discovery request and hands every answer to fn (default: print it) until no
  // answer came for `wait`.
  std::expected<void, std::string> Discover(std::string_view service,
                                            std::function<void(const Response&)> fn = nullptr,
                                            std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Hands a response to the requester waiting for id; dropped when none waits or its queue
  // is full.
  void WriteResponse(const std::string& id, Response r);
  void DelCallID(const std::string& id);
  // Stops reading and closes the socket. Idempotent.
  void Close();
  const Config& config() const { return cfg_; }

 private:
  struct Datagram {
    std::string data;
    std::string from_ip;
    std::vector<unsigned char> from;  // sockaddr_in
  };
  Conn() = default;
  void ReadLoop();
  void Work();
  void HandleRequest(const Datagram& d);
  void HandleResponse(const Datagram& d);
  std::expected<void, std::string> SendGroup(const std::string& msg);

  int fd_ = -1;
  Config cfg_;
  http::Handler handler_;
  Options opt_;
  std::unique_ptr<web::RateLimiter> limiter_;
  std::unique_ptr<conc::Chan<Datagram>> work_;
  std::mutex mu_;  // the pending table
  std::map<std::string, std::shared_ptr<conc::Chan<Response>>> pending_;
  std::atomic<bool> closing_{false};
  std::thread reader_;
  std::vector<std::thread> workers_;
};

// The application's endpoint: switched by `enabled`; three online notices 2 s apart after
// start, the offline notice at Close.
struct ServiceOptions {
  bool enabled = true;
  std::string version, web_addr, mac, name = "Ombrino";
  Options net;
  std::shared_ptr<conc::Clock> clock;  // paces the notices; the system clock when null
  NoticeFn on_notice;
};

class Service {
 public:
  // Never fails: without a socket (switched off, port taken, no multicast route) discovery
  // is absent; a socket that cannot be set up is logged once as a warning.
  static std::unique_ptr<Service> Start(ServiceOptions opt);
  ~Service();
  // Announces offline once and closes; idempotent.
  void Close();
  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  conc::Context ctx_;
  conc::CancelFunc cancel_;
  std::thread announcer_;
  bool closed_ = false;
};

}  // namespace broadcast
