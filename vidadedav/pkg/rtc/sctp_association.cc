#include "vidadedav/pkg/rtc/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

namespace rtc {

const Error ErrSctp = Error::New("rtc: sctp failed");
const Error ErrSctpFull = Error::New("rtc: sctp send buffer full");

namespace {

// We answer SDP with setup:passive, so we are the DTLS server and take odd stream ids; the
// last one of the 1024 streams, so that a peer that numbers its own channels from 1 (aiortc
// does, whatever its DTLS role) never collides with ours.
constexpr uint16_t kOurStream = 1023;

// Every call into usrsctp holds it; the callbacks run nested inside those calls.
std::mutex g_mu;
std::map<uintptr_t, std::weak_ptr<SctpAssociation>> g_assocs;
uintptr_t g_nextId = 1;
std::chrono::steady_clock::time_point g_lastTimers;

struct socket* S(void* p) { return static_cast<struct socket*>(p); }

std::shared_ptr<SctpAssociation> Find(uintptr_t id) {
  auto it = g_assocs.find(id);
  return it == g_assocs.end() ? nullptr : it->second.lock();
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

}  // namespace

struct SctpCallbacks {
  static int onOutput(void* addr, void* buf, size_t len, uint8_t tos, uint8_t df);
  static int onReceive(struct socket* sock, union sctp_sockstore addr, void* data, size_t len,
                       struct sctp_rcvinfo rcv, int flags, void* ulp);
  static int onSendRoom(struct socket* sock, uint32_t free, void* ulp);
};

std::vector<uint8_t> BuildDcepOpen(std::string_view label, uint32_t maxRetransmits) {
  std::vector<uint8_t> b;
  b.push_back(kDcepOpen);
  b.push_back(0x01);  // DATA_CHANNEL_PARTIAL_RELIABLE_REXMIT, ordered
  Put16(b, 0);        // priority
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(maxRetransmits >> (24 - 8 * i)));
  Put16(b, static_cast<uint16_t>(label.size()));
  Put16(b, 0);  // protocol length
  b.insert(b.end(), label.begin(), label.end());
  return b;
}

std::shared_ptr<SctpAssociation> SctpAssociation::New(uint16_t remotePort, std::string label,
                                                      uint32_t maxRetransmits, std::function<void()> wake) {
  // A label longer than DCEP's 16-bit length field is cut.
  if (label.size() > 0xFFFF) label.resize(0xFFFF);
  std::shared_ptr<SctpAssociation> a(new SctpAssociation(remotePort, std::move(label), maxRetransmits, std::move(wake)));
  std::lock_guard lk(g_mu);
  static bool inited = [] {
    usrsctp_init_nothreads(0, &SctpCallbacks::onOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    g_lastTimers = std::chrono::steady_clock::now();
    return true;
  }();
  (void)inited;
  a->id_ = g_nextId++;
  g_assocs[a->id_] = a;
  return a;
}

SctpAssociation::SctpAssociation(uint16_t remotePort, std::string label, uint32_t maxRetransmits,
                                 std::function<void()> wake)
    : remotePort_(remotePort == 0 ? kSctpPort : remotePort),
      label_(std::move(label)),
      maxRetransmits_(maxRetransmits),
      wake_(std::move(wake)) {}

SctpAssociation::~SctpAssociation() {
  std::lock_guard lk(g_mu);
  if (sock_) {
    usrsctp_close(S(sock_));
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  }
  g_assocs.erase(id_);
}

size_t SctpAssociation::Count() {
  std::lock_guard lk(g_mu);
  return g_assocs.size();
}

Error SctpAssociation::Start() {
  std::lock_guard lk(g_mu);
  if (sock_ || gone_) return ErrSctp;
  void* addr = reinterpret_cast<void*>(id_);
  usrsctp_register_address(addr);
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpCallbacks::onReceive, &SctpCallbacks::onSendRoom,
                         kWritableRoom, addr);
  if (!sock_) {
    usrsctp_deregister_address(addr);
    return ErrSctp;
  }
  usrsctp_set_non_blocking(S(sock_), 1);
  linger l{1, 0};  // close aborts: the peer learns at once
  usrsctp_setsockopt(S(sock_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int snd = kSendBuffer, rcv = kRecvBuffer, on = 1;
  usrsctp_setsockopt(S(sock_), SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  usrsctp_setsockopt(S(sock_), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  usrsctp_setsockopt(S(sock_), IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(S(sock_), IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(S(sock_), IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(S(sock_), IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(S(sock_), IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kSctpPort);
  local.sconn_addr = addr;
  if (usrsctp_bind(S(sock_), reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return ErrSctp;
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort_);
  if (usrsctp_connect(S(sock_), reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)
    return ErrSctp;
  // Packets must fit a DTLS record in one datagram below the usual path MTU.
  sctp_paddrparams pp{};
  std::memcpy(&pp.spp_address, &remote, sizeof remote);
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = 1200;
  usrsctp_setsockopt(S(sock_), IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
  return {};
}

void SctpAssociation::Input(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return;
  std::lock_guard lk(g_mu);
  if (!sock_ || gone_) return;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  flushControl();
}

void SctpAssociation::HandleTimers() {
  std::lock_guard lk(g_mu);
  if (g_assocs.empty()) return;
  auto now = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_lastTimers).count();
  if (ms < 10) return;
  g_lastTimers += std::chrono::milliseconds(ms);
  usrsctp_handle_timers(static_cast<uint32_t>(ms));
}

Error SctpAssociation::sendOn(uint16_t sid, uint32_t ppid, std::span<const uint8_t> msg, bool reliable) {
  sctp_sendv_spa spa{};
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  if (!reliable) {
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = maxRetransmits_;
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
  }
  ssize_t n = usrsctp_sendv(S(sock_), msg.data(), msg.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n == static_cast<ssize_t>(msg.size())) return {};
  // Non-blocking and without explicit EOR, a message is taken whole or not at all.
  return n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN) ? ErrSctpFull : ErrSctp;
}

Error SctpAssociation::Send(std::span<const uint8_t> msg) {
  std::lock_guard lk(g_mu);
  if (!sock_ || gone_ || !openSent_ || msg.empty()) return ErrSctp;
  Error err = sendOn(kOurStream, kPpidBinary, msg, false);
  blocked_.store(err == ErrSctpFull, std::memory_order_relaxed);
  return err;
}

void SctpAssociation::flushControl() {
  if (!sock_ || gone_) return;
  static constexpr uint8_t kAck[] = {kDcepAck};
  for (uint16_t sid : acksDue_) sendOn(sid, kPpidDcep, kAck, true);
  acksDue_.clear();
  if (up_ && !openSent_) {
    auto open = BuildDcepOpen(label_, maxRetransmits_);
    if (sendOn(kOurStream, kPpidDcep, open, true)) return;
    openSent_ = true;
    std::lock_guard q(mu_);
    events_.opened = true;
  }
}

void SctpAssociation::Close() {
  std::lock_guard lk(g_mu);
  if (!sock_ || gone_) return;
  gone_ = true;
  usrsctp_close(S(sock_));
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  sock_ = nullptr;
}

SctpAssociation::Events SctpAssociation::Take() {
  std::lock_guard q(mu_);
  Events e = std::move(events_);
  events_ = {};
  return e;
}

void SctpAssociation::queuePacket(std::span<const uint8_t> p) {
  std::lock_guard q(mu_);
  events_.packets.emplace_back(p.begin(), p.end());
}

void SctpAssociation::wakeOwner() {
  if (wake_) wake_();
}

int SctpCallbacks::onOutput(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  // g_mu is held: we are inside usrsctp_conninput, _sendv, _handle_timers or _close.
  auto a = Find(reinterpret_cast<uintptr_t>(addr));
  if (!a) return 0;
  a->queuePacket({static_cast<const uint8_t*>(buf), len});
  a->wakeOwner();
  return 0;
}

int SctpCallbacks::onReceive(struct socket*, union sctp_sockstore, void* data, size_t len, struct sctp_rcvinfo rcv,
                               int flags, void* ulp) {
  // g_mu is held, as in onOutput.
  auto a = Find(reinterpret_cast<uintptr_t>(ulp));
  if (a && data) {
    std::span<const uint8_t> b(static_cast<const uint8_t*>(data), len);
    if (flags & MSG_NOTIFICATION)
      a->onNotification(b);
    else
      a->onMessage(rcv.rcv_sid, ntohl(rcv.rcv_ppid), b);
    a->wakeOwner();
  }
  std::free(data);
  return 1;
}

int SctpCallbacks::onSendRoom(struct socket*, uint32_t, void* ulp) {
  // g_mu is held: acknowledgements are taken inside usrsctp_conninput. Called on every one
  // while the buffer has room; only a sender that was refused wants to hear.
  auto a = Find(reinterpret_cast<uintptr_t>(ulp));
  if (a && a->blocked_.load(std::memory_order_relaxed)) {
    {
      std::lock_guard q(a->mu_);
      a->events_.writable = true;
    }
    a->wakeOwner();
  }
  return 1;
}

void SctpAssociation::onNotification(std::span<const uint8_t> b) {
  const auto* n = reinterpret_cast<const sctp_notification*>(b.data());
  if (b.size() < sizeof(n->sn_header)) return;
  bool end = false;
  if (n->sn_header.sn_type == SCTP_ASSOC_CHANGE && b.size() >= sizeof(sctp_assoc_change)) {
    switch (n->sn_assoc_change.sac_state) {
      case SCTP_COMM_UP:
        up_ = true;  // the OPEN goes out in flushControl, outside this callback
        break;
      case SCTP_COMM_LOST:
      case SCTP_SHUTDOWN_COMP:
      case SCTP_CANT_STR_ASSOC:
        end = true;
        break;
      default:
        break;
    }
  } else if (n->sn_header.sn_type == SCTP_STREAM_RESET_EVENT && b.size() >= sizeof(sctp_stream_reset_event)) {
    // The peer closed a channel; ours is the only one that matters.
    const auto& r = n->sn_strreset_event;
    size_t count = (b.size() - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
    if (r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
      for (size_t i = 0; i < count; i++)
        if (r.strreset_stream_list[i] == kOurStream) end = true;
  }
  if (end && !closedOnce_) {
    closedOnce_ = true;
    std::lock_guard q(mu_);
    events_.closed = true;
  }
}

void SctpAssociation::onMessage(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data) {
  // A channel the peer opened (a browser needs one to offer SCTP at all) is acknowledged and
  // otherwise ignored, as is everything the peer sends.
  if (ppid == kPpidDcep && !data.empty() && data[0] == kDcepOpen && sid != kOurStream && acksDue_.size() < 16)
    acksDue_.push_back(sid);
}

}  // namespace rtc
