// Test pieces shared by the device server's tests: a server on a loop thread with a fake
// clock, and raw UDP peers that speak to it. Test code only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/gbsdk/pkg/gosip/s/sipp_runner.h"

namespace gosip::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sip::testing::FreePort;

inline const std::string kDev = "34020000001320000001";
inline const std::string kPassword = "12345678";

template <class F>
bool Eventually(F f, std::chrono::seconds limit = 40s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct Event {
  std::string id;
  bool online;
  std::string reason;
};

struct Harness {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread th{[this] { io.run(); }};
  std::shared_ptr<conc::FakeClock> clock = std::make_shared<conc::FakeClock>();
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  fs::path dir = fs::temp_directory_path() / ("gosip_" + std::to_string(getpid()) + "_" + std::to_string(rand()));
  std::shared_ptr<Server> srv;
  uint16_t port = 0;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<NotifyObject> alarms;
  std::atomic<int> alarmFlag{0};
  std::vector<std::string> sent;  // what the server wrote (its User-Agent marks it)
  std::function<void(Options&)> tune;  // changes the options before the server starts

  Harness() {
    cfg->Host = "127.0.0.1";
    cfg->Port = "0";
    cfg->Domain = "3402000000";
    cfg->ID = "34020000002000000001";
    cfg->Password = kPassword;
    cfg->UserAgent = "ombrino";
    fs::create_directories(dir);
  }
  void Start() {
    Options o;
    o.clock = clock;
    o.snapshotFile = dir / "temporary" / ".devices.dat";
    o.sweepEvery = std::chrono::hours(1);  // the tests sweep with SweepNow
    o.subscribeEvery = std::chrono::hours(1);
    o.sip.trace = [this](const std::string& text) {
      if (text.find("\r\nUser-Agent: ombrino\r\n") == std::string::npos) return;
      std::lock_guard l(mu);
      sent.push_back(text);
    };
    o.onRegister = [this](const RegisterInput&) {
      RegisterOutput out;
      out.AlarmSubscribe = alarmFlag.load();
      return std::pair{out, std::optional<Error>()};
    };
    o.onStatusChange = [this](const IPC& d, bool online, const std::string& reason) {
      std::lock_guard l(mu);
      events.push_back({d.device.DeviceID, online, reason});
    };
    o.onAlarm = [this](const NotifyObject& n) {
      std::lock_guard l(mu);
      alarms.push_back(n);
    };
    if (tune) tune(o);
    for (int attempt = 0; attempt < 50 && !port; ++attempt) {
      srv = Server::NewServer(io.get_executor(), cfg, o);
      auto p = srv->Reload();
      if (p) port = *p;
      else srv->Close();
    }
    ASSERT_NE(port, 0);
  }
  void Stop() {
    if (!srv) return;
    srv->Close();
    auto sip = srv->GetSipServer();
    Eventually([&] { return sip->TCPConnections() == 0; }, 20s);
    srv.reset();
    port = 0;
  }
  ~Harness() {
    Stop();
    guard.reset();
    io.stop();
    th.join();
    fs::remove_all(dir);
  }
  template <class A>
  auto Run(A a) {
    return boost::asio::co_spawn(srv->Executor(), std::move(a), boost::asio::use_future).get();
  }
  std::vector<Event> Events() {
    std::lock_guard l(mu);
    return events;
  }
  std::vector<std::string> SippArgs(const std::string& scenario, const std::string& transport) {
    return {"-sf", std::string(OMBRINO_GOSIP_SIPP_DIR) + "/" + scenario, "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(FreePort()), "-t",
            transport == "UDP" ? "u1" : "t1", "-timeout", "50s", "-timeout_error", "-trace_msg", "-message_file",
            (dir / "msg.log").string(), "-trace_err", "-error_file", (dir / "err.log").string(), "127.0.0.1:" + std::to_string(port)};
  }
};

// A header line of a SIP message ("" when absent).
inline std::string HeaderOf(const std::string& msg, const std::string& name) {
  auto at = msg.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return msg.substr(at, msg.find("\r\n", at) - at);
}

// One datagram exchange with the server.
inline std::string Exchange(uint16_t port, const std::string& text, uint16_t* local = nullptr) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  if (local) *local = s.local_endpoint().port();
  s.send_to(boost::asio::buffer(text), {boost::asio::ip::make_address("127.0.0.1"), port});
  std::string buf(65536, '\0');
  s.non_blocking(true);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    boost::system::error_code ec;
    boost::asio::ip::udp::endpoint from;
    size_t n = s.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (!ec) {
      std::string got = buf.substr(0, n);
      if (got.rfind("SIP/2.0", 0) == 0) return got;  // a response, not one of our queries
      continue;
    }
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

inline std::string Request(const std::string& method, const std::string& id, uint16_t from, const std::string& body,
                    const std::string& extra = "") {
  static std::atomic<int> n{0};
  int k = ++n;
  std::string m = method + " sip:34020000002000000001@3402000000 SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from) + ";rport;branch=z9hG4bK-t" + std::to_string(k) +
                  "\r\nFrom: <sip:" + id + "@3402000000>;tag=t" + std::to_string(k) + "\r\nTo: <sip:" + id +
                  "@3402000000>\r\nCall-ID: call-" + std::to_string(getpid()) + "-" + std::to_string(k) +
                  "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra;
  if (!body.empty()) m += "Content-Type: Application/MANSCDP+xml\r\n";
  return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string Keepalive(const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>1</SN>\n<DeviceID>" +
         id + "</DeviceID>\n<Status>OK</Status>\n</Notify>\n";
}

inline std::string StatusLine(const std::string& res) { return res.substr(0, res.find("\r\n")); }

// The Authorization header line that answers the challenge in a 401 with the password ("" when
// the answer holds no challenge).
inline std::string AnswerChallenge(const std::string& res, const std::string& id, const std::string& password) {
  auto v = HeaderOf(res, "WWW-Authenticate");
  if (v.empty()) return "";
  auto a = sip::Authorization::AuthFromValue(v);
  a.username = id;
  a.password = password;
  a.method = "REGISTER";
  a.uri = "sip:34020000002000000001@3402000000";
  a.response = a.Resp("");
  return "Authorization: " + a.String() + "\r\n";
}

// REGISTER and the answer to its challenge, each from a socket of its own: the final answer.
inline std::string RegisterOnce(uint16_t port, const std::string& id, const std::string& password,
                                const std::string& extra = "Expires: 3600\r\n") {
  auto first = Exchange(port, Request("REGISTER", id, 0, "", extra));
  if (!first.starts_with("SIP/2.0 401")) return first;
  return Exchange(port, Request("REGISTER", id, 0, "", extra + AnswerChallenge(first, id, password)));
}

// A UDP peer on a loopback address of its own choosing; what the server sends is read by its
// own thread: answers to the peer's requests are queued for Call, the server's requests go to
// Answer (the status to answer with: 0 leaves it for now and asks again, 100 sends 100 Trying
// and asks again).
class Peer {
 public:
  using AnswerFunc = std::function<int(const std::string& req)>;
  explicit Peer(const std::string& ip = "127.0.0.1", AnswerFunc answer = [](const std::string&) { return 200; })
      : Answer(std::move(answer)), sock_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(ip), 0)) {
    sock_.non_blocking(true);
    th_ = std::thread([this] { Loop(); });
  }
  ~Peer() {
    stop_ = true;
    th_.join();
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  // Sends the text and gives the next answer ("" when none came within the wait).
  std::string Call(uint16_t to, const std::string& text) {
    std::unique_lock l(mu_);
    responses_.clear();
    Send(to, text);
    cv_.wait_for(l, 20s, [&] { return !responses_.empty(); });
    if (responses_.empty()) return "";
    auto r = responses_.front();
    responses_.pop_front();
    return r;
  }
  // REGISTER, and the answer to its challenge: the final answer.
  std::string Register(uint16_t to, const std::string& id, const std::string& password,
                       const std::string& extra = "Expires: 3600\r\n") {
    auto first = Call(to, Request("REGISTER", id, Port(), "", extra));
    if (!first.starts_with("SIP/2.0 401")) return first;
    return Call(to, Request("REGISTER", id, Port(), "", extra + AnswerChallenge(first, id, password)));
  }
  // The requests the server sent, in order of arrival.
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void Send(uint16_t to, const std::string& text) {
    boost::system::error_code ec;
    sock_.send_to(boost::asio::buffer(text), {boost::asio::ip::make_address("127.0.0.1"), to}, 0, ec);
  }
  const AnswerFunc Answer;  // called on the peer's thread only
  static std::string Reply(const std::string& req, int code) {
    const char* reason = code == 100 ? "Trying" : code == 200 ? "OK" : "Busy Here";
    return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\nVia: " + HeaderOf(req, "Via") +
           "\r\nFrom: " + HeaderOf(req, "From") + "\r\nTo: " + HeaderOf(req, "To") + ";tag=peer\r\nCall-ID: " +
           HeaderOf(req, "Call-ID") + "\r\nCSeq: " + HeaderOf(req, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
  }
  void Loop() {
    std::string buf(65536, '\0');
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::udp::endpoint from;
      size_t n = sock_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (!ec) {
        std::string m = buf.substr(0, n);
        std::lock_guard l(mu_);
        if (m.starts_with("SIP/2.0")) {
          responses_.push_back(m);
          cv_.notify_all();
        } else {
          auto key = HeaderOf(m, "Via") + HeaderOf(m, "CSeq");
          if (!pending_.contains(key) && !done_.contains(key)) {
            got_.push_back(m);
            pending_[key] = {m, from.port()};
          } else if (done_.contains(key)) {
            Send(from.port(), done_[key]);  // a retransmission gets the answer again
          }
        }
        continue;
      }
      std::map<std::string, std::pair<std::string, uint16_t>> pending;
      {
        std::lock_guard l(mu_);
        pending = pending_;
      }
      for (auto& [key, p] : pending) {
        int code = Answer(p.first);  // outside the lock: it may wait on the test
        if (code == 0) continue;
        auto reply = Reply(p.first, code);
        Send(p.second, reply);
        if (code >= 200) {
          std::lock_guard l(mu_);
          pending_.erase(key);
          done_[key] = reply;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> responses_;
  std::vector<std::string> got_;
  std::map<std::string, std::pair<std::string, uint16_t>> pending_;
  std::map<std::string, std::string> done_;
  std::thread th_;
};

}  // namespace gosip::test
