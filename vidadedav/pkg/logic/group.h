// One stream of the stream server: its single input, its players by protocol, the GOP cache
// for late joiners, the remuxers to the other output forms and the one-second tick.
//
// Threads: media enters on the input's own task and passes the fan-out one message at a time;
// players join and leave from their protocol servers' tasks. The group lock guards the input
// side and is held only for bookkeeping, never while anything is written to a player: each
// player gets shared, immutable bytes through its own bounded queue, drained on its own loop.
//
// This header stays light (no Asio): the manager and the control API include it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/base/stat_group.h"
#include "vidadedav/pkg/logic/customize_pubsession.h"
#include "vidadedav/pkg/logic/group_sessions.h"
#include "vidadedav/utils/mock/clock.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace rtmp {
class ServerSession;
}
namespace httpflv {
class SubSession;
}
namespace httpts {
class SubSession;
}
namespace httpfmp4 {
class SubSession;
}
namespace mediaserver {
class PubSession;
}
namespace remux {
class GopCacheMsg;
class DummyAudioFilter;
class AvPacket2RtmpRemuxer;
class Rtmp2RtspRemuxer;
class Rtmp2MpegtsRemuxer;
class Rtmp2Fmp4Remuxer;
class Rtmp2DashRemuxer;
}  // namespace remux
namespace base {
class MergeWriter;
class DumpFile;
}  // namespace base
namespace sdp {
struct LogicContext;
}

namespace logic {

struct Config;
class Group;
class ISessionLoops;

// Receives every message the group fans out while its input lasts; told OnStop once when the
// input leaves.
class ICustomizeHookSessionContext {
 public:
  virtual ~ICustomizeHookSessionContext() = default;
  virtual void OnMsg(const base::RtmpMsg& msg) = 0;
  virtual void OnStop() = 0;
};

struct GroupOption {
  // Called for each new input with its unique key and the stream name; may answer nothing.
  std::function<std::shared_ptr<ICustomizeHookSessionContext>(const std::string& uniqueKey,
                                                              const std::string& streamName)>
      onHookSession;
  // The time source of the tick and of the idle times; the real clock when unset (tests pass a
  // manual one).
  mock::Clock* Clock = nullptr;
  // The loops a new GB28181 receiver of the group is given one of; the shared pool when unset.
  ISessionLoops* Loops = nullptr;
};

// The only way a group talks to the server manager. AddClearGroup and UpdateStatGroup may wait
// until the manager's loop takes them; they are never called with the group lock held.
class IGroupObserver {
 public:
  virtual ~IGroupObserver() = default;
  virtual void AddClearGroup(std::shared_ptr<Group> group) = 0;
  virtual void CleanupDashIfNeeded(const std::string& appName, const std::string& streamName,
                                   const std::string& outPath) = 0;
  virtual void CleanupHlsFmp4IfNeeded(const std::string& appName, const std::string& streamName,
                                      const std::string& outPath) = 0;
  virtual void CleanupHlsTsIfNeeded(const std::string& appName, const std::string& streamName,
                                    const std::string& outPath) = 0;
  virtual void OnAddPubStartInfo(const base::PubStartInfo& info) = 0;
  virtual void OnAddPubStopInfo(const base::PubStopInfo& info) = 0;
  virtual void OnHlsMakeFmp4(const base::HlsMakeFmp4Info& info) = 0;
  virtual void OnHlsMakeTs(const base::HlsMakeTsInfo& info) = 0;
  virtual void OnRelayPullStart(const base::PullStartInfo& info) = 0;
  virtual void OnRelayPullStop(const base::PullStopInfo& info) = 0;
  virtual bool ReportStatWithFrameRecord() = 0;
  // The report belongs to the observer from then on.
  virtual void UpdateStatGroup(base::StatGroup stat) = 0;
};

namespace detail {
struct GroupImpl;  // the input side, remuxers, sinks and players (group.cc and its parts)
class RecordGroup;  // record-plan recording (group_record_plan.cc)
}

// Where a copy of every RTP packet of the PS input goes (cascade toward a superior platform).
// Writes never block the input; a packet that cannot be written is dropped.
class IRtpRelayConn {
 public:
  virtual ~IRtpRelayConn() = default;
  // "udp" or "tcp"; over TCP each packet goes behind its 2-byte big-endian length.
  virtual std::string Network() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // prefix: the length bytes (empty over UDP), written with the packet as one unit.
  virtual void WritePacket(std::span<const uint8_t> prefix, std::span<const uint8_t> pkt) = 0;
  virtual void Close() = 0;
};

// The dump file of a stream's PS input: "dump_<stream>.rtp" in the dump folder under the
// working folder; refused for a stream name that would leave that folder.
std::expected<std::string, vornikerrors::Error> PsDumpPath(const std::string& streamName);

class Group : public std::enable_shared_from_this<Group> {
 public:
  // Use NewGroup: the group must be owned by a shared pointer before its tick starts.
  Group(std::string appName, std::string streamName, std::shared_ptr<Config> config, GroupOption option,
        IGroupObserver* observer);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Waits until the group has been disposed. The manager starts no task for it: a group costs
  // no thread of its own.
  void RunLoop();
  // One second's housekeeping (input time-outs, player sweep, statistics refresh); the tick
  // task calls it, tests may call it directly.
  void Tick(uint32_t tickCount);
  bool IsInactive();
  void SetIdleStartAt(std::chrono::system_clock::time_point t);
  // Once; safe from any task, any number of times.
  void Dispose();
  // The observer is told nothing more (its owner ends; pull and push tasks may outlive it).
  void DetachObserver();

