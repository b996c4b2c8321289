// What a stream group needs of the sessions that join it. Protocols whose sessions live in
// other packages and are not wired here directly (RTSP, SRT, WebRTC, HLS) implement these
// small interfaces, so the group does not depend on their packages.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace sdp {
struct LogicContext;
}
namespace rtprtcp {
struct RtpPacket;
}

namespace logic {

// A group's view of its input for the input time-out.
class InSession {
 public:
  virtual ~InSession() = default;
  virtual vornikerrors::Error Dispose() = 0;
  // (read moved, written moved) since the previous call; the first call answers (true, true).
  virtual std::pair<bool, bool> IsAlive() = 0;
  virtual std::string UniqueKey() = 0;
};

// Receivers of what RTP-style inputs deliver; the group fills them.
class IAvPacketObserver {
 public:
  virtual ~IAvPacketObserver() = default;
  virtual void OnAvPacket(const base::AvPacket& pkt) = 0;
};
class IRtspInObserver : public IAvPacketObserver {
 public:
  virtual void OnSdp(const sdp::LogicContext& sdpCtx) = 0;
  virtual void OnRtpPacket(const rtprtcp::RtpPacket& pkt) = 0;
};

// An input session that is also a statistics source.
class IPubSession : public base::ISession, public InSession {
 public:
  using base::ISession::IsAlive;
  using base::ISession::UniqueKey;
  virtual void SetLogAppAndStream(const std::string& app, const std::string& stream) = 0;
};

// RTSP publisher: after SetObserver it hands the ANNOUNCE SDP to the observer from a task of
// its own, then RTP packets and AV packets.
class IRtspPubSession : public IPubSession {
 public:
  virtual void SetObserver(IRtspInObserver* observer) = 0;
};
// SRT and WebRTC publishers deliver AV packets (AAC as ADTS, video as Annex-B).
class ISrtPubSession : public IPubSession {
 public:
  virtual void SetObserver(IAvPacketObserver* observer) = 0;
};
class IRtcPubSession : public IPubSession {
 public:
  virtual void SetObserver(IAvPacketObserver* observer) = 0;
};

// RTSP player: stage 0 waits for the SDP, 1 has it, 2 plays, 3 is paused (gets nothing).
class IRtspSubSession : public base::ISession {
 public:
  std::atomic<int> Stage{0};
  std::atomic<bool> ShouldWaitVideoKeyFrame{true};
  // Back from a pause: skips to the next key frame (the cached GOP is older than the pause).
  std::atomic<bool> ResumeAtKeyFrame{false};
  // Sets stage 1 and answers the waiting DESCRIBE.
  virtual void FeedSdp(const sdp::LogicContext& sdpCtx) = 0;
  // Never blocks: the session queues the packet for its own writer.
  virtual void WriteRtpPacket(const rtprtcp::RtpPacket& pkt) = 0;
  virtual vornikerrors::Error Dispose() = 0;
  virtual void SetLogAppAndStream(const std::string& app, const std::string& stream) = 0;
};

// Players fed with RTMP messages that they convert themselves (SRT and HTTP-TS into their own
// TS remuxer, HTTP-fMP4 into its own fMP4 remuxer, WebRTC into its tracks or data channel).
// The fan-out calls Feed on the input's task, one message at a time; it must not block.
class IMsgSubSession : public base::ISession {
 public:
  bool IsFresh = true;
  bool ShouldWaitVideoKeyFrame = true;
  virtual void Feed(const base::RtmpMsg& msg) = 0;
  // WebRTC data-channel players only: the FLV header with the presence flags.
  virtual void WriteFlvHeader(bool haveAudio, bool haveVideo) {}
  virtual vornikerrors::Error Dispose() = 0;
  virtual void SetLogAppAndStream(const std::string& app, const std::string& stream) = 0;
};
using ISrtSubSession = IMsgSubSession;
using IRtcSubSession = IMsgSubSession;

// One HLS viewer, made by the HLS server; counted by the group, served from the live HLS output.
class IHlsSubSession : public base::ISession {
 public:
  virtual void SetLogAppAndStream(const std::string& app, const std::string& stream) = 0;
  // Bytes written so far and at the previous bitrate computation.
  virtual uint64_t CurrWroteBytes() = 0;
  virtual uint64_t PrevWroteBytes() = 0;
  virtual void SetPrevWroteBytes(uint64_t n) = 0;
  virtual void SetBitrateKbits(int64_t kbits) = 0;
};

}  // namespace logic
