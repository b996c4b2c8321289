// The inside of a stream group, shared by the files that implement its parts (group.cc:
// record, tick, disposal, inputs, statistics; group_fanout.cc: fan-out, GOP cache, players;
// group_rtp.cc: AV-packet and RTP inputs, remux sinks).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/failure_log.h"
#include "vidadedav/pkg/base/map.h"
#include "vidadedav/pkg/base/stat_group.h"
#include "vidadedav/pkg/httpfmp4/shared_remux.h"
#include "vidadedav/pkg/httpts/shared_remux.h"
#include "vidadedav/pkg/logic/group_audio_floor.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/group_au_joiner.h"
#include "vidadedav/pkg/logic/group_catchup_forms.h"
#include "vidadedav/pkg/logic/group_record_plan.h"
#include "vidadedav/pkg/logic/group_sub_writer.h"
#include "vidadedav/pkg/remux/gop_cache.h"
#include "vidadedav/pkg/remux/keyframe_snapshot.h"
#include "vidadedav/pkg/remux/rtmp2dash_remuxer.h"
#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"
#include "vidadedav/pkg/remux/rtp_gop_cache.h"
#include "vidadedav/pkg/rtmp/server_session.h"
#include "vidadedav/pkg/sdp/logic_context.h"
#include "vidadedav/utils/concurrent/player_set.h"

namespace hls {
class TsMuxer;
class Fmp4Muxer;
}  // namespace hls
namespace dash {
class Muxer;
}
namespace httpflv {
class FlvFileWriter;
}
namespace mpegts {
class FileWriter;
}
namespace fmp4 {
class FileWriter;
}
namespace relaypush {
class IPushSessionManage;
}

