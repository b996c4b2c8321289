// The WebRTC play session (WHEP: media tracks) and what the gateway asks of the stream
// server's manager.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/url_context.h"
#include "vidadedav/pkg/logic/group_sessions.h"
#include "vidadedav/pkg/rtc/packer.h"
#include "vidadedav/pkg/rtc/peer_connection.h"
#include "vidadedav/pkg/rtc/pub_clock.h"
#include "vidadedav/pkg/sdp/logic_context.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtc {

class SubSession;
class PubSession;

class IRtcServerHandlerObserver {
 public:
  virtual ~IRtcServerHandlerObserver() = default;
  virtual std::optional<sdp::LogicContext> GetSdpCtx(const std::string& appName, const std::string& streamName) = 0;
  virtual void OnDelRtcPubSession(const std::shared_ptr<PubSession>& s) = 0;
  virtual void OnDelRtcSubSession(const std::shared_ptr<SubSession>& s) = 0;
  virtual Error OnNewRtcPubSession(const std::shared_ptr<PubSession>& s) = 0;
  virtual Error OnNewRtcSubSession(const std::shared_ptr<SubSession>& s) = 0;
};

// What both session kinds answer alike: address, statistics, logger, the connection.
template <class Iface>
class RtcSessionOf : public Iface {
 public:
  std::string AppName() override { return urlCtx_.PathWithoutLastItem; }
  // The last path item without its ".whep" or ".whip".
  std::string StreamName() override {
    std::string s = urlCtx_.LastItemOfPath;
    if (s.ends_with(".whep") || s.ends_with(".whip")) s.resize(s.size() - 5);
    return s;
  }
  std::string Url() override { return urlCtx_.Url; }
  std::string RawQuery() override { return urlCtx_.RawQuery; }
  std::string UniqueKey() override { return stat_.UniqueKey(); }
  base::StatSession GetStat() override { return stat_.GetStat(); }
  void UpdateStat(uint32_t intervalSec) override { stat_.UpdateStat(intervalSec); }
  std::pair<bool, bool> IsAlive() override { return stat_.IsAlive(); }
  void SetLogAppAndStream(const std::string& app, const std::string& stream) override {
    log_ = log_.WithPrefix(app).WithPrefix(stream);
  }
  vorniklog::Logger& Logger() { return log_; }
  // Runs once the session has ended (before the observer's removal).
  void OnEnd(std::function<void()> fn) { onEnd_ = std::move(fn); }

 protected:
  RtcSessionOf(base::SessionType type, std::string remoteAddr, std::shared_ptr<PeerConnection> pc,
               base::UrlContext urlCtx)
      : pc_(std::move(pc)), urlCtx_(std::move(urlCtx)), stat_(base::NewBasicSessionStat(type, std::move(remoteAddr))) {}
  std::shared_ptr<PeerConnection> pc_;
  base::UrlContext urlCtx_;
  base::BasicSessionStat stat_;
  vorniklog::Logger log_;
  std::atomic<bool> disposed_{false};
  std::once_flag disposeOnce_, endOnce_;
  std::function<void()> onEnd_;
};

class SubSession final : public RtcSessionOf<logic::IRtcSubSession>, public std::enable_shared_from_this<SubSession> {
 public:
  static constexpr int kMaxQueued = 3072;

  SubSession(IRtcServerHandlerObserver* observer, std::string remoteAddr, std::shared_ptr<PeerConnection> pc,
             bool isSafari, bool isDatachannel, base::UrlContext urlCtx);

  // Data-channel players always play from app "live".
  std::string AppName() override { return isDatachannel_ ? "live" : urlCtx_.PathWithoutLastItem; }
  ~SubSession() override;

  void SetSdpCtx(sdp::LogicContext ctx) { sdpCtx_ = std::move(ctx); }
  // Media tracks: adds the tracks the stream's codecs allow; data channel: answers the offer's
  // SCTP section. Empty when nothing can be played.
  std::string GetAnswerSDP();
  // After an empty answer in media-track mode: why no track could be made (the player's
  // fault, told in its answer); empty for other failures.
  const std::string& Refusal() const { return refusal_; }
  // Starts the connection; when it ends the observer's removal runs and the session is disposed.
  void RunLoop();

  void Feed(const base::RtmpMsg& msg) override;
  void WriteFlvHeader(bool haveAudio, bool haveVideo) override;
  Error Dispose() override;

  // FLV tags longer than this go out as several data-channel messages.
  static constexpr size_t kMaxDcMessage = 65535;

 private:
  void send(const base::RtmpMsg& msg);
  void write2DataChannel(const base::RtmpMsg& msg);
  // Data channel, on the connection's loop: bytes go out in order as messages of at most
  // kMaxDcMessage; what the send buffer has no room for waits here until it has.
  void flushKept();
  // Sends what waits until the buffer is full; false on a failed send.
  bool sendKept();
  void ended();
  std::string refusalText() const;

  // A message waits as the group's own (its payload shared); its tag is made when its turn
  // comes. The FLV header waits as bytes.
  struct Kept {
    std::optional<base::RtmpMsg> msg;  // counted in queued_ until it is out
    base::SharedBytes bytes;
    size_t off = 0;
  };
  void keep(Kept k);

  IRtcServerHandlerObserver* observer_;
  bool isSafari_;
  bool isDatachannel_;
  std::optional<sdp::LogicContext> sdpCtx_;
  int videoTrack_ = -1, audioTrack_ = -1;
  std::shared_ptr<SharedPacker> videoPacker_, audioPacker_;
  bool safariTs_ = false;
  std::optional<uint32_t> videoTsBase_;
  std::atomic<int> queued_{0};  // messages fed and not yet out: the limit of a stalled player
  std::deque<Kept> kept_;
  bool flushing_ = false;
  std::atomic<bool> admitted_{false};  // data channel: the observer took the player
  std::string refusal_;
};

// The WebRTC publish session (WHIP): RTP of the publisher's tracks back in order,
// depacketised into access units (Annex-B) and audio frames for the group.
class PubSession final : public RtcSessionOf<logic::IRtcPubSession>, public std::enable_shared_from_this<PubSession> {
 public:
  PubSession(std::string remoteAddr, std::shared_ptr<PeerConnection> pc, base::UrlContext urlCtx);
  ~PubSession() override;

  // Takes H.264 or H.265 video and Opus or G.711 audio; empty when the offer has neither.
  std::string GetAnswerSDP();
  // After an empty answer: why the offer was refused (told to the publisher).
  const std::string& Refusal() const { return refusal_; }
  void RunLoop();
  void SetObserver(logic::IAvPacketObserver* observer) override;
  Error Dispose() override;

 private:
  struct Track;
  void onRtp(std::span<const uint8_t> b);
  void flushAu(Track& t);
  void deliver(Track& t, base::AvPacket pkt, PubClock::Clock::time_point arrived);
  void ended();
  void tick();

  std::unique_ptr<Track> video_, audio_;
  PubClock clock_;
  uint32_t ticks_ = 0;
  std::atomic<logic::IAvPacketObserver*> observer_{nullptr};
  std::string refusal_;
};

std::string HexAddr(const void* p);

}  // namespace rtc