  // --- inputs: each refuses a second input with ErrDupInStream ---
  vornikerrors::Error AddRtmpPubSession(const std::shared_ptr<rtmp::ServerSession>& session);
  void DelRtmpPubSession(const std::shared_ptr<rtmp::ServerSession>& session);
  vornikerrors::Error AddRtspPubSession(const std::shared_ptr<IRtspPubSession>& session);
  void DelRtspPubSession(const std::shared_ptr<IRtspPubSession>& session);
  vornikerrors::Error AddSrtPubSession(const std::shared_ptr<ISrtPubSession>& session);
  void DelSrtPubSession(const std::shared_ptr<ISrtPubSession>& session);
  vornikerrors::Error AddWebrtcPubSession(const std::shared_ptr<IRtcPubSession>& session);
  // Has no effect: a WebRTC input leaves through its time-out or the group's disposal.
  vornikerrors::Error DelWebrtcPubSession(const std::shared_ptr<IRtcPubSession>& session);
  std::pair<std::shared_ptr<ICustomizePubSessionContext>, vornikerrors::Error> AddCustomizePubSession(
      const std::string& streamName);
  void DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>& ctx);
  // GB28181 program stream over RTP: opens a receiver on the requested (or a pooled) port.
  base::ApiCtrlStartRtpPubResp StartRtpPub(const base::ApiCtrlStartRtpPubReq& req);
  // Always true.
  bool StopRtpPub();
  void DelPsPubSession(const std::shared_ptr<mediaserver::PubSession>& session);

