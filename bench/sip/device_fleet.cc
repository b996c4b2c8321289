// A fleet of simulated GB28181 cameras against a running server's SIP port, all on one event
// loop: each camera registers with MD5 digest (qop=auth) over UDP (a socket of its own) or TCP
// (a connection of its own), keeps alive every period, answers the server's Catalog (C
// channels in one MESSAGE), DeviceInfo and DeviceStatus queries and its SUBSCRIBEs, and
// retransmits over UDP like a UAC (T1 500 ms doubling to 4 s, given up after 32 s). Prints a
// line of counts every few seconds; a camera that the server asks to register again, or
// whose keep-alive goes unanswered, is counted (flapping).
//
// With --media FILE (bench/soak/make_media.py) a camera answers the server's INVITE to one of its
// channels and, from the ACK on, sends the file's frames as PS over RTP (UDP, or RFC 4571 over TCP
// either way round) to the offer's address at real time, looping with rising timestamps; all
// sessions are paced by one 10 ms timer. --loss/--reorder spoil UDP media; --vanish-at S
// --vanish N cuts the power of the last N cameras S seconds after all are registered. A session the
// server ends before its media started prints an unplayed_bye line with what it was waiting for.
//
//   gb_device_fleet --server 127.0.0.1:5060 --password PW [--devices 10000] [--tcp 0.5]
//     [--channels 4] [--keepalive 60] [--rate 1000] [--duration 300] [--first 0]
//     [--domain 3402000000] [--server-id 34020000002000000001] [--report 5] [--per-address 250]
//     [--media FILE] [--loss 0] [--reorder 0] [--vanish-at S --vanish N]
//
// --duration counts from the moment every camera is registered (or from a minute after the last
// one started, when some never are); SIGINT/SIGTERM end it early.
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Settings from the command line, with their defaults. Fleet takes a copy, so a change made after
// it is built has no effect on the cameras. first shifts device numbers, source addresses and
// ports together, so runs given separate ranges simulate different cameras. loss and reorder are
// probabilities compared with a number in [0, 1).
struct Options {
  std::string host = "127.0.0.1", password, domain = "3402000000", serverID = "34020000002000000001";
  uint16_t port = 5060;
  int devices = 10000, channels = 4, keepalive = 60, rate = 1000, duration = 300, first = 0, report = 5;
  int perAddress = 250;  // cameras a source address (c.index / perAddress picks it)
  double tcpShare = 0.5;
  std::string media;
  double loss = 0, reorder = 0;
  int vanishAt = 0, vanish = 0;
};

// One frame of the media file, times in 90 kHz from the loop's start.
struct Frame {
  uint32_t dts = 0, pts = 0;
  // Written unchanged as the stream id of the frame's PES packets. MediaTick takes 0xE0 as one
  // stream and any other value as the second when it checks that times rise.
  uint8_t sid = 0;
  bool key = false;
  std::string data;
};

// The whole file held in memory and shared by all sessions; each session keeps just its own
// position (next, loop). duration is the loop length in 90 kHz ticks, added to the times once per
// finished loop.
struct Media {
  std::vector<Frame> frames;
  uint32_t duration = 0;

  // Reads a 16-byte head (8 bytes of magic, frame count, loop duration) and then count records of
  // a 14-byte header and its data. A file that can't be opened reads as empty and fails the size
  // check. On false, frames may already hold part of the file, so the caller must not play it.
  bool Load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (all.size() < 16 || all.compare(0, 8, "OMPSES1\n") != 0) return false;
    // Big-endian whatever the host's byte order: bytes 00 00 0E 10 give 3600. It does no bounds
    // check, so each use follows a check that the bytes are there.
    auto u32 = [&](size_t at) {
      auto b = reinterpret_cast<const uint8_t*>(all.data()) + at;
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    uint32_t count = u32(8);
    duration = u32(12);
    size_t at = 16;
    for (uint32_t i = 0; i < count; ++i) {
      // Checked before the header is read, and the data length again below, so a file cut short
      // inside a record is refused and not read past its end.
      if (at + 14 > all.size()) return false;
      Frame fr;
      fr.dts = u32(at);
      fr.pts = u32(at + 4);
      fr.sid = static_cast<uint8_t>(all[at + 8]);
      fr.key = all[at + 9] != 0;
      uint32_t len = u32(at + 10);
      at += 14;
      if (at + len > all.size()) return false;
      fr.data = all.substr(at, len);
      at += len;
      frames.push_back(std::move(fr));
    }
    // MediaTick indexes frames without asking whether there are any, and a zero duration would
    // give every loop the same times, so both are refused here.
    return !frames.empty() && duration > 0;
  }
};

// The bitwise CRC of MPEG sections: polynomial 0x04C11DB7, high bit first, starting from all ones,
// with no reflection and no final inversion. The zlib kind of CRC-32 gives other values and can't
// replace it.
uint32_t Crc32Mpeg(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

// The PS a camera writes per frame: a pack header (SCR = DTS), the stream map before key frames,
// the frame's PES packets (split at 60,000 bytes).
void PackHeader(std::vector<uint8_t>& b, uint64_t scr) {
  // Spreads the 33-bit SCR over five bytes with marker bits between its parts: bits 32-30 and
  // 29-28 in the first, 27-20, 19-15 and 14-13, 12-5, then 4-0. For scr 3600 the five bytes are 44
  // 00 04 70 84. The caller must already have cut the value to 33 bits.
  uint8_t h[14] = {0, 0, 1, 0xBA,
                   uint8_t(0x40 | ((scr >> 27) & 0x38) | 0x04 | ((scr >> 28) & 0x03)),
                   uint8_t((scr >> 20) & 0xFF),
                   uint8_t(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)),
                   uint8_t((scr >> 5) & 0xFF),
                   uint8_t(((scr << 3) & 0xF8) | 0x04),
                   0x01, 0x01, 0x89, 0xC3, 0xF8};
  b.insert(b.end(), h, h + sizeof h);
}

// Built once, on the first call, and shared afterwards. The CRC covers the 20 bytes before it and
// is appended high byte first, making 24 bytes, so an edit to the table is picked up by the CRC,
// but the length bytes inside the table must be kept right by hand.
const std::vector<uint8_t>& StreamMap() {
  static const std::vector<uint8_t> map = [] {
    std::vector<uint8_t> m = {0, 0, 1, 0xBC, 0, 18, 0xE0, 0xFF, 0, 0, 0, 8, 0x1B, 0xE0, 0, 0, 0x0F, 0xC0, 0, 0};
    uint32_t crc = Crc32Mpeg(m.data(), m.size());
    for (int k = 3; k >= 0; --k) m.push_back(uint8_t(crc >> (8 * k)));
    return m;
  }();
  return map;
}

// Appends a 33-bit time in the five-byte PES form: the 4-bit prefix, then 3, 15 and 15 bits of
// time, each group closed by a marker bit of 1. With prefix 2 and t 3600 the bytes are 21 00 01 1C
// 21.
void TsBytes(std::vector<uint8_t>& b, int prefix, uint64_t t) {
  uint8_t x[5] = {uint8_t((prefix << 4) | ((t >> 29) & 0x0E) | 1), uint8_t((t >> 22) & 0xFF),
                  uint8_t(((t >> 14) & 0xFE) | 1), uint8_t((t >> 7) & 0xFF), uint8_t(((t << 1) & 0xFE) | 1)};
  b.insert(b.end(), x, x + 5);
}

// The packet length field has 16 bits, so a long frame is split at 60,000 bytes, and just the
// first packet carries times. A frame of 130,000 bytes with differing pts and dts gives packets
// with lengths 60,013, 60,003 and 10,003.
void Pes(std::vector<uint8_t>& b, uint8_t sid, std::string_view data, uint64_t pts, uint64_t dts) {
  bool first = true;
  // The test of first makes an empty frame still produce one packet, with its times and no data.
  while (!data.empty() || first) {
    auto chunk = data.substr(0, 60000);
    data.remove_prefix(chunk.size());
    // Bytes between the length field and the data: three of flags and header length, plus 10 for
    // PTS and DTS or 5 for PTS alone. It must agree with what the branches below append, or the
    // receiver loses the packet boundaries.
    size_t hdr = first ? (dts != pts ? 13 : 8) : 3;
    size_t len = hdr + chunk.size();
    uint8_t start[6] = {0, 0, 1, sid, uint8_t(len >> 8), uint8_t(len)};
    b.insert(b.end(), start, start + 6);
    // The DTS is written when it differs from the PTS. The prefixes follow from that: 3 and 1 for
    // the pair, 2 for a PTS on its own.
    if (first && dts != pts) {
      b.insert(b.end(), {0x80, 0xC0, 10});
      TsBytes(b, 3, pts);
      TsBytes(b, 1, dts);
    } else if (first) {
      b.insert(b.end(), {0x80, 0x80, 5});
      TsBytes(b, 2, pts);
    } else {
      b.insert(b.end(), {0x80, 0x00, 0});
    }
    b.insert(b.end(), chunk.begin(), chunk.end());
    first = false;
  }
}

