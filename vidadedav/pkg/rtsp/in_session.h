// The receiving half of an RTSP media session (a publisher's RECORD, a pulled camera's PLAY):
// one unpacker and one receiver-report producer per track, each track bound to a UDP pair or
// to two interleaved channels; RTP packets and the AV packets rebuilt from them go to the
// stream group. Everything runs on the executor given at construction (one event loop), so the
// command session, the UDP read loops and the gap timer never run at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/logic/group_sessions.h"
#include "vidadedav/pkg/rtprtcp/rtcp.h"
#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"
#include "vidadedav/pkg/rtsp/message.h"
#include "vidadedav/pkg/sdp/logic_context.h"
#include "vidadedav/utils/vorniklog/logger.h"
#include "vidadedav/utils/vorniknet/udp.h"

namespace rtsp {

// The owner's writer of interleaved frames (RTCP replies of channel-bound tracks).
using InterleavedWriter = std::function<Error(std::span<const uint8_t> packet, int channel)>;

class BaseInSession : public std::enable_shared_from_this<BaseInSession> {
 public:
  BaseInSession(boost::asio::any_io_executor ex, base::SessionType t, InterleavedWriter writer);
  ~BaseInSession();

  void WithLog(vorniklog::Logger log);
  void InitWithSdp(sdp::LogicContext ctx);
  // Hands the known SDP to the observer from a task of the session's loop.
  void SetObserver(logic::IRtspInObserver* observer);
  // Before any I/O (a pull): the SDP reaches the observer inside InitWithSdp.
  void SetObserverNow(logic::IRtspInObserver* observer) { observer_ = observer; }
  // peer: the RTSP peer's address; datagrams from anywhere else are dropped.
  Error SetupWithConn(const std::string& uri, std::unique_ptr<vorniknet::UdpConnection> rtp,
                      std::unique_ptr<vorniknet::UdpConnection> rtcp, boost::asio::ip::address peer);
  Error SetupWithChannel(const std::string& uri, int rtpChannel, int rtcpChannel);
  void HandleInterleavedPacket(std::span<const uint8_t> packet, int channel);
  void WriteRtpRtcpDummy();

  sdp::LogicContext GetSdp();
  base::StatSession GetStat();
  void UpdateStat(uint32_t intervalSec) { stat_.UpdateStat(intervalSec); }
  std::pair<bool, bool> IsAlive() { return stat_.IsAlive(); }
  std::string UniqueKey() const { return stat_.UniqueKey(); }
  void SetRemoteAddr(std::string a);
  // Once; safe from any thread. The sockets close on the session's loop.
  Error Dispose();

 private:
  struct Track {
    std::unique_ptr<rtprtcp::IRtpUnpacker> unpacker;
    std::optional<rtprtcp::RrProducer> rr;
    std::shared_ptr<vorniknet::UdpConnection> rtpConn, rtcpConn;
    int rtpChannel = -1, rtcpChannel = -1;
    std::atomic<uint32_t> ssrc{0};
    bool gapTimerArmed = false;
  };
  Track* trackOfUri(const std::string& uri);
  void startUdpRead(std::shared_ptr<vorniknet::UdpConnection> c, bool rtcp);
  void handleRtpPacket(std::span<const uint8_t> b);
  void handleRtcpPacket(std::span<const uint8_t> b, bool overUdp);
  void armGapTimer(Track& t);
  void onAvPacket(base::AvPacket pkt);

  boost::asio::any_io_executor ex_;
  InterleavedWriter writer_;
  base::BasicSessionStat stat_;
  std::mutex statMu_;  // the remote address beside the statistics callers
  sdp::LogicContext sdpCtx_;
  std::mutex sdpMu_;
  logic::IRtspInObserver* observer_ = nullptr;  // used on the loop only
  Track audio_, video_;
  boost::asio::ip::address peer_;
  uint32_t ownSsrc_ = 0;  // the sender SSRC of our receiver reports
  std::atomic<bool> disposed_{false};
  vorniklog::Logger log_;
};

}  // namespace rtsp
