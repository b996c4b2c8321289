/*
 * Runs one WebRTC connection from its ICE checks through the DTLS handshake to SRTP media and an
 * optional SCTP data channel. Public calls that may come from other threads post to the
 * connection's executor, so the state needs no locks. Datagrams enter through onDatagram, which
 * sorts them by kind; a passed STUN check selects the path that everything sent later uses. A
 * finished handshake keys SRTP and moves the state to connected, the precondition of SendRtp,
 * SendData and RTCP. A repeating tick enforces the time limits, and closeNow is the one way to a
 * final state.
 */
#include "vidadedav/pkg/rtc/peer_connection.h"

#include <openssl/rand.h>

#include <boost/asio/post.hpp>

#include "vidadedav/pkg/rtc/rtcp_fb.h"
#include "vidadedav/pkg/rtc/server.h"

namespace rtc {

namespace asio = boost::asio;

const char* PcStateName(PcState s) {
  switch (s) {
    case PcState::kNew: return "new";
    case PcState::kConnecting: return "connecting";
    case PcState::kConnected: return "connected";
    case PcState::kDisconnected: return "disconnected";
    case PcState::kFailed: return "failed";
    case PcState::kClosed: return "closed";
  }
  return "unknown";
}

namespace {

// Zero is turned into 1, so an SSRC or session id made here is never 0. A sequence number cut from
// it to 16 bits can still be 0.
uint32_t RandomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v == 0 ? 1 : v;
}

// An IPv4 address fills only the first four bytes of ip, in network order; IPv6 fills all sixteen
// and sets v6.
StunAddress ToStun(const PeerConnection::Endpoint& e) {
  StunAddress a;
  a.port = e.port();
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    a.v6 = true;
    auto b = e.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  }
  return a;
}

// Scratch packets of the loop thread: a connection fills them and sends them before it
// returns, so they need not be kept per connection.
thread_local std::vector<uint8_t> tOut;
// Grows to the largest frame sent on this thread and keeps its buffers, so later frames reuse
// their memory.
thread_local std::vector<std::vector<uint8_t>> tBatch;

// Wall-clock time, which the NTP field of a sender report needs; the time limits use the steady
// clock instead.
int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ice_ and dtls_ read offer_, not the parameter, which has been moved from by then. This relies on
// offer_ being declared before them in the class.
PeerConnection::PeerConnection(std::shared_ptr<Server> server, asio::any_io_executor ex, SdpOffer offer,
                               PcTimeouts timeouts)
    : server_(std::move(server)),
      ex_(ex),
      offer_(std::move(offer)),
      timeouts_(timeouts),
      ice_(IceCredentials::Random(), offer_.iceUfrag),
      dtls_(DtlsCertificate::Shared(), offer_.fingerprint, true),
      timer_(ex),
      sctpTimer_(ex),
      rtcpSsrc_(RandomU32()) {}

PeerConnection::~PeerConnection() = default;

int PeerConnection::AddSendTrack(bool video, int payloadType, int clockRate) {
  Track t;
  t.video = video;
  t.pt = payloadType;
  t.clockRate = clockRate;
  t.ssrc = RandomU32();
  t.nextSeq = static_cast<uint16_t>(RandomU32());
  // Only video gets a history. An empty one makes SendRtp record nothing and retransmit pass the
  // track over.
  if (video) t.history.resize(kVideoHistory);
  tracks_.push_back(std::move(t));
  return static_cast<int>(tracks_.size() - 1);
}

std::string PeerConnection::Answer(std::vector<AnswerMedia> media) {
  AnswerParams p;
  p.iceUfrag = ice_.Local().ufrag;
  p.icePwd = ice_.Local().pwd;
  auto cert = DtlsCertificate::Shared();
  // Without a shared certificate the answer is still written, with an empty fingerprint.
  p.fingerprint = cert ? cert->Fingerprint() : std::string();
  p.candidates = server_->Candidates();
  p.media = std::move(media);
  p.sessionId = RandomU32();
  return WriteSdpAnswer(p);
}