// Splits a line-based SDP into the fields an offer's answer needs.
struct Offer {
  std::string host, proto, setup, ssrc;
  uint16_t port = 0;
  bool ok = false;

  // Takes lines ending in CRLF or a bare LF and ignores those it doesn't know. If a field comes
  // twice the last one wins, so a c= line inside the media section overrides the session's.
  static Offer Parse(const std::string& sdp) {
    Offer o;
    size_t at = 0;
    while (at < sdp.size()) {
      auto e = sdp.find('\n', at);
      if (e == std::string::npos) e = sdp.size();
      std::string line = sdp.substr(at, e - at);
      at = e + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("c=IN IP4 ", 0) == 0) o.host = line.substr(9);
      else if (line.rfind("m=video ", 0) == 0) {
        char proto[32] = {};
        unsigned port = 0;
        // The width of 31 leaves room for the terminating zero in proto. A line without both port
        // and protocol leaves the port at 0, which makes the offer not ok below.
        if (std::sscanf(line.c_str() + 8, "%u %31s", &port, proto) == 2) {
          o.port = static_cast<uint16_t>(port);
          o.proto = proto;
        }
      } else if (line.rfind("a=setup:", 0) == 0) o.setup = line.substr(8);
      else if (line.rfind("y=", 0) == 0) o.ssrc = line.substr(2);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v4(o.host, ec);
    // ok promises that host parses as an IPv4 address, the port is not 0 and the protocol is one
    // of the two handled. OnInvite relies on it when it converts host again with a call that
    // throws on bad input. setup isn't judged here, as it matters for TCP alone.
    o.ok = !ec && o.port && (o.proto == "RTP/AVP" || o.proto == "TCP/RTP/AVP");
    return o;
  }
};

