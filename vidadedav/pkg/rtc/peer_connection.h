// One peer connection over the gateway's shared socket: ICE-lite checks, DTLS-SRTP, then SRTP
// media with NACK retransmission, PLI and sender reports. Everything runs on one event loop
// (the connection's executor); other threads reach it only by posting.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/rtc/dtls.h"
#include "vidadedav/pkg/rtc/ice_lite.h"
#include "vidadedav/pkg/rtc/packer.h"
#include "vidadedav/pkg/rtc/sctp_association.h"
#include "vidadedav/pkg/rtc/sdp_offer.h"
#include "vidadedav/pkg/rtc/server.h"
#include "vidadedav/pkg/rtc/srtp_session.h"

namespace rtc {


enum class PcState { kNew = 1, kConnecting = 2, kConnected = 3, kDisconnected = 4, kFailed = 5, kClosed = 6 };
const char* PcStateName(PcState s);

// Time limits of one connection; tests shorten them.
struct PcTimeouts {
  std::chrono::milliseconds ice{10000};      // offer answered to the first passed check
  std::chrono::milliseconds dtls{10000};     // first passed check to the finished handshake
  std::chrono::milliseconds consent{30000};  // without a passed check the peer is gone
  std::chrono::milliseconds tick{250};
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  using Clock = std::chrono::steady_clock;

  PeerConnection(std::shared_ptr<Server> server, boost::asio::any_io_executor ex, SdpOffer offer,
                 PcTimeouts timeouts = {});
  ~PeerConnection();

  const SdpOffer& Offer() const { return offer_; }
  const IceCredentials& LocalIce() const { return ice_.Local(); }
  boost::asio::any_io_executor Executor() const { return ex_; }

  // A track we send on; its index for SendRtp. Before Start only.
  int AddSendTrack(bool video, int payloadType, int clockRate);
  uint32_t TrackSsrc(int track) const { return tracks_[static_cast<size_t>(track)].ssrc; }
  // The answer for the offer with the given plan; candidates and credentials filled in here.
  std::string Answer(std::vector<AnswerMedia> media);

  void OnState(std::function<void(PcState)> fn) { onState_ = std::move(fn); }
  // Decrypted RTP of the peer, on the connection's loop.
  void OnRtp(std::function<void(std::span<const uint8_t>)> fn) { onRtp_ = std::move(fn); }
  void OnKeyFrameRequest(std::function<void()> fn) { onPli_ = std::move(fn); }
  // Every tick (a quarter second) while connected, on the connection's loop.
  void OnTick(std::function<void()> fn) { onTick_ = std::move(fn); }

  // Data-channel mode: after DTLS, SCTP with one channel of ours (ordered, at most
  // maxRetransmits per message) labelled label. Before Start only.
  void EnableDataChannel(std::string label, uint32_t maxRetransmits);
  // Our channel opened (true) or ended (false, once), on the connection's loop.
  void OnChannel(std::function<void(bool open)> fn) { onChannel_ = std::move(fn); }
  enum class DataSend { kSent, kFull, kFailed };
  // On the connection's loop: one message on our channel. kFull: the send buffer has no room
  // for it now (nothing was sent); the OnWritable handler runs when it may have.
  DataSend SendData(std::span<const uint8_t> msg);
  void OnWritable(std::function<void()> fn) { onWritable_ = std::move(fn); }

  // Registers with the socket and arms the time limits; handlers must be set before.
  void Start();
  // From the socket's loop: the datagram is handed over to the connection's loop.
  void Deliver(std::vector<uint8_t> d, IcePath from);
  // From the socket's loop: the peer's TCP connection ended; when it carried the session,
  // the session ends.
  void PathClosed(IcePath path);
  // On the connection's loop: the packets of one message, shared with the stream's other
  // players. Each copy gets the track's payload type, SSRC and next sequence number, its
  // timestamp less tsSub, then SRTP. The payload bytes sent, or 0 when nothing can be sent yet.
  size_t SendRtp(int track, const SharedRtp& frame, uint32_t tsSub = 0);
  // Asks the peer for a key frame on the RTP it sends (media SSRC from the offer).
  void SendPli(uint32_t mediaSsrc);
  void SendNack(uint32_t mediaSsrc, std::span<const uint16_t> seqs);
  // A ready RTCP packet (a receiver report), protected and sent.
  void SendRtcpRaw(std::vector<uint8_t> pkt) { sendRtcp(std::move(pkt)); }
  // Any thread; idempotent.
  void Close();

  PcState State() const { return state_; }

 private:
  // A sent packet for NACK: the shared packet and what this connection stamped on it.
  struct SentPacket {
    SharedRtp frame;
    uint16_t index = 0;
    uint16_t seq = 0;
    uint32_t tsSub = 0;
  };
  struct Track {
    bool video = false;
    int pt = 0;
    int clockRate = 0;
    uint32_t ssrc = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
    uint32_t lastRtpTs = 0;
    uint16_t nextSeq = 0;
    Clock::time_point lastSent{};
    std::vector<SentPacket> history;  // ring by sequence number
  };
  // About a second of a 0.6 Mbit/s stream; audio is not repaired.
  static constexpr size_t kVideoHistory = 64;

  void onDatagram(std::vector<uint8_t>& d, const IcePath& from);
  void onStun(std::span<const uint8_t> d, const IcePath& from);
  void onDtls(std::span<const uint8_t> d);
  void onSrtcp(std::span<const uint8_t> d);
  void onSrtp(std::span<const uint8_t> d);
  void sendDatagrams(const Datagrams& out);
  void sendRtcp(std::vector<uint8_t> pkt);
  void retransmit(uint16_t seq);
  // Stamps the track's header fields on a copy of the packet, protects and sends it.
  // Into the loop thread's scratch packet; sent at once unless batch (then the caller sends).
  bool sendStamped(const Track& t, std::span<const uint8_t> pkt, uint16_t seq, uint32_t tsSub, bool batch = false);
  void tick();
  void armTick();
  void setState(PcState s);
  void startSctp();
  void drainSctp();
  void armSctpTimer();
  void closeNow(PcState s);

  std::shared_ptr<Server> server_;
  boost::asio::any_io_executor ex_;
  SdpOffer offer_;
  PcTimeouts timeouts_;
  IceLiteAgent ice_;
  DtlsSession dtls_;
  SrtpSession srtp_;
  boost::asio::steady_timer timer_;
  std::vector<Track> tracks_;
  std::optional<IcePath> selected_;  // the path chosen by the peer's checks
  std::vector<IcePath> bound_;
  Clock::time_point started_{};
  Clock::time_point icePassed_{};
  Clock::time_point lastConsent_{};
  Clock::time_point lastSr_{};
  PcState state_ = PcState::kNew;
  bool started = false;
  std::function<void(PcState)> onState_;
  std::function<void(std::span<const uint8_t>)> onRtp_;
  std::function<void()> onPli_;
  std::function<void()> onTick_;
  std::function<void(bool)> onChannel_;
  std::function<void()> onWritable_;
  std::string dcLabel_;
  uint32_t dcRetransmits_ = 0;
  bool dcWanted_ = false;
  std::shared_ptr<SctpAssociation> sctp_;
  boost::asio::steady_timer sctpTimer_;
  std::vector<uint8_t> scratch_;

  uint32_t rtcpSsrc_ = 0;
};

}  // namespace rtc