void PeerConnection::Start() {
  // The posted handler holds a shared pointer, so the connection outlives the wait in the queue. A
  // second Start, or one after Close, does nothing.
  asio::post(ex_, [self = shared_from_this()] {
    if (self->state_ == PcState::kClosed || self->started) return;
    self->started = true;
    // The ICE limit in tick counts from here, so it must be set before the timer is armed.
    self->started_ = Clock::now();
    self->server_->RegisterUfrag(self->ice_.Local().ufrag, self);
    self->armTick();
  });
}

void PeerConnection::Deliver(std::vector<uint8_t> d, IcePath from) {
  asio::post(ex_, [self = shared_from_this(), d = std::move(d), from]() mutable { self->onDatagram(d, from); });
}

void PeerConnection::PathClosed(IcePath path) {
  asio::post(ex_, [self = shared_from_this(), path = std::move(path)] {
    // Losing a path that was not selected only takes it off the list that closeNow later
    // unregisters.
    std::erase(self->bound_, path);
    if (self->selected_ && *self->selected_ == path) self->closeNow(PcState::kDisconnected);
  });
}

void PeerConnection::onDatagram(std::vector<uint8_t>& d, const IcePath& from) {
  if (state_ == PcState::kClosed || state_ == PcState::kFailed || !started) return;
  if (LooksLikeStun(d)) return onStun(d, from);
  // Only the address that passed ICE and was chosen may speak DTLS and SRTP.
  if (!selected_ || from != *selected_) return;
  // RTCP is tested before RTP because both start with the same version bits.
  if (LooksLikeDtls(d)) return onDtls(d);
  if (LooksLikeRtcp(d)) return onSrtcp(d);
  if (LooksLikeRtp(d)) return onSrtp(d);
}

void PeerConnection::onStun(std::span<const uint8_t> d, const IcePath& from) {
  auto m = ParseStun(d);
  if (!m) return;
  auto r = ice_.OnStun(*m, ToStun(from.addr));
  // Bound before the answer goes out: the peer's DTLS may follow it at once, and a TCP
  // connection that sends it unbound is closed.
  if (r.passed) {
    lastConsent_ = Clock::now();
    if (std::find(bound_.begin(), bound_.end(), from) == bound_.end()) {
      bound_.push_back(from);
      server_->Bind(from, weak_from_this());
    }
    // The first path to pass is used at once; a later one replaces it only when the peer nominates
    // it. icePassed_ is set just the first time, so a change of path does not extend the handshake
    // limit.
    if (!selected_ || r.nominated) {
      if (!selected_) icePassed_ = Clock::now();
      selected_ = from;
    }
  }
  if (!r.reply.empty()) server_->SendTo(r.reply, from);
  if (r.passed && state_ == PcState::kNew) setState(PcState::kConnecting);
}

void PeerConnection::sendDatagrams(const Datagrams& out) {
  if (!selected_) return;
  for (const auto& d : out) server_->SendTo(d, *selected_);
}

void PeerConnection::onDtls(std::span<const uint8_t> d) {
  Datagrams out, app;
  // Taken before Feed, so the step from handshaking to connected is seen exactly once.
  bool was = dtls_.Connected();
  Error err = dtls_.Feed(d, out, dcWanted_ ? &app : nullptr);
  // Sent before the error is looked at, so whatever the DTLS layer produced for the peer still
  // leaves when the handshake fails.
  sendDatagrams(out);
  // After the handshake an error alone does not end the connection; only Closed() does.
  if (err && !was) return closeNow(PcState::kFailed);
  if (dtls_.Closed()) return closeNow(PcState::kClosed);
  if (!was && dtls_.Connected()) {
    if (srtp_.Init(dtls_.Keys())) return closeNow(PcState::kFailed);
    setState(PcState::kConnected);
    // onState_ has just run, so the state is read again before SCTP starts.
    if (state_ != PcState::kConnected) return;
    startSctp();
  }
  if (!sctp_) return;
  // Records that came in the same datagram as the end of the handshake are not lost, as startSctp
  // has already made the association.
  for (const auto& rec : app) sctp_->Input(rec);
  drainSctp();
}

