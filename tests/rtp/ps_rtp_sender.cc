// Sends a program-stream file as RTP to a loopback address, over UDP or over TCP with the
// two-byte length framing, like a GB28181 camera (for tests only).
//   ps_rtp_sender --file a.ps --port 30000 [--host 127.0.0.1] [--bind 127.0.0.2] [--tcp]
//                 [--listen] [--realtime] [--speed X] [--reorder N] [--loss N] [--dup N]
//                 [--loss-window N] [--first-seq N] [--pt N] [--ssrc N] [--hold-ms N]
//                 [--loss-rate P] [--reorder-rate P] [--seed N]
// --listen: TCP only, the sender is the device of TCP active mode: it listens on --port,
// prints "listening <port>" (port 0 picks one), serves the first connection and exits.
// --bind: the local address to send from (loopback only). --speed: pacing at X times real
// time (--realtime is --speed 1). --hold-ms: keep a TCP connection open this long after the
// last packet before closing. --loss-window: losses only among the first N packets.
// --loss-rate / --reorder-rate: each packet lost, or sent up to 3 places later, with
// probability P (0..1), drawn from --seed. The last line tells what the losses hit:
// "sent N packets, lost M, video frames hit K".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/rtp/ps_rtp_packetizer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ps_rtp_sender --file F --port P [--host 127.0.0.1] [--bind IP] [--tcp] [--listen] [--realtime] "
               "[--speed X] [--reorder N] [--loss N] [--loss-window N] [--dup N] [--first-seq N] [--pt N] [--ssrc N] [--hold-ms N] "
               "[--loss-rate P] [--reorder-rate P] [--seed N]\n");
  return 2;
}

bool isLoopback(const std::string& ip) { return ip == "localhost" || ip.rfind("127.", 0) == 0; }

bool sendAllBytes(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, host = "127.0.0.1", bindIp;
  int port = -1, holdMs = 0, lossWindow = 0;
  bool tcp = false, listenMode = false;
  double speed = 0;
  rtptest::PsRtpOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--tcp") tcp = true;
    else if (a == "--listen") listenMode = true;
    else if (a == "--realtime") speed = 1;
    else if ((v = next()) == nullptr) return usage();
    else if (a == "--file") file = v;
    else if (a == "--host") host = v;
    else if (a == "--bind") bindIp = v;
    else if (a == "--port") port = std::atoi(v);
    else if (a == "--speed") speed = std::atof(v);
    else if (a == "--hold-ms") holdMs = std::atoi(v);
    else if (a == "--reorder") o.reorderEvery = std::atoi(v);
    else if (a == "--loss") o.lossEvery = std::atoi(v);
    else if (a == "--loss-window") lossWindow = std::atoi(v);
    else if (a == "--dup") o.dupEvery = std::atoi(v);
    else if (a == "--loss-rate") o.lossRate = std::atof(v);
    else if (a == "--reorder-rate") o.reorderRate = std::atof(v);
    else if (a == "--seed") o.seed = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--first-seq") o.firstSeq = static_cast<uint16_t>(std::atoi(v));
    else if (a == "--pt") o.payloadType = static_cast<uint8_t>(std::atoi(v));
    else if (a == "--ssrc") o.ssrc = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else return usage();
  }
  if (listenMode) tcp = true;
  if (file.empty() || port < 0 || port > 65535 || (port == 0 && !listenMode)) return usage();
  if (!isLoopback(host) || (!bindIp.empty() && !isLoopback(bindIp))) {
    std::fprintf(stderr, "loopback only\n");
    return 2;
  }
  if (host == "localhost") host = "127.0.0.1";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  std::vector<uint8_t> ps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (lossWindow > 0) o.lossWindow = static_cast<size_t>(lossWindow);
  rtptest::PsRtpLoss lost;
  auto pkts = rtptest::PacketizePs(ps, o, &lost);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, listenMode ? (bindIp.empty() ? "127.0.0.1" : bindIp.c_str()) : host.c_str(), &addr.sin_addr);
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  if (listenMode) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      return 1;
    }
    std::printf("listening %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    int c = accept(fd, nullptr, nullptr);
    close(fd);
    if (c < 0) {
      std::perror("accept");
      return 1;
    }
    fd = c;
  } else {
    if (!bindIp.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, bindIp.c_str(), &local.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
      }
    }
    if (tcp && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const uint32_t firstScr = pkts.empty() ? 0 : pkts.front().scr90k;
  for (const auto& p : pkts) {
    // A clock that steps back (or a wrap) paces nothing rather than waiting for ever.
    const int64_t ticks = std::max<int64_t>(0, static_cast<int32_t>(p.scr90k - firstScr));
    if (speed > 0)
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(static_cast<int64_t>(double(ticks) * 1000 / 90 / speed)));
    if (tcp) {
      auto framed = rtptest::FrameTcp(p.raw);
      if (!sendAllBytes(fd, framed.data(), framed.size())) {
        std::perror("send");
        close(fd);
        return 1;
      }
    } else {
      sendto(fd, p.raw.data(), p.raw.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  if (tcp && holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  close(fd);
  std::printf("sent %zu packets, lost %zu, video frames hit %zu\n", pkts.size(), lost.packets, lost.videoUnits);
  return 0;
}