// Digest authentication hashes these hex strings again as text, so the lower-case digits are part
// of the result and not a matter of taste.
std::string Md5Hex(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

// Returns two characters for each byte: RandomHex(4) gives 8 characters.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto c : b) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// SIP header names are compared without regard to case, so "call-id" matches "Call-ID".
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// One SIP message split once: first line, headers in order, body.
struct Msg {
  std::string first, body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Copies everything out of text, so the caller may reuse its buffer at once. It fails without
  // the blank line that ends the headers. The body is all that follows it: Content-Length isn't
  // applied here, which is why ReadTcp cuts a stream into messages first.
  static bool Parse(std::string_view text, Msg& m) {
    auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    m.body = std::string(text.substr(end + 4));
    std::string_view head = text.substr(0, end);
    size_t at = 0;
    bool firstLine = true;
    // The last header line has no CRLF left in head, so e becomes head.size() and at moves two
    // past it, which ends the loop.
    while (at <= head.size()) {
      auto e = head.find("\r\n", at);
      if (e == std::string_view::npos) e = head.size();
      auto line = head.substr(at, e - at);
      at = e + 2;
      if (firstLine) {
        m.first = std::string(line);
        firstLine = false;
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      m.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    return true;
  }
  // Returns the first header of that name, or of its one-letter compact form, and "" when there is
  // none. Headers that may repeat, such as Via, need a walk over headers, as Response does.
  std::string Get(std::string_view name, std::string_view compact = "") const {
    for (auto& [k, v] : headers)
      if (IEquals(k, name) || (!compact.empty() && IEquals(k, compact))) return v;
    return "";
  }
  bool IsResponse() const { return first.rfind("SIP/2.0 ", 0) == 0; }
  // The status follows the 8 characters of "SIP/2.0 ", and atoi stops at the space after it:
  // "SIP/2.0 401 Unauthorized" gives 401. A request gives 0.
  int Code() const { return IsResponse() ? std::atoi(first.c_str() + 8) : 0; }
  std::string Method() const { return first.substr(0, first.find(' ')); }
};

// A plain text search, enough for flat bodies: it finds the first element of that exact name
// without attributes, and returns "" when either tag is absent.
std::string Tag(const std::string& body, const std::string& name) {
  auto p = body.find("<" + name + ">");
  if (p == std::string::npos) return "";
  p += name.size() + 2;
  auto e = body.find("</" + name + ">", p);
  return e == std::string::npos ? "" : body.substr(p, e - p);
}

// Reads one parameter of a header value. A quoted value runs to the closing quote, so it may hold
// commas and spaces; a bare one ends at the first comma or space: algorithm=MD5, qop=auth gives
// MD5.
std::string Param(const std::string& v, const std::string& name) {
  auto p = v.find(name + "=");
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  if (p < v.size() && v[p] == '"') {
    auto e = v.find('"', p + 1);
    return v.substr(p + 1, e - p - 1);
  }
  auto e = v.find_first_of(", ", p);
  return v.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Changed from handlers on the one event loop thread, hence no locks. registered and sessions go
// up and down with the present state; the others just grow. everRegistered counts registrations
// and not cameras, so a camera that registers twice adds two.
struct Counts {
  long registered = 0, everRegistered = 0, challenges = 0, regRejected = 0, regTimeouts = 0;
  long keepalivesSent = 0, keepalivesOk = 0, keepalivesLost = 0, keepalivesRejected = 0;
  long catalogAnswered = 0, catalogAcked = 0, infoAnswered = 0, statusAnswered = 0, subscribes = 0, otherRequests = 0;
  long tcpClosed = 0;
  long invites = 0, sessions = 0, sessionsTotal = 0, byes = 0, rtpSent = 0, rtpDropped = 0, tcpDroppedUnits = 0;
  long mediaErrors = 0;
};

// A play session of one channel: its media transport and where in the looped file it is.
struct Session {
  std::string callID, answer, channel;
  int cam = 0;
  // Media starts when both acked (the ACK came) and ready (the transport can carry data) hold, in
  // whichever order they come. closed tells handlers that still run after EndSession to leave the
  // session alone.
  bool tcp = false, weConnect = false, acked = false, ready = false, playing = false, closed = false;
  bool connecting = false, writing = false, holding = false;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  asio::ip::udp::endpoint udpTo;
  asio::ip::tcp::endpoint tcpTo;
  std::unique_ptr<asio::ip::udp::socket> udp;
  std::unique_ptr<asio::ip::tcp::socket> conn;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  // start stays at its default until media plays, which is how a BYE recognises an unplayed
  // session. connectUntil has three states: default for no connect asked for yet, a real time
  // while attempts go on, and max() once they have been given up.
  Clock::time_point start, connectAt, connectUntil;
  // Index of the next frame and the number of loops finished. Together they give a frame's time on
  // the session's clock: its dts plus loop times the media duration.
  size_t next = 0;
  uint64_t loop = 0;
  uint64_t lastDts[2] = {0, 0};  // video, audio: a frame not after its stream's last is skipped
  bool sentAny[2] = {false, false};
  std::vector<uint8_t> held;                      // the packet held back (reordering)
  std::deque<std::vector<uint8_t>> queue;          // framed whole units waiting for the TCP peer
  std::vector<std::vector<uint8_t>> spare;         // their buffers, reused
  // Bytes in queue, including the unit being written. Each push, drop and finished write must
  // adjust it, because the limit in SendUnit is judged by it.
  size_t queued = 0;
};

class Fleet;

// A request this camera sent and waits an answer for (resent over UDP until then).
struct Pending {
  std::string callID, text, method;
  Clock::time_point sentAt, resendAt;
  std::chrono::milliseconds interval{500};
};

// One simulated device. registering covers the time from the start of a TCP connect to the final
// answer to REGISTER, and keeps Tick from starting a second attempt meanwhile. For TCP, out holds
// whole messages, and its front is the one being written while writing is set.
struct Camera {
  int index = 0;
  bool tcp = false;
  std::string id;
  std::unique_ptr<asio::ip::udp::socket> udp;
  std::unique_ptr<asio::ip::tcp::socket> conn;
  std::string rx;
  std::deque<std::string> out;
  bool writing = false, connected = false, registered = false, registering = false;
  int cseq = 1, sn = 1;
  std::vector<Pending> pending;
  Clock::time_point nextKeepalive{}, retryAt{};
  std::string tag;
  bool vanished = false;
  int sessions = 0;
};

// Everything here runs on one io_context thread. Handlers capture this and Camera references, so
// the Fleet must stay in place while the loop runs. LoadMedia comes before Start, because Start
// begins the media timer only if frames are there.
class Fleet {
 public:
  // to_ is built from o_, which works because o_ is declared before it. The host must be a numeric
  // address: make_address resolves no names and throws on one.
  Fleet(asio::io_context& io, Options o) : io_(io), o_(std::move(o)), to_(asio::ip::make_address(o_.host), o_.port) {
    cams_.resize(o_.devices);
    // The share is turned into "every Nth camera": 0.5 gives 2, so odd indexes use TCP; 0.3 gives
    // 3, so indexes 2, 5, 8 and so on do. Zero or less gives no TCP, and 1 or more gives TCP for
    // all.
    int tcpEvery = o_.tcpShare <= 0 ? 0 : std::max(1, static_cast<int>(1.0 / o_.tcpShare + 0.5));
    for (int i = 0; i < o_.devices; ++i) {
      auto& c = cams_[i];
      c.index = i;
      c.tcp = o_.tcpShare >= 1 || (tcpEvery && i % tcpEvery == tcpEvery - 1);
      char id[32];
      // Ten digits of domain, 132 and a seven-digit number make 20 digits: camera 5 of the default
      // domain is 34020000001320000005. Channel ids use 131 in the same place, so the two don't
      // collide.
      std::snprintf(id, sizeof id, "%s132%07d", o_.domain.substr(0, 10).c_str(), o_.first + i);
      c.id = id;
      c.tag = RandomHex(4);
    }
  }

  bool LoadMedia() {
    if (o_.media.empty()) return true;
    if (!media_.Load(o_.media)) return false;
    // A starting capacity, so that common frames don't make the shared buffer grow again and
    // again; a larger unit still fits, as the vector grows.
    unit_.reserve(1 << 20);
    return true;
  }

  void Start() {
    // Must be set before Tick, which works out from the time since t0_ how many cameras are due.
    t0_ = Clock::now();
    Tick();
    if (!media_.frames.empty()) MediaTick();
  }
  const Counts& Stats() const { return n_; }
  int Size() const { return static_cast<int>(cams_.size()); }
  int Started() const { return started_; }
  long Registered() const { return n_.registered; }
  Clock::time_point AllRegisteredAt() const { return allAt_; }

 private:
  std::string Uri() const { return "sip:" + o_.serverID + "@" + o_.domain; }
  // The address the camera's socket is bound to, for Via and Contact. Without a socket it returns
  // a placeholder, so building a message doesn't fail then.
  std::string LocalAddr(Camera& c) {
    boost::system::error_code ec;
    if (!c.tcp && !c.udp) return "127.0.0.1:0";
    if (c.tcp && !c.conn) return "127.0.0.1:0";
    auto e = c.tcp ? c.conn->local_endpoint(ec) : asio::ip::tcp::endpoint(c.udp->local_endpoint(ec).address(),
                                                                       c.udp->local_endpoint(ec).port());
    return e.address().to_string() + ":" + std::to_string(e.port());
  }
  // The server takes a bounded number of TCP connections from one address (cameras behind one
  // NAT): the cameras are spread over 127.K.1.x (TCP) and 127.K.2.x (UDP), --per-address
  // each, which also keeps them off the ports of 127.0.0.1.
  asio::ip::address Source(const Camera& c) const {
    auto k = static_cast<asio::ip::address_v4::uint_type>((o_.first + c.index) / std::max(1, o_.perAddress));
    return asio::ip::make_address_v4((127u << 24) | ((k / 250) << 16) | ((c.tcp ? 1u : 2u) << 8) | (1 + k % 250));
  }

  // Fixed ports between the shipped RTP range (30000-30500) and the kernel's ephemeral range
  // (32768 up): a port the e2e tests hand out (10000-24999, free on every address when handed
  // out, bound later) or an outgoing connection's is never one of the fleet's. Distinct among the
  // cameras of one address (up to kPorts of them); a port that is taken falls back to one the
  // kernel picks.
  static constexpr int kPortBase = 30600, kPorts = 2000;
  // Camera 600 gets port 31200. The highest is 32599, still below the ephemeral range.
  uint16_t SourcePort(const Camera& c) const { return static_cast<uint16_t>(kPortBase + (o_.first + c.index) % kPorts); }

  // Used for the first start and for each later reconnect. Over UDP the camera counts as connected
  // at once and registers straight away; over TCP that waits for the connect to finish.
  void Open(Camera& c) {
    if (!c.tcp) {
      c.udp = std::make_unique<asio::ip::udp::socket>(io_);
      c.udp->open(asio::ip::udp::v4());
      boost::system::error_code bec;
      c.udp->bind(asio::ip::udp::endpoint(Source(c), SourcePort(c)), bec);
      if (bec) c.udp->bind(asio::ip::udp::endpoint(Source(c), 0));
      // WaitUdp reads until the socket has nothing left, which with a blocking socket would hang
      // the loop and every other camera.
      c.udp->non_blocking(true);
      c.connected = true;
      WaitUdp(c);
      SendRegister(c, "");
      return;
    }
    c.conn = std::make_unique<asio::ip::tcp::socket>(io_);
    // Set before the connect is under way, since connected is still false and Tick would otherwise
    // open the camera again 100 ms later. Drop clears it on failure.
    c.registering = true;
    boost::system::error_code bec;
    c.conn->open(asio::ip::tcp::v4(), bec);
    if (!bec) {
      // Lets a camera that reconnects bind its fixed port while its old connection may still
      // linger in TIME_WAIT.
      c.conn->set_option(asio::socket_base::reuse_address(true));
      c.conn->bind(asio::ip::tcp::endpoint(Source(c), SourcePort(c)), bec);
      if (bec) c.conn->bind(asio::ip::tcp::endpoint(Source(c), 0), bec);
    }
    if (bec) {
      Drop(c);
      return;
    }
    c.conn->async_connect(asio::ip::tcp::endpoint(to_.address(), to_.port()), [this, &c](const boost::system::error_code& ec) {
      if (ec) {
        Drop(c);
        return;
      }
      c.conn->set_option(asio::ip::tcp::no_delay(true));
      c.connected = true;
      ReadTcp(c);
      SendRegister(c, "");
    });
  }

  void WaitUdp(Camera& c) {
    c.udp->async_wait(asio::socket_base::wait_read, [this, &c](const boost::system::error_code& ec) {
      if (ec) return;
      // One wake-up can stand for several datagrams, so all are taken before waiting again. buf_
      // is shared by all cameras; that works because each datagram is handled, and what is needed
      // copied, before the next read.
      while (true) {
        asio::ip::udp::endpoint from;
        boost::system::error_code rec;
        size_t n = c.udp->receive_from(asio::buffer(buf_), from, 0, rec);
        if (rec) break;
        Handle(c, std::string_view(buf_, n));
      }
      WaitUdp(c);
    });
  }

  // Waits for readiness first and then reads into the shared buf_, so an idle connection needs no
  // read buffer of its own. Bytes gather in rx until they hold whole messages.
  void ReadTcp(Camera& c) {
    c.conn->async_wait(asio::socket_base::wait_read, [this, &c](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code rec;
      size_t n = c.conn->read_some(asio::buffer(buf_), rec);
      if (rec || n == 0) {
        ++n_.tcpClosed;
        Drop(c);
        return;
      }
      c.rx.append(buf_, n);
      // A peer that sends no complete message within 1 MiB is cut off, so rx can't grow without
      // bound.
      if (c.rx.size() > (1 << 20)) {
        Drop(c);
        return;
      }
      // frames: headers, then Content-Length bytes of body
      while (true) {
        auto end = c.rx.find("\r\n\r\n");
        if (end == std::string::npos) break;
        Msg m;
        size_t len = 0;
        if (Msg::Parse(std::string_view(c.rx).substr(0, end + 4), m)) len = std::atoi(m.Get("Content-Length", "l").c_str());
        // The body hasn't fully arrived: rx stays as it is, and the headers are parsed again after
        // the next read.
        if (c.rx.size() < end + 4 + len) break;
        // Taken out as a copy and erased from rx before it is handled, so the text given to Handle
        // doesn't point into a buffer that changes.
        std::string one = c.rx.substr(0, end + 4 + len);
        c.rx.erase(0, end + 4 + len);
        Handle(c, one);
      }
      if (c.conn) ReadTcp(c);
    });
  }

  // A lost connection: the camera is offline until it connects and registers again.
  void Drop(Camera& c) {
    // Used for TCP cameras alone. The order matters in one place: registered is lowered by the
    // flag's old value, so the count must be changed before the flag is cleared. Pending requests
    // go too, since a REGISTER left behind would later be counted as a timeout.
    if (c.conn) {
      boost::system::error_code ec;
      c.conn->close(ec);
      // the socket's handlers still run (cancelled) after this: released on the next loop turn
      asio::post(io_, [s = std::shared_ptr<asio::ip::tcp::socket>(std::move(c.conn))] {});
    }
    if (c.registered) --n_.registered;
    EndSessions(c);
    c.registered = c.connected = c.writing = false;
    c.registering = false;
    c.rx.clear();
    c.out.clear();
    c.pending.clear();
    // Tick opens the camera again after this time, so a server that refuses connections sees an
    // attempt every 5 seconds or so from each camera, not one per tick.
    c.retryAt = Clock::now() + 5s;
  }

  // A message for a camera that isn't connected is dropped. UDP send errors are ignored, because a
  // request is resent from pending anyway. Over TCP one write runs at a time, as overlapping
  // async_write calls could mix the bytes of two messages.
  void Write(Camera& c, std::string m) {
    if (!c.connected) return;
    if (!c.tcp) {
      boost::system::error_code ec;
      c.udp->send_to(asio::buffer(m), to_, 0, ec);
      return;
    }
    c.out.push_back(std::move(m));
    if (!c.writing) Flush(c);
  }
  void Flush(Camera& c) {
    c.writing = true;
    // The buffer points into out.front(), so that string must stay until the handler runs.
    // Appending to a deque doesn't move its elements, so Write may add messages meanwhile.
    asio::async_write(*c.conn, asio::buffer(c.out.front()), [this, &c](const boost::system::error_code& ec, size_t) {
      if (ec) return;  // the read side notices the closed connection
      c.out.pop_front();
      if (c.out.empty())
        c.writing = false;
      else
        Flush(c);
    });
  }

  // Builds a request whose URI is the server's; to is the user part of the To header, the camera's
  // own id for REGISTER. Each line in extra must end in CRLF, because Content-Length follows
  // directly. Every call makes a new branch, so a resend must use the stored text and not call
  // this again.
  std::string Request(Camera& c, const std::string& method, const std::string& callID, int cseq,
                      const std::string& to, const std::string& extra, const std::string& body) {
    std::string m = method + " " + Uri() + " SIP/2.0\r\nVia: SIP/2.0/" + (c.tcp ? "TCP " : "UDP ") + LocalAddr(c) +
                    ";rport;branch=z9hG4bK" + RandomHex(8) + "\r\nFrom: <sip:" + c.id + "@" + o_.domain + ">;tag=" +
                    c.tag + "\r\nTo: <sip:" + to + "@" + o_.domain + ">\r\nCall-ID: " + callID + "\r\nCSeq: " +
                    std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\nUser-Agent: IP Camera\r\n" + extra;
    if (!body.empty()) m += "Content-Type: Application/MANSCDP+xml\r\n";
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void Send(Camera& c, const std::string& method, const std::string& callID, std::string text) {
    auto now = Clock::now();
    // A new request replaces a waiting one with the same Call-ID. All REGISTERs of a camera share
    // one, so the answer to a challenge takes the place of the first attempt; each MESSAGE has its
    // own.
    std::erase_if(c.pending, [&](auto& p) { return p.callID == callID; });
    // Stores a copy of text before the next line moves it away.
    c.pending.push_back({callID, text, method, now, now + 500ms, 500ms});
    Write(c, std::move(text));
  }

  // auth is empty for a first attempt, or a complete Authorization line with its CRLF after a
  // challenge. Either way cseq goes up, as a second REGISTER under the same Call-ID needs a higher
  // CSeq.
  void SendRegister(Camera& c, const std::string& auth) {
    c.registering = true;
    std::string contact = "Contact: <sip:" + c.id + "@" + LocalAddr(c) + (c.tcp ? ";transport=tcp" : "") + ">\r\n";
    Send(c, "REGISTER", c.id + "-reg", Request(c, "REGISTER", c.id + "-reg", c.cseq++, c.id, contact + "Expires: 3600\r\n" + auth, ""));
  }

  void SendMessage(Camera& c, const std::string& body) {
    // Uses cseq before Request raises it, so with cseq 7 the Call-ID ends in -m7 and the CSeq is
    // 7, and no two MESSAGEs of a camera share a Call-ID.
    auto callID = c.id + "-m" + std::to_string(c.cseq);
    Send(c, "MESSAGE", callID, Request(c, "MESSAGE", callID, c.cseq++, o_.serverID, "", body));
  }

  void Keepalive(Camera& c) {
    ++n_.keepalivesSent;
    SendMessage(c, "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>" +
                       std::to_string(c.sn++) + "</SN>\n<DeviceID>" + c.id + "</DeviceID>\n<Status>OK</Status>\n</Notify>\n");
  }

  void Handle(Camera& c, std::string_view text) {
    Msg m;
    if (!Msg::Parse(text, m)) return;
    if (m.IsResponse())
      OnResponse(c, m);
    else
      OnRequest(c, m);
  }

  void OnResponse(Camera& c, const Msg& m) {
    auto callID = m.Get("Call-ID", "i");
    auto it = std::find_if(c.pending.begin(), c.pending.end(), [&](auto& p) { return p.callID == callID; });
    if (it == c.pending.end()) return;  // a repeated answer
    int code = m.Code();
    // A provisional answer such as 100 leaves the request pending, so its 32-second limit keeps
    // running.
    if (code < 200) return;
    // Moved out before the erase, because the code below still needs the text, and SendRegister
    // and Reregister change the pending list themselves.
    Pending p = std::move(*it);
    c.pending.erase(it);
    if (p.method == "REGISTER") {
      if (code == 401) {
        ++n_.challenges;
        auto www = m.Get("WWW-Authenticate");
        auto nonce = Param(www, "nonce"), realm = Param(www, "realm"), qop = Param(www, "qop");
        // HA1 hashes id, realm and password; HA2 hashes the method and URI. The URI here must be
        // the same string as in the request line and in the Authorization header, hence Uri() in
        // all three places.
        auto ha1 = Md5Hex(c.id + ":" + realm + ":" + o_.password), ha2 = Md5Hex("REGISTER:" + Uri());
        std::string cnonce = RandomHex(8), nc = "00000001", auth;
        // With qop the response also covers nc, cnonce and the word auth, and those values must be
        // sent along for the server to compute the same hash. Without qop it takes the older form
        // of HA1, nonce and HA2.
        if (qop.find("auth") != std::string::npos) {
          auto resp = Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
          auth = "Authorization: Digest username=\"" + c.id + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                 "\", uri=\"" + Uri() + "\", response=\"" + resp + "\", algorithm=MD5, cnonce=\"" + cnonce +
                 "\", qop=auth, nc=" + nc + "\r\n";
        } else {
          auto resp = Md5Hex(ha1 + ":" + nonce + ":" + ha2);
          auth = "Authorization: Digest username=\"" + c.id + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                 "\", uri=\"" + Uri() + "\", response=\"" + resp + "\", algorithm=MD5\r\n";
        }
        if (c.registering && nonce.size()) SendRegister(c, auth);
        return;
      }
      c.registering = false;
      if (code != 200) {
        ++n_.regRejected;
        c.retryAt = Clock::now() + 5s;
        return;
      }
      // Counts the change of state, so a 200 to a camera already registered leaves the numbers
      // alone.
      if (!c.registered) {
        c.registered = true;
        ++n_.registered;
        ++n_.everRegistered;
        // allAt_ is set once, the first time the whole fleet is registered at the same moment. The
        // test duration and --vanish-at both count from it, and later losses don't reset it.
        if (n_.registered == Size() && allAt_ == Clock::time_point{}) {
          allAt_ = Clock::now();
          std::printf("all_registered t=%.1f\n", std::chrono::duration<double>(allAt_ - t0_).count());
          std::fflush(stdout);
        }
      }
      // One period after this camera's own registration, so keep-alives are spread over time as
      // the registrations were.
      c.nextKeepalive = Clock::now() + std::chrono::seconds(o_.keepalive);
      return;
    }
    if (p.text.find("<CmdType>Keepalive</CmdType>") != std::string::npos) {
      if (code == 200) {
        ++n_.keepalivesOk;
        return;
      }
      // the server no longer takes this camera as registered
      ++n_.keepalivesRejected;
      Reregister(c);
      return;
    }
    if (p.text.find("<CmdType>Catalog</CmdType>") != std::string::npos && code == 200) ++n_.catalogAcked;
  }

  // Starts over on the open socket, without the 5-second wait that Drop sets. Requests still
  // pending are forgotten, so late answers to them match nothing.
  void Reregister(Camera& c) {
    if (c.registered) --n_.registered;
    EndSessions(c);
    c.registered = false;
    c.pending.clear();
    SendRegister(c, "");
  }

  void Answer(Camera& c, const Msg& req, int code, const char* reason, const std::string& extra = "",
              const std::string& body = "") {
    Write(c, Response(c, req, code, reason, extra, body));
  }
  // Echoes what the server needs to match the answer: every Via in its order, From, Call-ID and
  // CSeq. The camera's tag is added to To when the request had none, and being fixed per camera it
  // is the same in each answer of a dialog. Lines in extra must end in CRLF.
  std::string Response(Camera& c, const Msg& req, int code, const char* reason, const std::string& extra,
                       const std::string& body) {
    std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    for (auto& [k, v] : req.headers)
      if (IEquals(k, "Via") || IEquals(k, "v")) r += "Via: " + v + "\r\n";
    auto to = req.Get("To", "t");
    if (to.find(";tag=") == std::string::npos) to += ";tag=" + c.tag;
    r += "From: " + req.Get("From", "f") + "\r\nTo: " + to + "\r\nCall-ID: " + req.Get("Call-ID", "i") + "\r\nCSeq: " +
         req.Get("CSeq") + "\r\n";
    if (req.Method() == "SUBSCRIBE") r += "Expires: " + (req.Get("Expires").empty() ? "3600" : req.Get("Expires")) + "\r\n";
    return r + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  void OnRequest(Camera& c, const Msg& req) {
    auto method = req.Method();
    // An ACK gets no answer. A repeated one finds acked set and is ignored, and one from a Call-ID
    // of another camera is ignored as well.
    if (method == "ACK") {
      auto it = sessions_.find(req.Get("Call-ID", "i"));
      if (it != sessions_.end() && it->second->cam == c.index && !it->second->acked) {
        it->second->acked = true;
        MaybePlay(*it->second);
      }
      return;
    }
    if (method == "INVITE") {
      ++n_.invites;
      if (media_.frames.empty()) {
        ++n_.otherRequests;
        Answer(c, req, 488, "Not Acceptable Here");
        return;
      }
      OnInvite(c, req);
      return;
    }
    if (method == "BYE") {
      ++n_.byes;
      // Answered even when the session is unknown, so a repeated BYE gets its 200 after the first
      // one has removed the session.
      Answer(c, req, 200, "OK");
      auto it = sessions_.find(req.Get("Call-ID", "i"));
      if (it != sessions_.end() && it->second->cam == c.index) {
        auto& s = *it->second;
        // a session the server ended before its media flowed: what it was waiting for
        if (s.start == Clock::time_point{})
          std::printf("unplayed_bye channel=%s tcp=%d acked=%d ready=%d connecting=%d\n", s.channel.c_str(), s.tcp,
                      s.acked, s.ready, s.connecting);
        EndSession(it->second);
      }
      return;
    }
    // The query gets its 200 first; the data follows as a MESSAGE from the camera with its own
    // Call-ID, resent and timed out like any other request.
    Answer(c, req, 200, "OK");
    if (method == "SUBSCRIBE") ++n_.subscribes;
    if (method != "MESSAGE") {
      if (method != "SUBSCRIBE") ++n_.otherRequests;
      return;
    }
    // answers of a retransmitted query are sent again by the camera's own retransmission only
    auto cmd = Tag(req.body, "CmdType"), sn = Tag(req.body, "SN");
    std::string head = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response>\n<CmdType>" + cmd + "</CmdType>\n<SN>" +
                       sn + "</SN>\n<DeviceID>" + c.id + "</DeviceID>\n";
    if (cmd == "DeviceInfo") {
      ++n_.infoAnswered;
      SendMessage(c, head + "<DeviceName>cam " + c.id + "</DeviceName>\n<Manufacturer>Acme</Manufacturer>\n"
                            "<Model>IPC</Model>\n<Firmware>V1</Firmware>\n<Channel>" + std::to_string(o_.channels) +
                            "</Channel>\n<Result>OK</Result>\n</Response>\n");
    } else if (cmd == "DeviceStatus") {
      ++n_.statusAnswered;
      SendMessage(c, head + "<Result>OK</Result>\n<Online>ONLINE</Online>\n<Status>OK</Status>\n<Encode>ON</Encode>\n"
                            "<Record>OFF</Record>\n</Response>\n");
    } else if (cmd == "Catalog") {
      ++n_.catalogAnswered;
      std::string items;
      for (int k = 0; k < o_.channels; ++k) {
        char ch[32];
        // Must give the same ids as ChannelID, since an INVITE is matched against that function.
        // With 4 channels, camera 2 has numbers 8 to 11.
        std::snprintf(ch, sizeof ch, "%s131%07d", o_.domain.substr(0, 10).c_str(), (o_.first + c.index) * o_.channels + k);
        items += "<Item>\n<DeviceID>" + std::string(ch) + "</DeviceID>\n<Name>Camera " + std::to_string(k + 1) +
                 "</Name>\n<Manufacturer>Acme</Manufacturer>\n<Model>IPC</Model>\n<Owner>0</Owner>\n<CivilCode>" +
                 o_.domain.substr(0, 6) + "</CivilCode>\n<Address>gate</Address>\n<Parental>0</Parental>\n<ParentID>" +
                 c.id + "</ParentID>\n<SafetyWay>0</SafetyWay>\n<RegisterWay>1</RegisterWay>\n<Secrecy>0</Secrecy>\n"
                 "<Status>ON</Status>\n</Item>\n";
      }
      SendMessage(c, head + "<SumNum>" + std::to_string(o_.channels) + "</SumNum>\n<DeviceList Num=\"" +
                         std::to_string(o_.channels) + "\">\n" + items + "</DeviceList>\n</Response>\n");
    }
  }

  // Every 100 ms: new cameras at the rate, keep-alives due, retransmissions, retries.
  void Tick() {
    auto now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - t0_).count();
    // Worked out from the time passed and not per tick, so a late tick catches up. At 1000 a
    // second the first tick opens one camera, and one at 100 ms brings the total to 101.
    int due = std::min<int>(cams_.size(), static_cast<int>(elapsed * o_.rate) + 1);
    for (; started_ < due; ++started_) Open(cams_[started_]);
    if (o_.vanish > 0 && !vanishedDone_ && allAt_ != Clock::time_point{} && now - allAt_ >= std::chrono::seconds(o_.vanishAt))
      Vanish(now);
    for (int i = 0; i < started_; ++i) {
      auto& c = cams_[i];
      if (c.vanished) continue;
      if (!c.connected) {
        if (!c.registering && now >= c.retryAt) Open(c);
        continue;
      }
      if (c.registered && now >= c.nextKeepalive) {
        // Adds to the planned time, not to now, so the up to 100 ms of a tick's lateness don't add
        // up. If a whole period was missed, it starts again from now and doesn't send a burst.
        c.nextKeepalive += std::chrono::seconds(o_.keepalive);
        if (c.nextKeepalive < now) c.nextKeepalive = now + std::chrono::seconds(o_.keepalive);
        Keepalive(c);
      }
      if (!c.registered && !c.registering && now >= c.retryAt) SendRegister(c, "");
      for (size_t k = 0; k < c.pending.size();) {
        auto& p = c.pending[k];
        // Applies over TCP too, where nothing is resent but an answer can still fail to come.
        // Messages other than REGISTER and keep-alive are dropped here without a count.
        if (now - p.sentAt > 32s) {
          // timer F: the server never answered
          if (p.method == "REGISTER") {
            ++n_.regTimeouts;
            c.registering = false;
            c.retryAt = now + 5s;
          } else if (p.text.find("<CmdType>Keepalive</CmdType>") != std::string::npos) {
            ++n_.keepalivesLost;
          }
          // The erase moves the next entry to index k, so k isn't raised, and p must not be used
          // any more.
          c.pending.erase(c.pending.begin() + k);
          continue;
        }
        if (!c.tcp && now >= p.resendAt) {
          boost::system::error_code ec;
          c.udp->send_to(asio::buffer(p.text), to_, 0, ec);
          // The waits are 0.5, 1, 2 and then 4 seconds, so copies go out about 0.5, 1.5, 3.5, 7.5
          // and 11.5 seconds after the first, each rounded up to a tick.
          p.interval = std::min<std::chrono::milliseconds>(p.interval * 2, 4000ms);
          p.resendAt = now + p.interval;
        }
        ++k;
      }
    }
    timer_.expires_after(100ms);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Tick();
    });
  }

  asio::io_context& io_;
  Options o_;
  asio::ip::udp::endpoint to_;
  std::vector<Camera> cams_;  // sized once: handlers hold references
  Counts n_;
  int started_ = 0;
  Clock::time_point t0_, allAt_{};
  // The camera's channel ids: the Catalog's.
  std::string ChannelID(const Camera& c, int k) const {
    char ch[32];
    std::snprintf(ch, sizeof ch, "%s131%07d", o_.domain.substr(0, 10).c_str(), (o_.first + c.index) * o_.channels + k);
    return ch;
  }

  void OnInvite(Camera& c, const Msg& req) {
    auto callID = req.Get("Call-ID", "i");
    // Comes first so that a repeated INVITE neither opens new sockets nor counts a second session.
    if (auto it = sessions_.find(callID); it != sessions_.end()) {
      // a retransmitted INVITE: the same answer
      if (it->second->cam == c.index && !it->second->answer.empty()) Write(c, it->second->answer);
      return;
    }
    // Takes the user part of the request URI: "INVITE sip:ID@host SIP/2.0" gives ID, which must be
    // one of this camera's channel ids.
    auto uri = req.first.substr(req.first.find(' ') + 1);
    auto at = uri.find("sip:");
    std::string user = at == std::string::npos ? "" : uri.substr(at + 4, uri.find('@', at) - at - 4);
    bool mine = false;
    for (int k = 0; k < o_.channels && !mine; ++k) mine = user == ChannelID(c, k);
    if (!mine) {
      ++n_.otherRequests;
      Answer(c, req, 404, "Not Found");
      return;
    }
    auto offer = Offer::Parse(req.body);
    bool tcp = offer.proto == "TCP/RTP/AVP";
    if (!offer.ok || (tcp && offer.setup != "active" && offer.setup != "passive")) {
      Answer(c, req, 488, "Not Acceptable Here");
      return;
    }
    Answer(c, req, 100, "Trying");
    auto s = std::make_shared<Session>();
    s->callID = callID;
    s->channel = user;
    s->cam = c.index;
    s->tcp = tcp;
    // The y= value is a decimal number and may have leading zeros: 0100000001 becomes 100000001 in
    // the RTP header, while the answer returns the string as it came.
    s->ssrc = static_cast<uint32_t>(std::strtoull(offer.ssrc.c_str(), nullptr, 10));
    auto host = asio::ip::make_address_v4(offer.host);
    // the camera's own address: the server may reach a camera at its source address, not the SDP's
    auto own = Source(c).to_v4();
    // Shared by the socket steps below: each runs only if those before it succeeded, so one check
    // after the branches covers them all.
    boost::system::error_code ec;
    uint16_t ours = 0;
    if (!tcp) {
      s->udpTo = {host, offer.port};
      s->udp = std::make_unique<asio::ip::udp::socket>(io_);
      s->udp->open(asio::ip::udp::v4(), ec);
      if (!ec) s->udp->bind({own, 0}, ec);
      if (!ec) s->udp->non_blocking(true, ec);
      if (!ec) ours = s->udp->local_endpoint(ec).port();
      // UDP has no connection to wait for, so the ACK alone starts the media.
      s->ready = true;
    } else if (offer.setup == "passive") {
      // the server listens: connect on the ACK
      s->tcpTo = {host, offer.port};
      s->weConnect = true;
      // This side connects and listens nowhere, so the SDP carries port 9, the customary
      // placeholder for the active end.
      ours = 9;
    } else {
      s->acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
      s->acceptor->open(asio::ip::tcp::v4(), ec);
      if (!ec) s->acceptor->bind({own, 0}, ec);
      if (!ec) s->acceptor->listen(1, ec);
      if (!ec) ours = s->acceptor->local_endpoint(ec).port();
      if (!ec) {
        s->conn = std::make_unique<asio::ip::tcp::socket>(io_);
        // Takes a single connection and then closes the acceptor. It may come before or after the
        // ACK; whichever is later starts the media through MaybePlay. Capturing s keeps the
        // session alive until the handler has run, even if it was ended meanwhile.
        s->acceptor->async_accept(*s->conn, [this, s](const boost::system::error_code& aec) {
          if (s->closed) return;
          boost::system::error_code ig;
          s->acceptor->close(ig);
          if (aec) {
            ++n_.mediaErrors;
            return;
          }
          s->conn->set_option(asio::ip::tcp::no_delay(true), ig);
          s->ready = true;
          MaybePlay(*s);
        });
      }
    }
    // The session isn't in sessions_ yet and hasn't been counted, so it is just marked closed and
    // let go, without EndSession, which would lower the counts.
    if (ec) {
      ++n_.mediaErrors;
      s->closed = true;
      Answer(c, req, 500, "Server Internal Error");
      return;
    }
    std::string sdp = "v=0\r\no=" + user + " 0 0 IN IP4 " + own.to_string() + "\r\ns=Play\r\nc=IN IP4 " +
                      own.to_string() + "\r\nt=0 0\r\nm=video " +
                      std::to_string(ours) + " " + offer.proto + " 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n";
    // The answer takes the opposite role: an active offer is answered with passive and the other
    // way round.
    if (tcp) sdp += std::string("a=setup:") + (offer.setup == "active" ? "passive" : "active") + "\r\na=connection:new\r\n";
    sdp += "y=" + offer.ssrc + "\r\nf=\r\n";
    std::string contact = "Contact: <sip:" + user + "@" + LocalAddr(c) + (c.tcp ? ";transport=tcp" : "") +
                          ">\r\nContent-Type: APPLICATION/SDP\r\n";
    s->answer = Response(c, req, 200, "OK", contact, sdp);
    // The answer is stored in the session, and the session in the map, before sending, so a
    // repeated INVITE or the ACK finds it.
    sessions_[callID] = s;
    ++c.sessions;
    ++n_.sessions;
    ++n_.sessionsTotal;
    Write(c, s->answer);
  }

  // Called whenever one of the conditions may have become true: on the ACK, after an accept and
  // after a connect. It starts the media once, when all hold, and does nothing otherwise.
  void MaybePlay(Session& s) {
    if (s.closed || s.playing || !s.acked) return;
    if (s.weConnect && !s.ready) {
      // Opens the 15-second window for connecting; MediaTick makes the attempts. The window is set
      // once, so it isn't extended by later calls.
      if (!s.connecting && s.connectUntil == Clock::time_point{}) {
        s.connectAt = Clock::now();
        s.connectUntil = s.connectAt + 15s;
      }
      return;
    }
    if (!s.ready) return;
    s.playing = true;
    s.start = Clock::now();
  }

  // The server's receiver can listen a moment after its offer: refused connects are retried for 15 s.
  void Connect(const std::shared_ptr<Session>& s) {
    s->connecting = true;
    // Each attempt gets a new socket, since the one before was closed after its failure.
    s->conn = std::make_unique<asio::ip::tcp::socket>(io_);
    s->conn->async_connect(s->tcpTo, [this, s](const boost::system::error_code& ec) {
      s->connecting = false;
      if (s->closed) return;
      if (ec) {
        boost::system::error_code ig;
        s->conn->close(ig);
        if (Clock::now() < s->connectUntil) {
          s->connectAt = Clock::now() + 100ms;
        } else {
          ++n_.mediaErrors;
          // Marks the attempts as given up: MediaTick skips the session, which then stays until
          // the server or the camera's loss ends it.
          s->connectUntil = Clock::time_point::max();
        }
        return;
      }
      boost::system::error_code ig;
      s->conn->set_option(asio::ip::tcp::no_delay(true), ig);
      s->ready = true;
      MaybePlay(*s);
    });
  }

  // Takes the pointer by value on purpose: callers pass the map's own entry, and the erase at the
  // end would otherwise destroy the session while it is in use. Handlers cancelled by the closes
  // hold their own pointers and see closed. Call it just for a counted session in the map.
  void EndSession(std::shared_ptr<Session> s) {
    s->closed = true;
    s->playing = false;
    boost::system::error_code ig;
    if (s->udp) s->udp->close(ig);
    if (s->conn) s->conn->close(ig);
    if (s->acceptor) s->acceptor->close(ig);
    s->queue.clear();
    s->spare.clear();
    --cams_[s->cam].sessions;
    --n_.sessions;
    sessions_.erase(s->callID);
  }

  void EndSessions(Camera& c) {
    if (c.sessions == 0) return;
    // Collected first, because EndSession erases from sessions_ and would invalidate the iterator
    // of a loop over it.
    std::vector<std::shared_ptr<Session>> mine;
    for (auto& [id, s] : sessions_)
      if (s->cam == c.index) mine.push_back(s);
    for (auto& s : mine) EndSession(s);
  }

  // Power cut: no keep-alive, no media, no answer.
  void Vanish(Clock::time_point now) {
    vanishedDone_ = true;
    int n = std::min<int>(o_.vanish, cams_.size());
    // Takes the cameras from the end of the list; of 10,000 cameras with --vanish 100, those are
    // 9900 to 9999. A number above the fleet's size means all of them. vanished makes Tick skip
    // them from then on, so they don't reconnect.
    for (int i = static_cast<int>(cams_.size()) - n; i < static_cast<int>(cams_.size()); ++i) {
      auto& c = cams_[i];
      c.vanished = true;
      EndSessions(c);
      boost::system::error_code ig;
      if (c.udp) c.udp->close(ig);
      if (c.conn) {
        c.conn->close(ig);
        asio::post(io_, [s = std::shared_ptr<asio::ip::tcp::socket>(std::move(c.conn))] {});
      }
      if (c.registered) --n_.registered;
      c.registered = c.connected = c.registering = false;
      c.pending.clear();
      c.out.clear();
    }
    std::printf("vanished n=%d t=%.1f\n", n, std::chrono::duration<double>(now - t0_).count());
    std::fflush(stdout);
  }

  // A xorshift generator whose top 53 bits are scaled by 2^-53, so the result is at least 0 and
  // below 1: a loss of 1 drops every packet. The state must not be zero, as it would stay zero.
  double Random() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<double>(rng_ >> 11) * 0x1.0p-53;
  }

  void SendDatagram(Session& s, const uint8_t* p, size_t n) {
    boost::system::error_code ec;
    // The socket doesn't block, so a full send buffer also ends up here as an error and is
    // counted, and the packet isn't tried again.
    s.udp->send_to(asio::buffer(p, n), s.udpTo, 0, ec);
    if (ec)
      ++n_.mediaErrors;
    else
      ++n_.rtpSent;
  }

  // One PS unit of the frame, at the loop's offset, as RTP packets of at most 1,400 bytes' payload.
  void SendUnit(Session& s, const Frame& f) {
    // PS times have 33 bits and wrap there. In loop 2 of a 900,000-tick file, a frame at 3,600
    // gets 1,803,600. The RTP timestamp is the low 32 bits of the same value.
    constexpr uint64_t kMask = (uint64_t(1) << 33) - 1;
    uint64_t shift = s.loop * media_.duration;
    uint64_t dts = (f.dts + shift) & kMask, pts = (f.pts + shift) & kMask;
    unit_.clear();
    PackHeader(unit_, dts);
    if (f.key) unit_.insert(unit_.end(), StreamMap().begin(), StreamMap().end());
    Pes(unit_, f.sid, f.data, pts, dts);
    std::vector<uint8_t>* framed = nullptr;
    if (s.tcp) {
      // a stalled reader: the oldest whole units go (not the one being written)
      size_t keep = s.writing ? 1 : 0;
      // Estimates the framed size with 14 bytes for each packet: a unit of 3,000 bytes makes three
      // packets and 42 extra bytes. Dropping whole units keeps the length-prefixed stream
      // readable; their sequence numbers are already used, so the receiver sees a gap. A unit
      // larger than the limit is still queued once nothing more can go.
      while (s.queued + unit_.size() + unit_.size() / 1400 * 14 + 14 > kTcpQueue && s.queue.size() > keep) {
        s.queued -= s.queue[keep].size();
        s.spare.push_back(std::move(s.queue[keep]));
        s.queue.erase(s.queue.begin() + keep);
        ++n_.tcpDroppedUnits;
      }
      if (s.spare.empty()) s.queue.emplace_back(); else {
        s.queue.push_back(std::move(s.spare.back()));
        s.spare.pop_back();
      }
      framed = &s.queue.back();
      framed->clear();
    }
    // Two bytes for the TCP length prefix, then the RTP header and payload. UDP sends from h, past
    // the prefix, so one buffer serves both.
    uint8_t pkt[2 + 12 + 1400];
    for (size_t off = 0; off < unit_.size(); off += 1400) {
      size_t n = std::min<size_t>(1400, unit_.size() - off);
      bool last = off + n >= unit_.size();
      uint8_t* h = pkt + 2;
      uint32_t ts = static_cast<uint32_t>(dts);
      // The marker bit is set on the last packet of the unit, and payload type 96 must match the
      // rtpmap line in the answer's SDP.
      uint8_t head[12] = {0x80, uint8_t((last ? 0x80 : 0) | 96), uint8_t(s.seq >> 8), uint8_t(s.seq),
                          uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts),
                          uint8_t(s.ssrc >> 24), uint8_t(s.ssrc >> 16), uint8_t(s.ssrc >> 8), uint8_t(s.ssrc)};
      ++s.seq;
      std::memcpy(h, head, 12);
      std::memcpy(h + 12, unit_.data() + off, n);
      if (framed) {
        // The prefix counts the RTP header and payload but not itself: 1,412 for a full packet,
        // bytes 05 84.
        pkt[0] = uint8_t((12 + n) >> 8);
        pkt[1] = uint8_t(12 + n);
        framed->insert(framed->end(), pkt, pkt + 14 + n);
        // Counted when queued, so packets of a unit that is dropped later stay in rtpSent.
        ++n_.rtpSent;
        continue;
      }
      // The sequence number has already gone up, so the receiver sees a gap, as with a real loss.
      if (o_.loss > 0 && Random() < o_.loss) {
        ++n_.rtpDropped;
        continue;
      }
      // A packet held earlier goes out right after this newer one, which swaps the two. It can
      // wait across units: the last packet of one may follow the first of the next.
      if (s.holding) {
        SendDatagram(s, h, 12 + n);
        SendDatagram(s, s.held.data(), s.held.size());
        s.holding = false;
      } else if (o_.reorder > 0 && Random() < o_.reorder) {
        s.held.assign(h, h + 12 + n);
        s.holding = true;
      } else {
        SendDatagram(s, h, 12 + n);
      }
    }
    if (framed) {
      s.queued += framed->size();
      // The write's handler must share ownership of the session, so the shared pointer is fetched
      // from the map here.
      if (!s.writing) FlushMedia(sessions_.at(s.callID));
    }
  }

  void FlushMedia(const std::shared_ptr<Session>& s) {
    s->writing = true;
    // One write at a time; the handler starts the next. The data stays put while SendUnit drops
    // units behind it, because moving a vector within the deque keeps its heap block.
    asio::async_write(*s->conn, asio::buffer(s->queue.front()), [this, s](const boost::system::error_code& ec, size_t) {
      // Comes before any use of queue, which EndSession has emptied.
      if (s->closed) return;
      s->writing = false;
      if (ec) {
        ++n_.mediaErrors;
        s->playing = false;
        return;
      }
      s->queued -= s->queue.front().size();
      s->spare.push_back(std::move(s->queue.front()));
      s->queue.pop_front();
      if (!s->queue.empty()) FlushMedia(s);
    });
  }

  // Every 10 ms for every session: each unit whose time has come.
  void MediaTick() {
    auto now = Clock::now();
    for (auto& [id, s] : sessions_) {
      if (s->weConnect && s->acked && !s->ready && !s->connecting && s->connectUntil != Clock::time_point{} &&
          s->connectUntil != Clock::time_point::max() && now >= s->connectAt)
        Connect(s);
      if (!s->playing) continue;
      // The limit keeps a session that has fallen far behind from holding the loop too long; it
      // goes on at the next tick.
      for (int sent = 0; sent < 500 && s->playing; ++sent) {
        auto& f = media_.frames[s->next];
        // Ticks of 90 kHz to microseconds: 3,600 becomes 40,000. Multiplying first keeps the
        // precision. The break below relies on frames being in time order, as one that isn't due
        // holds back those after it.
        auto at = s->start + std::chrono::microseconds((f.dts + s->loop * media_.duration) * 100 / 9);
        if (at > now) break;
        // a file whose audio runs past the loop's length: each stream's times keep rising
        int k = f.sid == 0xE0 ? 0 : 1;
        uint64_t dts = f.dts + s->loop * media_.duration;
        // With a loop of 900,000 and audio up to 905,000, the next loop's audio is skipped until
        // it passes 905,000. sentAny is needed because a first frame at time 0 isn't greater than
        // the initial 0.
        if (!s->sentAny[k] || dts > s->lastDts[k]) {
          s->sentAny[k] = true;
          s->lastDts[k] = dts;
          SendUnit(*s, f);
        }
        if (++s->next == media_.frames.size()) {
          s->next = 0;
          ++s->loop;
        }
      }
    }
    mediaTimer_.expires_after(10ms);
    mediaTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) MediaTick();
    });
  }

  static constexpr size_t kTcpQueue = 1 << 20;  // per session: about 20 s of the test stream

  asio::steady_timer timer_{io_};
  // One receive buffer for all cameras, large enough for any UDP datagram. Its content lasts until
  // the next receive, so handlers must copy what they keep.
  char buf_[65536];
  Media media_;
  std::vector<uint8_t> unit_;  // the unit being sent, reused
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  asio::steady_timer mediaTimer_{io_};
  bool vanishedDone_ = false;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