namespace logic::detail {

struct HlsSegmentSink;  // group_outputs.cc

// A player and its queue.
template <class S>
struct Sub {
  std::shared_ptr<S> s;
  std::shared_ptr<SubWriter> w;
  AudioFloor audio{};  // the fan-out's, on the input's task
  bool skip = false;   // the message under way is not for this player
};

using RtmpSub = Sub<rtmp::ServerSession>;
using FlvSub = Sub<httpflv::SubSession>;
using TsSub = Sub<httpts::SubSession>;
using Fmp4Sub = Sub<httpfmp4::SubSession>;

// How each player kind takes a batch from its queue (group_sub_drain.cc).
SubDrainFn RtmpDrain(std::shared_ptr<rtmp::ServerSession> s);
SubDrainFn FlvDrain(std::shared_ptr<httpflv::SubSession> s);
SubDrainFn TsDrain(std::shared_ptr<httpts::SubSession> s);
SubDrainFn Fmp4Drain(std::shared_ptr<httpfmp4::SubSession> s);

// Walked on every message, changed when a player joins or leaves; a player that leaves is let
// go once no walk holds it, and no copy of the set outlives the walks that use it.
template <class T>
using SubSet = concurrent::PlayerSet<const void*, std::shared_ptr<T>>;

// Relay pull and relay push state (group_relay.h).
struct PullProxy;
struct RelayPushState;

struct GroupImpl final : rtmp::IPubSessionObserver,
                         IRtspInObserver,
                         remux::IRtmp2MpegtsRemuxerObserver,
                         remux::IRtmp2Fmp4muxerObserver,
                         remux::IRtmp2DashMuxerObserver {
  explicit GroupImpl(Group* g);
  ~GroupImpl() override;

  Group* g;
  Config& conf;
  vorniklog::Logger& log;
  const std::string& key;

  // The group lock: input references, remuxers, outputs.
  std::mutex mu;
  // Held by the fan-out of one message and by the input-side teardown, so a teardown never
  // runs in the middle of a message (taken after mu, never the other way round).
  std::mutex inMu;
  // Statistics fields that the fan-out sets (the fan-out must not take mu).
  std::mutex statMu;
  base::StatGroup stat;
  std::mutex sdpMu;
  std::optional<sdp::LogicContext> sdpCtx;

  // The exit and tick signals.
  std::mutex exitMu;
  std::condition_variable exitCv;
  bool exited = false;
  std::once_flag disposeOnce;
  std::shared_ptr<conc::Delayed> tickCall;  // the next second's tick, while armed
  mock::Time nextTickAt{};                   // when that tick is due
  bool tickStop = false;
  uint32_t tickCount = 0;

  // Inputs.
  std::shared_ptr<rtmp::ServerSession> rtmpPubSession;
  std::shared_ptr<IRtspPubSession> rtspPubSession;
  std::shared_ptr<CustomizePubSessionContext> customizePubSession;
  std::shared_ptr<ISrtPubSession> srtPubSession;
  std::shared_ptr<IRtcPubSession> rtcPubSession;
  std::shared_ptr<mediaserver::PubSession> psPubSession;
  uint32_t psPubTimeoutSec = 0;
  // Read by the receiver's read hook without the group lock.
  std::atomic<std::shared_ptr<base::DumpFile>> psPubDumpFile;
  // The RTSP relay pull's packet dump, written by its media paths without the group lock.
  std::atomic<std::shared_ptr<base::DumpFile>> rtspPullDumpFile;
  int64_t psPubPrevInactiveCheckTick = -1;
  int64_t rtmpPubPrevInactiveCheckTick = -1;
  int64_t rtspPubPrevInactiveCheckTick = -1;
  int64_t srtPubPrevInactiveCheckTick = -1;
  int64_t rtcPubPrevInactiveCheckTick = -1;
  // Relay pull and relay push (group_relay.h); made by the constructor, never replaced.
  std::shared_ptr<PullProxy> pullProxy;
  std::shared_ptr<RelayPushState> relayPush;

  // Input-side state (made by addIn, dropped by delIn). Shared so that the message in flight
  // keeps what it took.
  std::shared_ptr<ICustomizeHookSessionContext> customizeHookSessionContext;
  std::shared_ptr<remux::AvPacket2RtmpRemuxer> rtsp2RtmpRemuxer;
  std::shared_ptr<remux::Rtmp2RtspRemuxer> rtmp2RtspRemuxer;
  std::shared_ptr<remux::Rtmp2MpegtsRemuxer> rtmp2MpegtsRemuxer;
  std::shared_ptr<remux::Rtmp2Fmp4Remuxer> rtmp2Fmp4Remuxer;
  std::shared_ptr<remux::Rtmp2DashRemuxer> rtmp2DashRemuxer;
  std::shared_ptr<remux::DummyAudioFilter> dummyAudioFilter;
  std::shared_ptr<base::MergeWriter> rtmpMergeWriter;
  std::vector<uint8_t> patpmt;
  // Live HLS, DASH, file recording, plan recording and relay push outputs are later parts;
  // their sinks below have no target yet.

  // Live HLS and DASH muxers and recording files of the current input (group_outputs.cc):
  // set and cleared with mu and inMu both held; the sinks read them under inMu.
  std::shared_ptr<hls::TsMuxer> hlsTsMuxer;
  std::shared_ptr<hls::Fmp4Muxer> hlsFmp4Muxer;
  std::shared_ptr<dash::Muxer> dashMuxer;
  std::shared_ptr<httpflv::FlvFileWriter> recordFlv;
  std::shared_ptr<mpegts::FileWriter> recordMpegts;
  std::shared_ptr<fmp4::FileWriter> recordFmp4;
  // Write failures of the current recording files, logged once per file and state change.
  base::FailureLog recordFlvFail, recordMpegtsFail, recordFmp4Fail;
  std::shared_ptr<HlsSegmentSink> hlsSink;  // made once, outlives every live HLS muxer

  // Record-plan recording: its own lock, switched from the control API's tasks.
  RecordGroup recordGroup{*this};

  // Slices to pictures for AV-packet inputs (input task only).
  AccessUnitJoiner auJoiner;

  // Fan-out state (input task only, under inMu).
  remux::GopCacheMsg gopCache;
  // RTMP players' catch-up chunks, shared by the players that join while they are cached.
  CatchupForms rtmpCatchup;
  // HTTP-FLV and WebSocket-FLV players' catch-up tags, the same way.
  CatchupForms flvCatchup;
  remux::KeyFrameSnapshot keyFrameSnap;  // every input's key frames for the snapshot cache
  uint64_t videoId = 0;
  uint64_t audioId = 0;
  std::optional<base::DtsDecoder> audioDtsDecoder;
  std::optional<base::DtsDecoder> videoDtsDecoder;
  base::PeriodRecord frameRecords{32};

  // Players.
  SubSet<RtmpSub> rtmpSubSessionSet;
  SubSet<FlvSub> httpflvSubSessionSet;
  SubSet<TsSub> httptsSubSessionSet;
  std::unique_ptr<httpts::SharedRemux> sharedTs;  // while HTTP-TS players are there (fan-out only)
  SubSet<Fmp4Sub> httpFmp4SubSessionSet;
  httpfmp4::SharedRemux sharedFmp4;  // the HTTP-fMP4 players' remuxers (fan-out only)
  SubSet<IRtspSubSession> rtspSubSessionSet;
  // RTSP players' start at a key frame (group_rtp.cc): the latest GOP of RTP packets, under
  // its own lock, taken by the RTP fan-out and by a new SDP.
  std::mutex rtspGopMu;
  remux::RtpGopCache rtspGop;
  SubSet<IHlsSubSession> hlsSubSessionSet;
  SubSet<IMsgSubSession> srtSubSessionSet;
  SubSet<IMsgSubSession> rtcSubSessionSet;

  // GB28181 cascade hooks by call id (group_stat.cc); walked by the PS input without mu.
  base::Map<std::string, std::shared_ptr<IRtpRelayConn>> psRelaySession;
  // The hook and receiver-relay entries of the statistics (group_stat.cc).
  void appendRelayStats(base::StatGroup& out, const std::shared_ptr<mediaserver::PubSession>& ps);

  // --- group.cc ---
  bool hasInSession();
  bool isTotalEmpty();
  bool hasSubSession();
  std::string inSessionUniqueKey();
  void addIn();
  void delIn();
  bool pubPrevInactiveCheckTick(InSession* s, int64_t& last, uint32_t tick, uint32_t timeout);
  void disposeInSessions(uint32_t tick);
  void disposeSubSessions();
  void updateAllSessionStat();
  void calcHlsBitrates();
  void makeRtmp2RtspRemuxer();
  void makeAvPacketRemuxer(bool adtsAnnexb);
  vornikerrors::Error refuseDupIn(const std::string& line);

  // --- group_fanout.cc ---
  void OnReadRtmpAvMsg(const base::RtmpMsg& msg) override;
  void onRtmpMsgFromRemux(const base::RtmpMsg& msg);
  void onCustomizeMsg(const CustomizePubSessionContext* ctx, const base::RtmpMsg& msg);
  void broadcastByRtmpMsg(base::RtmpMsg msg);
  uint32_t adjustDts(const base::RtmpMsg& msg);
  void writev2RtmpSubSessions(std::vector<connection::Block> bs);
  void updateCodecStat(const base::RtmpMsg& msg);
  void clearGopAndState();
  void fanOutTs(const base::RtmpMsg& msg);

  // --- group_ps.cc (the program-stream receiver input) ---
  bool psInactive(uint32_t tick);
  void disposePs();
  void fillPsStat(base::StatPub& pub);
  void updatePsStat(mediaserver::PubSession& s, uint32_t span);
  void psDumpHook(std::span<const uint8_t> b);
  void psRelayCopy(std::span<const uint8_t> len, std::span<const uint8_t> pkt);
  boost::asio::any_io_executor PsExecutor();
  static boost::asio::awaitable<void> PsRunLoop(std::shared_ptr<Group> g, std::shared_ptr<mediaserver::PubSession> s);

  // --- group_relay_pull.cc (group lock held unless said otherwise) ---
  mock::Clock& clock();
  IGroupObserver* observer();
  void initRelayPullByConfig();
  bool hasPullSession();
  std::string pullSessionUniqueKey();
  bool hasOutSession();
  void tickPullModule();
  std::pair<std::string, vornikerrors::Error> pullIfNeeded();
  // Takes the group lock: the start a joining player asks for.
  void pullOnSubJoin();
  std::string stopPull();
  bool kickPull(const std::string& sessionId);
  bool isPullModuleAlive();
  void disposeInactivePullSession(uint32_t tick);
  void updatePullSessionStat();
  base::StatPull getStatPull();
  void disposePullSessions();

  // --- group_relay_push.cc (group lock held unless said otherwise) ---
  void initRelayPushByConfig();
  void startPushIfNeeded();
  void stopPushIfNeeded();
  bool hasRelayPushManage();
  bool hasConnectedStaticPush();
  void delRelayPushSessionManage(const std::vector<std::string>* sessionIds);
  std::vector<base::StatPush> getStatPushs();
  // Fan-out steps (input task, without the group lock).
  void feedStaticPushes(const base::RtmpMsg& msg);
  void feedRelayPushManage(const std::shared_ptr<relaypush::IPushSessionManage>& m, const base::RtmpMsg& msg);
  // Without the group lock: closes static pushes that wrote nothing since the previous sweep.
  void sweepStaticPushes();
  void disposeRelayPushes();

  // --- group_rtp.cc ---
  void OnSdp(const sdp::LogicContext& ctx) override;
  void OnRtpPacket(const rtprtcp::RtpPacket& pkt) override;
  void OnAvPacket(const base::AvPacket& pkt) override;
  void onAvPacket(const base::AvPacket& pkt);
  void onSdpFromRemux(sdp::LogicContext ctx);
  void onRtpPacketFromRemux(const rtprtcp::RtpPacket& pkt);
  void feedSdpToWaitingRtspSubs(const sdp::LogicContext& ctx);
  void fanOutRtp(const rtprtcp::RtpPacket& pkt);
  void OnPatPmt(std::vector<uint8_t> b) override;
  void OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) override;
  void OnInitFmp4(std::vector<uint8_t> init) override;
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) override;
  void OnDashVideoInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) override;
  void OnDashAudioInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) override;
  void OnDashSample(const fmp4::PartSample& sample, const base::RtmpMsg& msg) override;

  // --- group_outputs.cc (live HLS, DASH, recording files; the remux sinks above too) ---
  // From addIn with mu held: takes inMu, starts the live muxers, then the three files.
  void startOutputs();
  // Each stop runs with mu and inMu held (delIn, or a start replacing a stale output).
  void startHlsTsIfNeeded();
  void startHlsFmp4IfNeeded();
  void startDashIfNeeded();
  void startRecordFlvIfNeeded(int64_t unixSec);
  void startRecordMpegtsIfNeeded(int64_t unixSec);
  void startRecordFmp4IfNeeded(int64_t unixSec);
  void stopHlsTsIfNeeded();
  void stopHlsFmp4IfNeeded();
  void stopDashIfNeeded();
  void stopRecordFlvIfNeeded();
  void stopRecordMpegtsIfNeeded();
  void stoptRecordFmp4IfNeeded();
  // One FLV tag of the fan-out (under inMu).
  void writeRecordFlv(std::span<const uint8_t> tag);
  bool hlsTsEnabled() const;
  bool hlsFmp4Enabled() const;
  bool dashEnabled() const;
  HlsSegmentSink* hlsSegmentSink();
  bool liveFolderInside(const std::string& root, const std::string& folder, const char* kind);
};

}  // namespace logic::detail