void PeerConnection::EnableDataChannel(std::string label, uint32_t maxRetransmits) {
  dcWanted_ = true;
  dcLabel_ = std::move(label);
  dcRetransmits_ = maxRetransmits;
}

void PeerConnection::startSctp() {
  if (!dcWanted_ || sctp_) return;
  // The default stands unless an application section of the offer names a port from 1 to 65535;
  // with several, the last one counts.
  uint16_t port = kSctpPort;
  for (const auto& m : offer_.media)
    if (m.kind == "application" && m.sctpPort > 0 && m.sctpPort <= 0xFFFF) port = static_cast<uint16_t>(m.sctpPort);
  // The callbacks of usrsctp may run on any loop: they only post a drain to ours.
  std::weak_ptr<PeerConnection> w = weak_from_this();
  // The callback holds a weak pointer: the association belongs to this connection, and a shared
  // one would keep both alive for good.
  sctp_ = SctpAssociation::New(port, dcLabel_, dcRetransmits_, [w, ex = ex_] {
    asio::post(ex, [w] {
      if (auto self = w.lock()) self->drainSctp();
    });
  });
  if (sctp_->Start()) return closeNow(PcState::kFailed);
  drainSctp();
  armSctpTimer();
}

// Moves what SCTP has produced into DTLS records and then reports its events. The events are taken
// into a local first, so a handler may call SendData, which drains again. Packets leave before the
// handlers run.
void PeerConnection::drainSctp() {
  if (!sctp_) return;
  auto ev = sctp_->Take();
  Datagrams out;
  for (const auto& p : ev.packets)
    if (dtls_.Send(p, out)) break;
  sendDatagrams(out);
  if (ev.opened && onChannel_) onChannel_(true);
  if (ev.closed && onChannel_) onChannel_(false);
  if (ev.writable && onWritable_) onWritable_();
}

void PeerConnection::armSctpTimer() {
  sctpTimer_.expires_after(std::chrono::milliseconds(20));
  sctpTimer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    // Returning without arming again is what ends this timer once the connection leaves the
    // connected state.
    if (!self || !self->sctp_ || self->state_ != PcState::kConnected) return;
    SctpAssociation::HandleTimers();
    self->drainSctp();
    // usrsctp's room callback is not promised for every acknowledgement: a refused sender
    // tries again at least this often.
    if (self->sctp_ && self->sctp_->Blocked() && self->onWritable_) self->onWritable_();
    self->armSctpTimer();
  });
}

PeerConnection::DataSend PeerConnection::SendData(std::span<const uint8_t> msg) {
  if (state_ != PcState::kConnected || !sctp_) return DataSend::kFailed;
  Error err = sctp_->Send(msg);
  // Drained even when the message was refused, since packets already queued may make room. The
  // drain can run onWritable_ before SendData returns.
  drainSctp();
  if (!err) return DataSend::kSent;
  return err == ErrSctpFull ? DataSend::kFull : DataSend::kFailed;
}

void PeerConnection::onSrtcp(std::span<const uint8_t> d) {
  if (!srtp_.Ready() || srtp_.UnprotectRtcp(d, scratch_)) return;
  auto fb = ParseRtcpCompound(scratch_);
  if (!fb) return;
  for (uint16_t seq : fb->nackSeqs) retransmit(seq);
  if (!fb->pliSsrcs.empty() && onPli_) onPli_();
}

void PeerConnection::onSrtp(std::span<const uint8_t> d) {
  if (!srtp_.Ready() || srtp_.UnprotectRtp(d, scratch_)) return;
  // The handler gets a view of scratch_, which the next SRTP or SRTCP packet overwrites; it must
  // copy what it keeps.
  if (onRtp_) onRtp_(scratch_);
}