  // --- players ---
  void AddRtmpSubSession(const std::shared_ptr<rtmp::ServerSession>& session);
  void DelRtmpSubSession(const std::shared_ptr<rtmp::ServerSession>& session);
  void AddHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session);
  void DelHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session);
  void AddHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session);
  void DelHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session);
  void AddHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session);
  void DelHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session);
  // (accepted, SDP text; empty while the stream's SDP is not known yet)
  std::pair<bool, std::string> HandleNewRtspSubSessionDescribe(const std::shared_ptr<IRtspSubSession>& session);
  void HandleNewRtspSubSessionPlay(const std::shared_ptr<IRtspSubSession>& session);
  void DelRtspSubSession(const std::shared_ptr<IRtspSubSession>& session);
  void AddHlsSubSession(const std::shared_ptr<IHlsSubSession>& session);
  void DelHlsSubSession(const std::shared_ptr<IHlsSubSession>& session);
  void AddSrtSubSession(const std::shared_ptr<ISrtSubSession>& session);
  void DelSrtSubSession(const std::shared_ptr<ISrtSubSession>& session);
  void AddRtcSubSession(const std::shared_ptr<IRtcSubSession>& session);
  void DelRtcSubSession(const std::shared_ptr<IRtcSubSession>& session);

  // --- relay pull and relay push (group_relay_pull.cc, group_relay_push.cc) ---
  // Switches the requested pull on with the request's settings (kept even when refused) and
  // starts it when allowed: the new pull session's id, or why nothing started.
  std::pair<std::string, vornikerrors::Error> StartPull(const base::ApiCtrlStartRelayPullReq& info);
  // Switches the requested pull off; the id of the stopped pull session, "" when none ran.
  std::string StopPull();
  // Adds the push with this id, or gives it the new address and interval. Always true.
  bool AddRelayPushSessionManage(const std::string& sessionId, const std::string& pushUrl, int reconIntervalMs);
  // Removes the pushes with these ids (unknown ids are skipped); no list removes every push.
  void DelRelayPushSessionManage(std::optional<std::vector<std::string>> sessionIds);

  // --- media entry points (on the input's task) ---
  void OnReadRtmpAvMsg(const base::RtmpMsg& msg);
  void OnSdp(const sdp::LogicContext& sdpCtx);
  // The stream's SDP context for WebRTC players, none before the input's codecs are known.
  std::optional<sdp::LogicContext> GetSdpCtx();
  void OnRtpPacket(const rtprtcp::RtpPacket& pkt);
  void OnAvPacket(const base::AvPacket& pkt);

  // --- queries ---
  // True while the live HLS-TS, HLS-fMP4 or DASH muxer of the current input exists (the
  // manager asks before it removes an output folder). Each takes the group lock.
  bool IsHlsTsMuxerAlive();
  bool IsHlsFmp4MuxerAlive();
  bool IsDashMuxerAlive();
  // Statistics with at most maxsub players listed.
  base::StatGroup GetStat(int maxsub);
  std::string StringifyDebugStats(int maxsub);
  bool HasInSession();
  bool HasOutSession();
  int OutSessionNum();
  // Closes the session with exactly this id; false when none matched.
  bool KickSession(const std::string& sessionId);

  // --- GB28181 cascade hooks and dump of the PS input (group_stat.cc) ---
  // Refuses a call id already present ("callID=%s 已经存在"); the caller closes conn then.
  vornikerrors::Error AddRTPHook(const std::string& callId, std::shared_ptr<IRtpRelayConn> conn);
  // Removes and closes the hook; an unknown id does nothing.
  void DelRTPHook(const std::string& callId);
  // Starts (a new file) or stops dumping the PS input's packets to PsDumpPath.
  vornikerrors::Error SetPSDump(bool on);
  // The PS-over-RTP input, if any.
  std::shared_ptr<mediaserver::PubSession> PsPubSession();

  // --- record-plan recording into the storage layout (group_record_plan.cc) ---
  // Switches this stream's recording on or off; takes no group lock, never fails. Off again
  // when the input leaves.
  void SetRecordPlanEnabled(bool enable);
  bool RecordPlanEnabled() const;

  const std::string& UniqueKey() const { return uniqueKey_; }
  const std::string& AppName() const { return appName_; }
  const std::string& StreamName() const { return streamName_; }
  const std::shared_ptr<Config>& GetConfig() const { return config_; }

 private:
  friend std::shared_ptr<Group> NewGroup(std::string, std::string, std::shared_ptr<Config>, GroupOption,
                                         IGroupObserver*);
  friend struct detail::GroupImpl;
  friend class detail::RecordGroup;
  void startTick();
  void armTick();
  void tickGroup();
  // False when the group found itself inactive (no further tick).
  bool onTickEvent();
  uint32_t hlsCalcInterval() const;
  template <class S, class Setup>
  vornikerrors::Error addPubSession(const std::shared_ptr<S>& session, std::shared_ptr<S> detail::GroupImpl::*slot,
                                    const char* addLine, Setup&& setup);
  template <class S>
  void delPubSession(const std::shared_ptr<S>& session, std::shared_ptr<S> detail::GroupImpl::*slot,
                     const char* delLine);

  const std::string uniqueKey_;
  const std::string appName_;
  const std::string streamName_;
  std::shared_ptr<Config> config_;
  GroupOption option_;
  // Cleared by DetachObserver when the manager behind it ends (tasks may outlive it).
  std::atomic<IGroupObserver*> observer_;
  mock::Clock* clock_;
  vorniklog::Logger log_;
  std::unique_ptr<detail::GroupImpl> impl_;
};

// Builds the group and starts its tick task.
std::shared_ptr<Group> NewGroup(std::string appName, std::string streamName, std::shared_ptr<Config> config,
                                GroupOption option, IGroupObserver* observer);

}  // namespace logic
