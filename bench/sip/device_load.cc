// Whole-server load for the GB28181 device server: a child process runs the server on
// loopback; the parent plays N cameras over UDP (one socket each). A storm of registrations,
// each answered queries (device information, status, a catalog of C channels), then one
// keep-alive per camera per period. Prints CPU and memory of the server process, the p99 of
// REGISTER -> 200 and how long the storm took to settle.
//
//   device_load [devices=10000] [storm=1000] [channels=4] [keepalive_seconds=60] [cycles=1]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/pkg/logger/slog.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct ProcStat {
  double cpuSeconds = 0;
  long rssKB = 0;
};

// Samples the server from /proc. With trim set, SIGUSR1 makes the child run malloc_trim, and the
// 300 ms pause lets that finish before RSS is read; without it the call neither disturbs the child
// nor delays the caller.
ProcStat Read(pid_t pid, bool trim = true) {
  if (trim) {
    kill(pid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ProcStat s;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  // The process name in parentheses may itself contain spaces or brackets, so splitting starts
  // after the last ')'.
  auto close = line.rfind(')');
  std::istringstream in(line.substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (in >> f) v.push_back(f);
  long tick = sysconf(_SC_CLK_TCK);
  // v[0] is the state, field 3 of the stat line, so v[11] and v[12] are fields 14 and 15: user and
  // system time in clock ticks. At 100 ticks a second, 200 + 50 ticks make 2.5 s.
  if (v.size() > 12) s.cpuSeconds = (std::stod(v[11]) + std::stod(v[12])) / tick;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rssKB = std::stol(line.substr(6));
  return s;
}

// Returns the whole header line, name included and CRLF excluded, so that Answer can paste it into
// a response unchanged. Only the first match counts, the name is case-sensitive, and a missing
// header gives an empty string.
std::string Header(const std::string& msg, const std::string& name) {
  auto p = msg.find("\r\n" + name + ":");
  if (p == std::string::npos) return "";
  auto e = msg.find("\r\n", p + 2);
  return msg.substr(p + 2, e - p - 2);
}

// Finds the text between <name> and </name>. The opening tag must carry no attributes; without a
// closing tag the rest of the body is returned.
std::string Tag(const std::string& body, const std::string& name) {
  auto p = body.find("<" + name + ">");
  if (p == std::string::npos) return "";
  p += name.size() + 2;
  return body.substr(p, body.find("</" + name + ">", p) - p);
}

struct Cam {
  std::string id;
  std::unique_ptr<asio::ip::udp::socket> sock;
  // Feeds the CSeq, branch and Call-ID of outgoing requests, so it has to grow after each one to
  // keep them distinct.
  int cseq = 1;
  Clock::time_point sentRegister;
  // Negative until the first REGISTER answer other than a 401; main leaves negative values out of
  // the latency list.
  double registerMs = -1;
  bool catalogDone = false;
  // what a camera sends again until it is answered (T1 500 ms, doubling)
  std::string pendingRegister, pendingCatalog;
  // One timer serves both pending slots: filling either one restarts it.
  Clock::time_point resendAt;
  std::chrono::milliseconds interval{500};
};

class Fleet {
 public:
  Fleet(int n, int channels, uint16_t serverPort) : channels_(channels), to_(asio::ip::make_address("127.0.0.1"), serverPort) {
    cams_.resize(n);
    for (int i = 0; i < n; ++i) {
      char id[32];
      // 13 fixed digits plus 7 for the index make a 20-digit id: camera 5 becomes
      // 34020000001320000005.
      std::snprintf(id, sizeof id, "3402000000132%07d", i);
      cams_[i].id = id;
      cams_[i].sock = std::make_unique<asio::ip::udp::socket>(
          io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // Drain reads until the socket reports an error, so a blocking socket would hang the whole
      // fleet on the first empty queue.
      cams_[i].sock->non_blocking(true);
    }
  }
  std::vector<Cam>& Cams() { return cams_; }

  // Builds one request, with extra holding complete header lines that each end in CRLF. With cseq
  // 7 the Call-ID ends in "-7" and the CSeq is 7, then the counter moves to 8. Send errors are
  // dropped. Only a REGISTER is kept for resending here; other requests sent this way go out once.
  void Send(Cam& c, const std::string& method, const std::string& body, const std::string& extra = "") {
    auto lp = c.sock->local_endpoint().port();
    std::string m = method + " sip:34020000002000000001@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                    std::to_string(lp) + ";rport;branch=z9hG4bK" + c.id + std::to_string(c.cseq) + "\r\nFrom: <sip:" +
                    c.id + "@3402000000>;tag=" + c.id + "\r\nTo: <sip:" + c.id + "@3402000000>\r\nCall-ID: " + c.id +
                    "-" + std::to_string(c.cseq) + "\r\nCSeq: " + std::to_string(c.cseq) + " " + method +
                    "\r\nMax-Forwards: 70\r\nUser-Agent: IP Camera\r\n" + extra;
    ++c.cseq;
    if (!body.empty()) m += "Content-Type: Application/MANSCDP+xml\r\n";
    m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    boost::system::error_code ec;
    c.sock->send_to(asio::buffer(m), to_, 0, ec);
    if (method == "REGISTER") Pending(c, c.pendingRegister, m);
  }
  // Keeps the exact bytes, so a resend has the same branch, Call-ID and CSeq and reads as a
  // retransmission, not a new request.
  void Pending(Cam& c, std::string& slot, const std::string& m) {
    slot = m;
    c.interval = 500ms;
    c.resendAt = Clock::now() + c.interval;
  }
  // The clock starts here and not in Send, because the reply to a 401 also goes through Send and
  // must not restart it. The latency therefore includes the challenge round trip and any resends.
  void Register(Cam& c) {
    c.sentRegister = Clock::now();
    Send(c, "REGISTER", "", "Expires: 3600\r\n");
  }
  // An unanswered message goes out again 0.5, 1.5, 3.5 and 7.5 s after the first send, then every
  // 4 s with no limit on attempts. This runs only from Poll, so timing is as fine as the caller's
  // polling.
  void Resend() {
    auto now = Clock::now();
    for (auto& c : cams_) {
      if ((c.pendingRegister.empty() && c.pendingCatalog.empty()) || now < c.resendAt) continue;
      boost::system::error_code ec;
      if (!c.pendingRegister.empty()) c.sock->send_to(asio::buffer(c.pendingRegister), to_, 0, ec);
      if (!c.pendingCatalog.empty()) c.sock->send_to(asio::buffer(c.pendingCatalog), to_, 0, ec);
      c.interval = std::min<std::chrono::milliseconds>(c.interval * 2, 4000ms);
      c.resendAt = now + c.interval;
    }
  }
  void Keepalive(Cam& c) {
    Send(c, "MESSAGE", "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>" +
                           std::to_string(c.cseq) + "</SN>\n<DeviceID>" + c.id +
                           "</DeviceID>\n<Status>OK</Status>\n</Notify>\n");
  }

  // Reads every socket once: answers requests of the server, notes the answers it got.
  void Poll(int timeoutMs) {
    Resend();
    std::vector<pollfd> fds(cams_.size());
    for (size_t i = 0; i < cams_.size(); ++i) fds[i] = {cams_[i].sock->native_handle(), POLLIN, 0};
    // A timeout and a poll error both end the round; callers loop on their own deadlines.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (size_t i = 0; i < cams_.size(); ++i)
      if (fds[i].revents & POLLIN) Drain(cams_[i]);
  }

 private:
  void Drain(Cam& c) {
    // Larger than any UDP payload, so no datagram is cut short.
    char buf[65536];
    while (true) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = c.sock->receive_from(asio::buffer(buf), from, 0, ec);
      // The normal way out: an empty queue reports would-block.
      if (ec) return;
      std::string msg(buf, n);
      if (msg.rfind("SIP/2.0 ", 0) == 0) {
        auto cseq = Header(msg, "CSeq");
        if (cseq.find("REGISTER") != std::string::npos && msg.rfind("SIP/2.0 401", 0) == 0) {
          // open registration still wants its challenge answered (any response will do)
          auto at = msg.find("nonce=\"");
          // The 7 skips nonce=" itself, so nonce="abc" yields abc.
          std::string nonce = at == std::string::npos ? "" : msg.substr(at + 7, msg.find('"', at + 7) - at - 7);
          Send(c, "REGISTER", "",
               "Expires: 3600\r\nAuthorization: Digest username=\"" + c.id + "\", realm=\"3402000000\", nonce=\"" +
                   nonce + "\", uri=\"sip:34020000002000000001@3402000000\", response=\"open\", algorithm=MD5\r\n");
          // Skips the latency code below, so the challenge does not count as the answer to the
          // registration.
          continue;
        }
        if (cseq.find("REGISTER") != std::string::npos && c.registerMs < 0) {
          c.registerMs = std::chrono::duration<double, std::milli>(Clock::now() - c.sentRegister).count();
          c.pendingRegister.clear();
        }
        // Only the catalog message has this text in its Call-ID; those built by Send are the
        // camera id, a dash and a number.
        if (Header(msg, "Call-ID").find("-catalog") != std::string::npos) {
          c.catalogDone = true;
          c.pendingCatalog.clear();
        }
        continue;
      }
      Answer(c, msg);
    }
  }
  // Acknowledges the server's request first, then sends the result of a query as a separate
  // MESSAGE. Command and SN are copied from the query into that result. A command not handled
  // below gets the 200 alone.
  void Answer(Cam& c, const std::string& req) {
    auto bodyAt = req.find("\r\n\r\n");
    std::string body = bodyAt == std::string::npos ? "" : req.substr(bodyAt + 4);
    std::string ok = "SIP/2.0 200 OK\r\n" + Header(req, "Via") + "\r\n" + Header(req, "From") + "\r\n" +
                     Header(req, "To") + ";tag=c" + c.id + "\r\n" + Header(req, "Call-ID") + "\r\n" +
                     Header(req, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    boost::system::error_code ec;
    c.sock->send_to(asio::buffer(ok), to_, 0, ec);
    if (req.rfind("MESSAGE", 0) != 0) return;  // SUBSCRIBE: the 200 is all
    std::string cmd = Tag(body, "CmdType"), sn = Tag(body, "SN");
    std::string head = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response>\n<CmdType>" + cmd + "</CmdType>\n<SN>" +
                       sn + "</SN>\n<DeviceID>" + c.id + "</DeviceID>\n";
    if (cmd == "DeviceInfo") {
      Send(c, "MESSAGE", head + "<DeviceName>cam</DeviceName>\n<Manufacturer>Acme</Manufacturer>\n<Model>IPC</Model>\n"
                                "<Firmware>V1</Firmware>\n<Result>OK</Result>\n</Response>\n");
    } else if (cmd == "DeviceStatus") {
      Send(c, "MESSAGE", head + "<Result>OK</Result>\n<Online>ONLINE</Online>\n<Status>OK</Status>\n</Response>\n");
    } else if (cmd == "Catalog") {
      std::string items;
      for (int k = 1; k <= channels_; ++k) {
        char ch[32];
        std::snprintf(ch, sizeof ch, "%s%02d", c.id.substr(0, 18).c_str(), k);
        items += "<Item>\n<DeviceID>" + std::string(ch) + "</DeviceID>\n<Name>Camera " + std::to_string(k) +
                 "</Name>\n<Manufacturer>Acme</Manufacturer>\n<Model>IPC</Model>\n<Owner>0</Owner>\n<CivilCode>340200"
                 "</CivilCode>\n<Address>gate</Address>\n<Parental>0</Parental>\n<ParentID>" + c.id +
                 "</ParentID>\n<RegisterWay>1</RegisterWay>\n<Secrecy>0</Secrecy>\n<Status>ON</Status>\n</Item>\n";
      }
      // The catalog answer carries a Call-ID this tool recognises in the 200 it gets back.
      int keep = c.cseq;
      // SumNum and Num are equal because the whole catalog travels in a single message.
      std::string m = head + "<SumNum>" + std::to_string(channels_) + "</SumNum>\n<DeviceList Num=\"" +
                      std::to_string(channels_) + "\">\n" + items + "</DeviceList>\n</Response>\n";
      auto lp = c.sock->local_endpoint().port();
      // Written out by hand because Send would give it an ordinary Call-ID and would not keep it
      // for resending. CSeq can stay 1, as the counter already makes each Call-ID new.
      std::string r = "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                      std::to_string(lp) + ";rport;branch=z9hG4bKc" + c.id + std::to_string(keep) + "\r\nFrom: <sip:" +
                      c.id + "@3402000000>;tag=" + c.id + "\r\nTo: <sip:34020000002000000001@3402000000>\r\nCall-ID: " +
                      c.id + "-catalog" + std::to_string(keep) + "\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\n"
                      "Content-Type: Application/MANSCDP+xml\r\nContent-Length: " + std::to_string(m.size()) +
                      "\r\n\r\n" + m;
      ++c.cseq;
      if (c.catalogDone) return;  // a repeated query after the catalog was taken
      c.sock->send_to(asio::buffer(r), to_, 0, ec);
      Pending(c, c.pendingCatalog, r);
    }
  }

  // Never run: the sockets use only synchronous calls. It must stay declared before cams_, so that
  // the sockets are destroyed before their context.
  asio::io_context io_;
  int channels_;
  asio::ip::udp::endpoint to_;
  std::vector<Cam> cams_;
};

// Takes a copy because it sorts. With 1000 samples it returns index 990, the 991st smallest; with
// none it returns -1.
double P99(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

}  // namespace

int main(int argc, char** argv) {
  int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
  int storm = argc > 2 ? std::atoi(argv[2]) : 1000;
  int channels = argc > 3 ? std::atoi(argv[3]) : 4;
  int period = argc > 4 ? std::atoi(argv[4]) : 60;
  int cycles = argc > 5 ? std::atoi(argv[5]) : 1;
  // Each camera holds a descriptor, so the soft limit is raised to the hard one. Doing it before
  // fork gives the child the same limit.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The server binds port 0, so only the child learns the real port; it passes it back here, with
  // 0 meaning that startup failed.
  int portPipe[2];
  if (pipe(portPipe) != 0) return 1;
  char dir[] = "/tmp/gb_load_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  pid_t child = fork();
  if (child == 0) {
    slog::SetDefault(slog::Logger());  // the figures, not the log lines
    asio::io_context io;
    auto cfg = std::make_shared<gosip::Config>();
    cfg->Host = "127.0.0.1";
    cfg->Port = "0";
    cfg->Domain = "3402000000";
    cfg->ID = "34020000002000000001";
    cfg->AllowRegisterWithoutPassword = true;
    gosip::Options o;
    o.snapshotFile = std::string(dir) + "/temporary/.devices.dat";
    o.onRegister = [](const gosip::RegisterInput&) {
      gosip::RegisterOutput out;
      out.CatelogSubscribe = 1;
      out.AlarmSubscribe = 1;
      return std::pair{out, std::optional<gosip::Error>()};
    };
    auto srv = gosip::Server::NewServer(io.get_executor(), cfg, o);
    auto p = srv->Reload();
    uint16_t port = p ? *p : 0;
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    // SIGUSR1 from the parent before each memory reading: heap that the storm's transactions
    // left behind goes back first, so RSS shows what the registry holds
    asio::signal_set trim(io, SIGUSR1);
    // A wait fires once, so the handler arms the next one. That standing wait also keeps io.run()
    // from returning, which keeps the captured locals alive.
    std::function<void()> again = [&] {
      trim.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        malloc_trim(0);
        again();
      });
    };
    again();
    io.run();
    _exit(0);
  }
  uint16_t port = 0;
  if (read(portPipe[0], &port, sizeof port) != sizeof port || !port) return 1;
  // The port is sent before the SIGUSR1 handler is installed, and that signal ends a process by
  // default, so the child gets time before the first Read.
  std::this_thread::sleep_for(300ms);
  auto idle = Read(child);
  Fleet fleet(devices, channels, port);
  auto& cams = fleet.Cams();

  // the storm: the first `storm` cameras at once
  auto t0 = Clock::now();
  for (int i = 0; i < storm && i < devices; ++i) fleet.Register(cams[i]);
  // Stays at the zero time point if the storm misses its 60 s limit, and is then printed as -1.
  Clock::time_point settled{};
  while (Clock::now() - t0 < 60s) {
    fleet.Poll(20);
    int done = 0;
    for (int i = 0; i < storm && i < devices; ++i) done += cams[i].catalogDone;
    if (done == std::min(storm, devices)) {
      settled = Clock::now();
      break;
    }
  }
  std::vector<double> lat;
  for (int i = 0; i < storm && i < devices; ++i)
    if (cams[i].registerMs >= 0) lat.push_back(cams[i].registerMs);
  std::printf("storm: %d registrations, answered %zu, p99 REGISTER->200 %.2f ms, settled (every catalog stored) in %.2f s\n",
              storm, lat.size(), P99(lat),
              settled == Clock::time_point{} ? -1.0 : std::chrono::duration<double>(settled - t0).count());

  // the rest, a thousand at a time
  for (int from = storm; from < devices; from += 1000) {
    for (int i = from; i < std::min(devices, from + 1000); ++i) fleet.Register(cams[i]);
    auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      fleet.Poll(20);
      bool all = true;
      for (int i = from; i < std::min(devices, from + 1000) && all; ++i) all = cams[i].catalogDone;
      if (all) break;
    }
  }
  int stored = 0;
  for (auto& c : cams) stored += c.catalogDone;
  auto loaded = Read(child);
  std::printf("registered: %d devices with %d channels each, catalogs stored for %d; server RSS %ld KB (idle %ld KB): %.2f KB per device\n",
              devices, channels, stored, loaded.rssKB, idle.rssKB,
              devices ? double(loaded.rssKB - idle.rssKB) / devices : 0.0);

  // keep-alives: every camera once per period, spread evenly
  auto before = Read(child, false);
  auto k0 = Clock::now();
  auto total = std::chrono::seconds(period) * cycles;
  size_t next = 0, sent = 0, sentBefore = 0;
  // With one cycle the whole run is measured, otherwise only the last period: 3 cycles of 60 s
  // start measuring at 120 s.
  bool measuring = cycles == 1;
  auto m0 = k0;
  while (Clock::now() - k0 < total) {
    if (!measuring && Clock::now() - k0 >= total - std::chrono::seconds(period)) {
      // the earlier periods are warm-up: the storm's follow-up work has ended by now
      measuring = true;
      before = Read(child, false);
      m0 = Clock::now();
      sentBefore = sent;
    }
    // The number owed by now: 10000 devices over 60 s make 250 after 1.5 s. Counting from the
    // start time means a slow round is caught up in the next one.
    auto due = static_cast<size_t>(std::chrono::duration<double>(Clock::now() - k0).count() / period * devices);
    for (; next < due; ++next, ++sent) fleet.Keepalive(cams[next % cams.size()]);
    fleet.Poll(5);
  }
  auto after = Read(child, false);
  double secs = std::chrono::duration<double>(Clock::now() - m0).count();
  sent -= sentBefore;
  // Comes after the CPU sample and the elapsed time, because this trimmed read signals the server
  // and sleeps.
  auto settledMem = Read(child);
  std::printf("keep-alive: %zu in %.1f s (%.1f/s): server CPU %.2f%% of one core; RSS then %ld KB: %.2f KB per device\n",
              sent, secs, sent / secs, 100.0 * (after.cpuSeconds - before.cpuSeconds) / secs, settledMem.rssKB,
              devices ? double(settledMem.rssKB - idle.rssKB) / devices : 0.0);
  // The child's loop does not end by itself. Waiting for its exit before the delete ensures it no
  // longer writes to the directory.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
  return 0;
}