size_t PeerConnection::SendRtp(int track, const SharedRtp& frame, uint32_t tsSub) {
  if (state_ != PcState::kConnected || !selected_ || track < 0 || static_cast<size_t>(track) >= tracks_.size() ||
      !frame)
    return 0;
  Track& t = tracks_[static_cast<size_t>(track)];
  size_t sent = 0;
  auto& batch = tBatch;
  if (batch.size() < frame->size()) batch.resize(frame->size());
  size_t batched = 0;
  for (size_t i = 0; i < frame->size(); i++) {
    const auto& pkt = (*frame)[i];
    // Shorter than the fixed RTP header: skipped before a sequence number is taken, so the peer
    // sees no gap.
    if (pkt.size() < 12) continue;
    uint16_t seq = t.nextSeq++;
    // Recorded before protection. The ring has 64 slots, so number 130 goes to slot 2 and replaces
    // 66. As 64 divides 65536, the slots stay in turn when the number wraps from 65535 to 0.
    if (!t.history.empty()) t.history[seq % t.history.size()] = {frame, static_cast<uint16_t>(i), seq, tsSub};
    if (!sendStamped(t, pkt, seq, tsSub, true)) continue;
    // The swap keeps the protected packet in the batch and hands tOut an older buffer to fill
    // next, without copying.
    std::swap(batch[batched++], tOut);
    t.lastRtpTs = (uint32_t{pkt[4]} << 24 | uint32_t{pkt[5]} << 16 | uint32_t{pkt[6]} << 8 | pkt[7]) - tsSub;
    t.lastSent = Clock::now();
    t.packets++;
    t.octets += static_cast<uint32_t>(pkt.size() - 12);
    sent += pkt.size() - 12;
  }
  if (batched > 0) {
    std::span<const uint8_t> views[64];
    // Sent in groups of at most 64, the size of views: 150 packets go as 64, 64 and 22.
    for (size_t off = 0; off < batched; off += 64) {
      size_t n = std::min<size_t>(64, batched - off);
      for (size_t i = 0; i < n; i++) views[i] = batch[off + i];
      server_->SendBatch({views, n}, *selected_);
    }
  }
  return sent;
}

bool PeerConnection::sendStamped(const Track& t, std::span<const uint8_t> pkt, uint16_t seq, uint32_t tsSub,
                                 bool batch) {
  auto& out = tOut;
  // Room for what SRTP appends to the packet. Checked each time because the swap in SendRtp may
  // have left a smaller buffer here.
  if (out.capacity() < kSrtpMaxPacket + 64) out.reserve(kSrtpMaxPacket + 64);
  out.assign(pkt.begin(), pkt.end());
  uint8_t* h = out.data();
  // Keeps the marker bit and replaces the payload type: 0x80 with type 98 gives 0xE2.
  h[1] = static_cast<uint8_t>((h[1] & 0x80) | (t.pt & 0x7F));
  h[2] = static_cast<uint8_t>(seq >> 8);
  h[3] = static_cast<uint8_t>(seq);
  // Unsigned arithmetic, so the subtraction wraps as RTP timestamps do; 90000 less a tsSub of 3600
  // is sent as 86400.
  uint32_t ts = (uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7]) - tsSub;
  for (int i = 0; i < 4; i++) {
    h[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    h[8 + i] = static_cast<uint8_t>(t.ssrc >> (24 - 8 * i));
  }
  if (srtp_.ProtectRtp(out)) return false;
  if (!batch) server_->SendTo(out, *selected_);
  return true;
}

void PeerConnection::retransmit(uint16_t seq) {
  for (auto& t : tracks_) {
    if (t.history.empty()) continue;
    const auto& slot = t.history[seq % t.history.size()];
    // The stored number must match, since the slot may hold a newer packet: once 130 is sent, a
    // request for 66 finds 130 there and is ignored.
    if (!slot.frame || slot.seq != seq || slot.index >= slot.frame->size()) continue;
    // Stamped again with the old number and tsSub, so it fills the peer's gap. It is not added to
    // the counts in the sender reports.
    sendStamped(t, (*slot.frame)[slot.index], seq, slot.tsSub);
  }
}

void PeerConnection::sendRtcp(std::vector<uint8_t> pkt) {
  if (state_ != PcState::kConnected || !selected_ || srtp_.ProtectRtcp(pkt)) return;
  server_->SendTo(pkt, *selected_);
}