// Options come in pairs of name and value. A name without a value makes argc even, which the last
// line refuses. Numbers that don't parse become 0, so rate, report and per-address are raised to
// at least 1. The domain needs 10 characters because the ids are built from its first 10.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") {
      auto colon = v.rfind(':');
      if (colon == std::string::npos) return false;
      o.host = v.substr(0, colon);
      o.port = static_cast<uint16_t>(std::atoi(v.c_str() + colon + 1));
    } else if (k == "--password") o.password = v;
    else if (k == "--devices") o.devices = std::atoi(v.c_str());
    else if (k == "--tcp") o.tcpShare = std::atof(v.c_str());
    else if (k == "--channels") o.channels = std::atoi(v.c_str());
    else if (k == "--keepalive") o.keepalive = std::atoi(v.c_str());
    else if (k == "--rate") o.rate = std::max(1, std::atoi(v.c_str()));
    else if (k == "--duration") o.duration = std::atoi(v.c_str());
    else if (k == "--first") o.first = std::atoi(v.c_str());
    else if (k == "--domain") o.domain = v;
    else if (k == "--server-id") o.serverID = v;
    else if (k == "--report") o.report = std::max(1, std::atoi(v.c_str()));
    else if (k == "--per-address") o.perAddress = std::max(1, std::atoi(v.c_str()));
    else if (k == "--media") o.media = v;
    else if (k == "--loss") o.loss = std::atof(v.c_str());
    else if (k == "--reorder") o.reorder = std::atof(v.c_str());
    else if (k == "--vanish-at") o.vanishAt = std::atoi(v.c_str());
    else if (k == "--vanish") o.vanish = std::atoi(v.c_str());
    else return false;
  }
  return argc % 2 == 1 && o.domain.size() >= 10 && o.devices > 0;
}

