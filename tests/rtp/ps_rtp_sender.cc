// Sends a program-stream file as RTP to a loopback address, over UDP or over TCP with the
// two-byte length framing, like a GB28181 camera (for tests only).
//   ps_rtp_sender --file a.ps --port 30000 [--host 127.0.0.1] [--tcp] [--realtime]
//                 [--reorder N] [--loss N] [--dup N] [--first-seq N] [--pt N] [--ssrc N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
               "usage: ps_rtp_sender --file F --port P [--host 127.0.0.1] [--tcp] [--realtime] [--reorder N] "
               "[--loss N] [--dup N] [--first-seq N] [--pt N] [--ssrc N]\n");
  return 2;
}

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
  std::string file, host = "127.0.0.1";
  int port = 0;
  bool tcp = false, realtime = false;
  rtptest::PsRtpOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--tcp") tcp = true;
    else if (a == "--realtime") realtime = true;
    else if ((v = next()) == nullptr) return usage();
    else if (a == "--file") file = v;
    else if (a == "--host") host = v;
    else if (a == "--port") port = std::atoi(v);
    else if (a == "--reorder") o.reorderEvery = std::atoi(v);
    else if (a == "--loss") o.lossEvery = std::atoi(v);
    else if (a == "--dup") o.dupEvery = std::atoi(v);
    else if (a == "--first-seq") o.firstSeq = static_cast<uint16_t>(std::atoi(v));
    else if (a == "--pt") o.payloadType = static_cast<uint8_t>(std::atoi(v));
    else if (a == "--ssrc") o.ssrc = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else return usage();
  }
  if (file.empty() || port <= 0 || port > 65535) return usage();
  if (host != "127.0.0.1" && host != "localhost") {
    std::fprintf(stderr, "loopback only\n");
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", file.c_str());
    return 1;
  }
  std::vector<uint8_t> ps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pkts = rtptest::PacketizePs(ps, o);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0 || (tcp && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    std::perror("connect");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const uint32_t firstScr = pkts.empty() ? 0 : pkts.front().scr90k;
  for (const auto& p : pkts) {
    if (realtime)
      std::this_thread::sleep_until(start + std::chrono::microseconds(uint64_t(p.scr90k - firstScr) * 1000 / 90));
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
  close(fd);
  std::printf("sent %zu packets\n", pkts.size());
  return 0;
}