void PeerConnection::SendPli(uint32_t mediaSsrc) { sendRtcp(BuildPli(rtcpSsrc_, mediaSsrc)); }

void PeerConnection::SendNack(uint32_t mediaSsrc, std::span<const uint16_t> seqs) {
  sendRtcp(BuildNack(rtcpSsrc_, mediaSsrc, seqs));
}

void PeerConnection::armTick() {
  timer_.expires_after(timeouts_.tick);
  // The weak pointer lets a connection nobody else holds be destroyed while the timer waits.
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->tick();
  });
}

// Checks the limit of the current stage: ICE until a path is selected, then the handshake. Consent
// applies from the first passed check on. Each closing branch returns before armTick, which stops
// the ticking.
void PeerConnection::tick() {
  if (state_ == PcState::kClosed || state_ == PcState::kFailed) return;
  auto now = Clock::now();
  if (!selected_) {
    if (now - started_ > timeouts_.ice) return closeNow(PcState::kFailed);
  } else if (!dtls_.Connected()) {
    if (now - icePassed_ > timeouts_.dtls) return closeNow(PcState::kFailed);
    Datagrams out;
    // Gives DTLS its chance to resend handshake messages that were lost.
    if (dtls_.OnTimer(out)) return closeNow(PcState::kFailed);
    sendDatagrams(out);
  }
  if (selected_ && now - lastConsent_ > timeouts_.consent) return closeNow(PcState::kDisconnected);
  if (state_ == PcState::kConnected && now - lastSr_ >= std::chrono::seconds(1)) {
    lastSr_ = now;
    uint64_t ntp = NtpFromUnixNanos(UnixNanos());
    for (const auto& t : tracks_) {
      // Before the first packet there is no RTP time to extrapolate from.
      if (t.packets == 0) continue;
      auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - t.lastSent).count();
      // Carries the last RTP time forward to now, so it matches the NTP time beside it: 500000 µs
      // at 90000 Hz adds 45000 ticks.
      uint32_t ts = t.lastRtpTs + static_cast<uint32_t>(since * t.clockRate / 1000000);
      sendRtcp(BuildSr(t.ssrc, ntp, ts, t.packets, t.octets));
    }
  }
  if (state_ == PcState::kConnected && onTick_) onTick_();
  armTick();
}

void PeerConnection::setState(PcState s) {
  if (state_ == s) return;
  // Set before the handler runs, so State() already gives the new value inside it.
  state_ = s;
  if (onState_) onState_(s);
}

void PeerConnection::closeNow(PcState s) {
  // The first final state stays: a Close after a failure changes nothing and reports nothing.
  if (state_ == PcState::kClosed || state_ == PcState::kFailed || state_ == PcState::kDisconnected) return;
  timer_.cancel();
  sctpTimer_.cancel();
  if (sctp_) {
    // The ABORT goes out before DTLS closes.
    sctp_->Close();
    // Cleared before the drain, so the end of the channel is not reported here; the owner learns
    // of it through onState_.
    onChannel_ = nullptr;
    drainSctp();
  }
  // Only an orderly close says goodbye over DTLS; a failed or vanished peer is sent no shutdown.
  if (s == PcState::kClosed) {
    Datagrams out;
    dtls_.Shutdown(out);
    sendDatagrams(out);
  }
  server_->Unregister(ice_.Local().ufrag, bound_);
  // The socket's registrations are gone by the time the handler hears of the final state.
  setState(s);
  // The handlers hold the sessions; nothing is called once closed.
  onState_ = nullptr;
  onRtp_ = nullptr;
  onPli_ = nullptr;
  onTick_ = nullptr;
  onChannel_ = nullptr;
}

void PeerConnection::Close() {
  // Posted even when called on the loop itself, so a handler that calls Close returns before its
  // own function object is cleared.
  asio::post(ex_, [self = shared_from_this()] { self->closeNow(PcState::kClosed); });
}

}  // namespace rtc