// Writes one line of name=value pairs for both the periodic and the final report. The arguments
// must stay in the order of the format string. The flush lets a reader at the other end of a pipe
// see each line at once.
void Print(double t, const Fleet& f, const char* what) {
  auto& n = f.Stats();
  std::printf("%s t=%.1f started=%d registered=%ld ever_registered=%ld challenges=%ld reg_rejected=%ld "
              "reg_timeouts=%ld keepalive_sent=%ld keepalive_ok=%ld keepalive_lost=%ld keepalive_rejected=%ld "
              "catalog_answered=%ld catalog_acked=%ld info=%ld status=%ld subscribes=%ld other=%ld tcp_closed=%ld "
              "invites=%ld sessions=%ld sessions_total=%ld byes=%ld rtp_sent=%ld rtp_dropped=%ld "
              "tcp_dropped_units=%ld media_errors=%ld\n",
              what, t, f.Started(), n.registered, n.everRegistered, n.challenges, n.regRejected, n.regTimeouts,
              n.keepalivesSent, n.keepalivesOk, n.keepalivesLost, n.keepalivesRejected, n.catalogAnswered,
              n.catalogAcked, n.infoAnswered, n.statusAnswered, n.subscribes, n.otherRequests, n.tcpClosed, n.invites,
              n.sessions, n.sessionsTotal, n.byes, n.rtpSent, n.rtpDropped, n.tcpDroppedUnits, n.mediaErrors);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s --server HOST:PORT --password PW [--devices N] [--tcp SHARE] [--channels C] "
                         "[--keepalive S] [--rate PER_S] [--duration S] [--first K] [--report S] [--media FILE] [--loss P] "
                         "[--reorder P] [--vanish-at S --vanish N]\n", argv[0]);
    return 2;
  }
  // Each camera holds a socket and each session at least one more, so the default soft limit would
  // be used up by a large fleet. The soft limit is raised to the hard one, which needs no
  // privilege.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  asio::io_context io(1);
  Fleet fleet(io, o);
  if (!fleet.LoadMedia()) {
    std::fprintf(stderr, "cannot read the media file %s\n", o.media.c_str());
    return 2;
  }
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // Stopping the loop makes run() return, so an early end still prints the final counts.
  stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  auto t0 = Clock::now();
  Clock::time_point lastStarted{};
  asio::steady_timer report(io);
  // Sets the timer again after each report. The handlers refer to tick and the locals by
  // reference, so these must live until io.run() returns.
  std::function<void()> tick = [&] {
    report.expires_after(std::chrono::seconds(o.report));
    report.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      auto now = Clock::now();
      double t = std::chrono::duration<double>(now - t0).count();
      // the hold starts once every camera is registered, or a minute after the last one started
      auto all = fleet.AllRegisteredAt();
      if (all == Clock::time_point{} && fleet.Started() == fleet.Size()) {
        // Set at the first report that finds every camera started, so it can be up to one report
        // interval late.
        if (lastStarted == Clock::time_point{}) lastStarted = now;
        if (now - lastStarted >= 60s) all = lastStarted + 60s;
      }
      Print(t, fleet, "stats");
      // Checked once per report, so the run ends at the first report at or after the duration:
      // with --report 5 it may last up to about 5 seconds longer.
      if (all != Clock::time_point{} && now - all >= std::chrono::seconds(o.duration)) {
        io.stop();
        return;
      }
      tick();
    });
  };
  fleet.Start();
  tick();
  io.run();
  Print(std::chrono::duration<double>(Clock::now() - t0).count(), fleet, "final");
  return 0;
}
