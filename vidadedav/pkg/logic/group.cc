/*
 * Runs one stream: it accepts a single input, builds the remuxers that the settings ask for, and
 * looks after the player sets. An Add method refuses a second input, stores the session, calls
 * addIn and then hooks up the callbacks; delIn takes all of this down again. A one-second timer
 * drives time-outs, statistics and observer reports, and disposes the group once it has no input,
 * no output and no live pull module. Group is the public side and GroupImpl holds the state. The
 * lock mu covers the input slots, statMu the kept statistics and exitMu the timer and exit flags;
 * mu is taken before statMu.
 */
#include "vidadedav/pkg/logic/group.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

#include "lib/pkg/conc/executor.h"
#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/base/httpsub/merge_writer.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/httpfmp4/sub_session.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/logic/group_relay.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"
#include "vidadedav/pkg/remux/dummy_audio_filter.h"
#include "vidadedav/pkg/remux/rtmp2rtsp_remuxer.h"

namespace logic {

using vornikerrors::Error;

// Players that join (HTTP-fMP4) get the remuxer's own bound, the same by default.
static_assert(kDefaultSingleGopMaxBytes == fmp4::kDefaultMaxPartBytes);

namespace detail {

// Reads config_, log_ and uniqueKey_ of the group, so Group creates it in its constructor body,
// after those members are set.
GroupImpl::GroupImpl(Group* grp)
    : g(grp),
      conf(*grp->config_),
      log(grp->log_),
      key(grp->uniqueKey_),
      gopCache("gop", grp->uniqueKey_, static_cast<int>(grp->config_->GopCacheConfig.GopNum),
               static_cast<int>(grp->config_->GopCacheConfig.SingleGopMaxFrameNum),
               grp->config_->GopCacheConfig.SingleGopMaxBytes) {}

GroupImpl::~GroupImpl() = default;

// A relay pull counts as an input like any publisher, so the two exclude each other: the Add
// methods refuse a publisher while a pull session exists. Callers hold mu.
bool GroupImpl::hasInSession() {
  return rtmpPubSession || rtspPubSession || customizePubSession || srtPubSession || rtcPubSession || psPubSession ||
         hasPullSession();
}

// Wider than OutSessionNum: HLS players, the hook context and relay pushes count as well. A group
// whose players have all left therefore stays non-empty while one of these remains.
bool GroupImpl::hasSubSession() {
  return rtmpSubSessionSet.Len() > 0 || httpflvSubSessionSet.Len() > 0 || httptsSubSessionSet.Len() > 0 ||
         rtspSubSessionSet.Len() > 0 || hlsSubSessionSet.Len() > 0 || srtSubSessionSet.Len() > 0 ||
         rtcSubSessionSet.Len() > 0 || httpFmp4SubSessionSet.Len() > 0 || customizeHookSessionContext != nullptr ||
         hasRelayPushManage();
}

bool GroupImpl::isTotalEmpty() { return !hasInSession() && !hasSubSession(); }

std::string GroupImpl::inSessionUniqueKey() {
  if (rtmpPubSession) return rtmpPubSession->UniqueKey();
  if (rtspPubSession) return rtspPubSession->UniqueKey();
  if (psPubSession) return psPubSession->UniqueKey();
  if (srtPubSession) return srtPubSession->UniqueKey();
  if (rtcPubSession) return rtcPubSession->UniqueKey();
  return pullSessionUniqueKey();
}

Error GroupImpl::refuseDupIn(const std::string& line) {
  log.Error(line);
  return ErrDupInStream;
}

// Leaves rtmp2RtspRemuxer null when neither RTSP nor WebRTC serving is switched on, so code that
// uses the pointer must test it first.
void GroupImpl::makeRtmp2RtspRemuxer() {
  // WebRTC players read the stream's SDP context that this remuxer makes.
  if (!conf.RtspConfig.Enable && !conf.RtspConfig.RtspsEnable && !conf.RtcConfig.CommonHttpServerConfig.Enable &&
      !conf.RtcConfig.CommonHttpServerConfig.EnableHttps)
    return;
  auto r = std::make_shared<remux::Rtmp2RtspRemuxer>([this](sdp::LogicContext ctx) { onSdpFromRemux(std::move(ctx)); },
                                                     [this](rtprtcp::RtpPacket pkt) { onRtpPacketFromRemux(pkt); });
  r->WithLog(log);
  rtmp2RtspRemuxer = std::move(r);
}

// With adtsAnnexb set, as for SRT and WebRTC inputs, the remuxer is told to expect ADTS audio and
// Annex B video; RTSP input passes false and keeps the remuxer's default formats.
void GroupImpl::makeAvPacketRemuxer(bool adtsAnnexb) {
  auto r = std::make_shared<remux::AvPacket2RtmpRemuxer>();
  if (adtsAnnexb) {
    r->WithOption([](base::AvPacketStreamOption* o) {
      o->AudioFormat = base::kAvPacketFormatAdts;
      o->VideoFormat = base::kAvPacketFormatAnnexb;
    });
  }
  r->WithOnRtmpMsg([this](base::RtmpMsg m) { onRtmpMsgFromRemux(m); }).WithLog(log);
  rtsp2RtmpRemuxer = std::move(r);
}

// Builds the output side for a new input. Callers hold mu and have already filled the session
// slot. Each remuxer exists only if some enabled output needs it, so any of these pointers may
// stay null for the whole life of the input.
void GroupImpl::addIn() {
  if (conf.HlsConfig.CommonHttpServerConfig.Enable || conf.HlsConfig.CommonHttpServerConfig.EnableHttps ||
      conf.HttptsConfig.CommonHttpServerConfig.Enable || conf.HttptsConfig.CommonHttpServerConfig.EnableHttps ||
      conf.RecordConfig.EnableMpegts) {
    std::shared_ptr<remux::Rtmp2MpegtsRemuxer> r(remux::NewRtmp2MpegtsRemuxer(this).release());
    r->WithLog(log);
    log.Debugf("[{}] [{}] NewRtmp2MpegtsRemuxer in group.", key, r->UniqueKey());
    rtmp2MpegtsRemuxer = std::move(r);
  }
  if (conf.HttpFmp4Config.CommonHttpServerConfig.Enable || conf.HlsConfig.Fmp4.Enable ||
      conf.RecordConfig.EnableFmp4) {
    auto r = std::make_shared<remux::Rtmp2Fmp4Remuxer>(this);
    // The part limit follows the configured byte limit of a single GOP, so changing that setting
    // moves both bounds together.
    r->WithLog(log).WithMaxPartBytes(conf.GopCacheConfig.SingleGopMaxBytes);
    log.Debugf("[{}] NewRtmp2Fmp4Remuxer in group.", key);
    rtmp2Fmp4Remuxer = std::move(r);
  }
  if (conf.DashConfig.CommonHttpServerConfig.Enable) {
    auto r = std::make_shared<remux::Rtmp2DashRemuxer>(this);
    r->WithLog(log);
    log.Debugf("[{}] NewRtmp2DashRemuxer in group.", key);
    rtmp2DashRemuxer = std::move(r);
  }
  if (conf.InSessionConfig.AddDummyAudioEnable) {
    auto f = std::make_shared<remux::DummyAudioFilter>(
        key, static_cast<int>(conf.InSessionConfig.AddDummyAudioWaitAudioMs),
        [this](base::RtmpMsg m) { broadcastByRtmpMsg(std::move(m)); });
    f->WithLog(log);
    dummyAudioFilter = std::move(f);
  }
  // Needs the session slot filled beforehand, because the key given to the hook is looked up from
  // the current input. The hook may return null, in which case the group simply has no hook
  // context.
  if (g->option_.onHookSession) {
    customizeHookSessionContext = g->option_.onHookSession(inSessionUniqueKey(), g->streamName_);
  }
  // Relay push, live HLS and DASH and file recordings start here once those parts exist.
  startPushIfNeeded();
  startOutputs();
}

// Takes down everything that belongs to the current input. Callers hold mu, and inMu is taken
// inside it, so code holding inMu must not wait for mu. It also runs from Dispose when there is no
// input, which works because resetting an empty pointer does nothing.
void GroupImpl::delIn() {
  std::lock_guard in(inMu);
  if (rtmp2Fmp4Remuxer) {
    // Flushing has to come before the reset, and both before the stop calls below, so that the
    // last segment is pushed out while the outputs have not yet been stopped.
    rtmp2Fmp4Remuxer->FlushLastSegment();
    rtmp2Fmp4Remuxer.reset();
  }
  rtmp2DashRemuxer.reset();
  if (rtmp2MpegtsRemuxer) {
    rtmp2MpegtsRemuxer->FlushAudio();
    rtmp2MpegtsRemuxer.reset();
  }
  if (customizeHookSessionContext) {
    customizeHookSessionContext->OnStop();
    customizeHookSessionContext.reset();
  }
  // Plan-recording muxers, relay pushes, live HLS/DASH and file recordings stop here once
  // those parts exist.
  stopPushIfNeeded();
  stopHlsTsIfNeeded();
  recordGroup.OnInputLeft();
  stopHlsFmp4IfNeeded();
  stopDashIfNeeded();
  stopRecordFlvIfNeeded();
  stopRecordMpegtsIfNeeded();
  stoptRecordFmp4IfNeeded();
  rtmpPubSession.reset();
  rtspPubSession.reset();
  customizePubSession.reset();
  srtPubSession.reset();
  rtcPubSession.reset();
  psPubSession.reset();
  rtsp2RtmpRemuxer.reset();
  rtmp2RtspRemuxer.reset();
  dummyAudioFilter.reset();
  delRelayPushSessionManage(nullptr);
  // Empties the joiner and the GOP cache, so that the next publisher's stream does not start with
  // leftovers of this one.
  auJoiner.Reset();
  clearGopAndState();
}

// Tells whether an input has been silent for too long; a timeout of 0 switches the check off. The
// caller keeps last between calls, where -1 means not checked yet and makes the current tick the
// starting point. With a timeout of 10 and the last sign of life at tick 5, tick 15 still passes
// (15 - 5 is not above 10) and tick 16 returns true.
bool GroupImpl::pubPrevInactiveCheckTick(InSession* s, int64_t& last, uint32_t tick, uint32_t timeout) {
  if (timeout == 0) return false;
  if (last == -1) last = tick;
  if (s->IsAlive().first) last = tick;
  // The subtraction is done in 32 bits so that it survives the tick counter wrapping: with last at
  // 4294967295 and tick at 4 the difference is 5. Being 64 bits wide, last can hold that largest
  // tick without it looking like the -1 mark.
  if (static_cast<uint32_t>(tick - static_cast<uint32_t>(last)) > timeout) {
    log.Warnf("[{}] session timeout. session={}", key, s->UniqueKey());
    return true;
  }
  return false;
}

namespace {
// The RTMP server session answers the time-out questions without being an InSession.
class RtmpInSession final : public InSession {
 public:
  // Keeps a plain reference, so the adapter may be used only while someone else holds the session.
  // In disposeInSessions it lives on the stack for one check and is not touched after the slot is
  // reset.
  explicit RtmpInSession(rtmp::ServerSession& s) : s_(s) {}
  Error Dispose() override { return s_.Dispose(); }
  std::pair<bool, bool> IsAlive() override { return s_.IsAlive(); }
  std::string UniqueKey() override { return s_.UniqueKey(); }

 private:
  rtmp::ServerSession& s_;
};
}  // namespace

// Called from Tick with mu held, so the slots cannot change between the test and the reset.
void GroupImpl::disposeInSessions(uint32_t tick) {
  // A timed-out input is closed and forgotten at once; its input-side state stays until the
  // group is disposed or another input replaces it.
  if (psPubSession && psInactive(tick)) {
    disposePs();
    psPubSession.reset();
  }
  if (rtmpPubSession) {
    RtmpInSession in(*rtmpPubSession);
    if (pubPrevInactiveCheckTick(&in, rtmpPubPrevInactiveCheckTick, tick, conf.RtmpConfig.PubTimeoutSec)) {
      rtmpPubSession->Dispose();
      rtmpPubSession.reset();
    }
  }
  if (rtspPubSession &&
      pubPrevInactiveCheckTick(rtspPubSession.get(), rtspPubPrevInactiveCheckTick, tick, conf.RtspConfig.PubTimeoutSec)) {
    rtspPubSession->Dispose();
    rtspPubSession.reset();
  }
  if (srtPubSession &&
      pubPrevInactiveCheckTick(srtPubSession.get(), srtPubPrevInactiveCheckTick, tick, conf.SrtConfig.PubTimeoutSec)) {
    srtPubSession->Dispose();
    srtPubSession.reset();
  }
  if (rtcPubSession &&
      pubPrevInactiveCheckTick(rtcPubSession.get(), rtcPubPrevInactiveCheckTick, tick, conf.RtcConfig.PubTimeoutSec)) {
    rtcPubSession->Dispose();
    rtcPubSession.reset();
  }
  disposeInactivePullSession(tick);
}

// Players are judged by the second flag of IsAlive, while inputs are judged by the first. A dead
// session is disposed but not taken out of the set here, so it may be met again by a later sweep.
// Returning true keeps Range going to the next entry.
template <class Set, class F>
void SweepSet(GroupImpl& im, Set& set, F&& sessionOf) {
  set.Range([&](const void*, const auto& v) {
    auto* s = sessionOf(v);
    if (!s->IsAlive().second) {
      im.log.Warnf("[{}] session timeout. session={}", im.key, s->UniqueKey());
      s->Dispose();
    }
    return true;
  });
}

void GroupImpl::disposeSubSessions() {
  // Some sets store a wrapper whose s member is the session, others store the session pointer
  // itself. The two accessors let one template serve both kinds.
  auto inner = [](const auto& sub) { return sub->s.get(); };
  auto self = [](const auto& sp) { return sp.get(); };
  SweepSet(*this, rtmpSubSessionSet, inner);
  SweepSet(*this, httpflvSubSessionSet, inner);
  SweepSet(*this, httptsSubSessionSet, inner);
  SweepSet(*this, rtspSubSessionSet, self);
  SweepSet(*this, srtSubSessionSet, self);
  SweepSet(*this, rtcSubSessionSet, self);
  SweepSet(*this, httpFmp4SubSessionSet, inner);
  sweepStaticPushes();
}

void GroupImpl::updateAllSessionStat() {
  // The span is always the default interval, whatever the setting says.
  constexpr uint32_t kSpan = 5;
  std::shared_ptr<rtmp::ServerSession> rtmpPub;
  std::shared_ptr<IRtspPubSession> rtspPub;
  std::shared_ptr<mediaserver::PubSession> psPub;
  {
    // Only the pointers are copied under mu. The copies keep the sessions alive if delIn resets
    // the slots meanwhile, and the UpdateStat calls below do not hold up the group.
    std::lock_guard lk(mu);
    rtmpPub = rtmpPubSession;
    updatePullSessionStat();
    rtspPub = rtspPubSession;
    psPub = psPubSession;
  }
  if (rtmpPub) rtmpPub->UpdateStat(kSpan);
  if (rtspPub) rtspPub->UpdateStat(kSpan);
  if (psPub) updatePsStat(*psPub, kSpan);
  auto upd = [](auto& set, auto&& sessionOf) {
    set.Range([&](const void*, const auto& v) {
      sessionOf(v)->UpdateStat(kSpan);
      return true;
    });
  };
  auto inner = [](const auto& sub) { return sub->s.get(); };
  auto self = [](const auto& sp) { return sp.get(); };
  upd(rtmpSubSessionSet, inner);
  upd(httpflvSubSessionSet, inner);
  upd(httptsSubSessionSet, inner);
  upd(rtspSubSessionSet, self);
  upd(srtSubSessionSet, self);
  upd(rtcSubSessionSet, self);
  upd(httpFmp4SubSessionSet, inner);
}

void GroupImpl::calcHlsBitrates() {
  // Must give the same number as Group::hlsCalcInterval: Tick runs this method once per that many
  // ticks, and the value is the divisor that turns the byte difference into a rate.
  uint32_t interval = conf.HlsConfig.MuxerConfig.FragmentDurationMs / 100 > 0
                          ? static_cast<uint32_t>(conf.HlsConfig.MuxerConfig.FragmentDurationMs / 100)
                          : 10;
  hlsSubSessionSet.Range([&](const void*, const std::shared_ptr<IHlsSubSession>& s) {
    uint64_t now = s->CurrWroteBytes();
    // Bytes become bits, then units of 1024 bits, then a rate per second. For a fragment duration
    // of 3000 ms the interval is 30; 3000000 new bytes give 24000000 bits, 23437 after the shift,
    // and a result of 781. Both integer steps round down.
    uint64_t kbits = ((now - s->PrevWroteBytes()) * 8 >> 10) / interval;
    s->SetBitrateKbits(static_cast<int64_t>(kbits));
    s->SetPrevWroteBytes(now);
    return true;
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Group::Group(std::string appName, std::string streamName, std::shared_ptr<Config> config, GroupOption option,
             IGroupObserver* observer)
    : uniqueKey_(base::GenUkGroup()),
      appName_(std::move(appName)),
      streamName_(std::move(streamName)),
      config_(std::move(config)),
      option_(std::move(option)),
      observer_(observer),
      clock_(option_.Clock ? option_.Clock : &mock::StdClock()),
      log_(vorniklog::DefaultLogger().WithPrefix(appName_).WithPrefix(streamName_)) {
  // Created in the body and not in the initializer list, because GroupImpl reads the members that
  // are initialized above.
  impl_ = std::make_unique<detail::GroupImpl>(this);
  auto& im = *impl_;
  im.stat.StreamName = streamName_;
  im.stat.AppName = appName_;
  im.gopCache.WithLog(log_);
  im.initRelayPushByConfig();
  im.initRelayPullByConfig();
  // With a size of 0 the writer stays null. The callback holds a bare GroupImpl pointer, so the
  // writer must not be flushed after the group is gone.
  if (config_->RtmpConfig.MergeWriteSize > 0) {
    im.rtmpMergeWriter = std::make_shared<base::MergeWriter>(
        [p = impl_.get()](std::vector<connection::Block> bs) { p->writev2RtmpSubSessions(std::move(bs)); },
        config_->RtmpConfig.MergeWriteSize);
  }
}

Group::~Group() = default;

// Length in ticks between two HLS bitrate runs, for example 30 for a fragment duration of 3000 ms.
// Durations below 100 ms divide down to 0 and fall back to 10, so the result can be used as a
// modulus in Tick.
uint32_t Group::hlsCalcInterval() const {
  int64_t v = config_->HlsConfig.MuxerConfig.FragmentDurationMs / 100;
  return v > 0 ? static_cast<uint32_t>(v) : 10;
}

void Group::startTick() {
  armTick();
  log_.Infof("[{}] lifecycle new group. group={}, appName={}, streamName={}", uniqueKey_, static_cast<const void*>(this),
             appName_, streamName_);
}

namespace {

// Ticks that came due, run together by one blocking-pool task: a pool thread wakes once for
// all the groups whose second ended at the same moment instead of once for each. A tick that
// comes while a batch runs starts the next batch on another pool thread.
class TickBatch {
 public:
  void Add(std::function<void()> tick) {
    bool first;
    {
      std::lock_guard lk(mu_);
      first = due_.empty();
      due_.push_back(std::move(tick));
    }
    // Only the tick that finds the queue empty posts a task; others that arrive before the drain
    // ride along with it. Three ticks added in a row before Drain runs cost one task. Posting
    // happens after the lock is released, so Drain does not have to wait for it.
    if (first) conc::PostBlocking([this] { Drain(); });
  }

 private:
  void Drain() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      // The swap leaves the queue empty under the lock, which makes the next Add post a fresh
      // task. The batch itself then runs without the lock, so a long tick does not block timers
      // that want to add theirs.
      batch.swap(due_);
    }
    for (auto& t : batch) base::RunSafe(t);
  }
  std::mutex mu_;
  std::vector<std::function<void()>> due_;
};

TickBatch& Ticks() {
  static TickBatch* b = new TickBatch();  // for the process: timers may fire during teardown
  return *b;
}

// Tick deadlines sit on this grid, so the seconds of many groups end together.
constexpr auto kTickGrid = std::chrono::milliseconds(50);

}  // namespace

// The tick is a timer, not a thread: each firing queues the tick on the blocking pool (the
// tick may wait on the manager's channels), which arms the next second when it is done. The
// deadlines keep a one-second step from the first, which lies on the grid.
void Group::armTick() {
  auto& im = *impl_;
  std::lock_guard lk(im.exitMu);
  // Dispose sets this flag under the same lock. Either the flag is seen here and no timer is made,
  // or Dispose finds the new call in tickCall and stops it.
  if (im.tickStop) return;
  auto now = clock_->Now();
  if (im.nextTickAt == mock::Time{} || im.nextTickAt + std::chrono::seconds(1) <= now) {
    auto t = now + std::chrono::seconds(1);  // the first tick, or one that ran a second late
    // Rounds down to the grid: at 10.237 s the target 11.237 s becomes 11.200 s, so this wait can
    // be up to 50 ms short of a second. Later ticks follow at 12.200 s and 13.200 s. If arming
    // happens only at 12.200 s or later while the last deadline was 11.200 s, the schedule starts
    // anew from the present, and missed ticks are skipped instead of fired in a burst.
    im.nextTickAt = t - t.time_since_epoch() % kTickGrid;
  } else {
    im.nextTickAt += std::chrono::seconds(1);
  }
  auto wait = std::max<mock::Duration>(mock::Duration::zero(), im.nextTickAt - now);
  // The captured pointer keeps the group alive while a call is pending, so letting go of all other
  // references does not end a ticking group; Dispose does.
  im.tickCall = clock_->AfterFunc(wait, [self = shared_from_this()] {
    Ticks().Add([self] { self->tickGroup(); });
  });
}

void Group::tickGroup() {
  auto& im = *impl_;
  {
    std::lock_guard lk(im.exitMu);
    im.tickCall.reset();
    // A tick that was already waiting in a batch when the group was disposed stops here.
    if (im.tickStop) return;
  }
  // The next timer is set only after the work is done, so two ticks of one group do not overlap
  // however long one takes. A false result means the group is being disposed and needs no further
  // timer.
  if (onTickEvent()) armTick();
}

void Group::DetachObserver() {
  std::lock_guard lk(impl_->mu);
  observer_.store(nullptr);
}

// One second of work for the group; returns false when the group was found inactive and its
// disposal has been started. The counter is raised before use, so the first tick is number 1 and
// triggers a report at once.
bool Group::onTickEvent() {
  auto& im = *impl_;
  uint32_t tick = ++im.tickCount;
  if (IsInactive()) {
    if (auto* o = observer_.load()) o->AddClearGroup(shared_from_this());
    auto self = shared_from_this();
    base::GoSafe([self] { self->Dispose(); });
    return false;
  }
  Tick(tick);
  // Idle: no player that the statistics list, and no RTP relay to a superior platform (it
  // watches too; the device stream must not be stopped under it). The record itself is made
  // only for a report.
  bool players;
  {
    std::lock_guard lk(im.mu);
    players = im.rtmpSubSessionSet.Len() > 0 || im.rtspSubSessionSet.Len() > 0 || im.httpflvSubSessionSet.Len() > 0 ||
              im.httptsSubSessionSet.Len() > 0 || im.srtSubSessionSet.Len() > 0 || im.rtcSubSessionSet.Len() > 0 ||
              im.httpFmp4SubSessionSet.Len() > 0 || im.hlsSubSessionSet.Len() > 0;
  }
  players = players || im.psRelaySession.Len() > 0;
  bool idleChanged = false;
  {
    std::lock_guard lk(im.statMu);
    // IdleStartAt is 0 or less while the group has players. It is written only when the state
    // flips, so it keeps the second in which idling was first noticed and is not pushed forward by
    // later idle ticks.
    if (!players && im.stat.IdleStartAt <= 0) {
      im.stat.IdleStartAt = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
      idleChanged = true;
    } else if (players && im.stat.IdleStartAt > 0) {
      im.stat.IdleStartAt = 0;
      idleChanged = true;
    }
  }
  auto* o = observer_.load();
  // Reports go out on the first tick, on every tenth and whenever the idle state flips. A group
  // that turns idle at tick 23 is reported then and again at tick 30.
  if (!o || !(tick == 1 || tick % 10 == 0 || idleChanged)) return true;
  base::StatGroup report = GetStat(INT_MAX);
  // A recording stream is never reported idle; its own idle start stays.
  if (im.recordGroup.Enabled()) report.IdleStartAt = 0;
  o->UpdateStatGroup(std::move(report));
  return true;
}

// Blocks the caller until Dispose is called and does no work itself. Because the wait tests
// exited, it returns at once for a group that was disposed earlier.
void Group::RunLoop() {
  auto& im = *impl_;
  std::unique_lock lk(im.exitMu);
  im.exitCv.wait(lk, [&] { return im.exited; });
}

void Group::Tick(uint32_t tick) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  im.tickPullModule();
  im.startPushIfNeeded();
  im.disposeInSessions(tick);
  // An interval of 0 turns the sweep off; testing it first also keeps the modulus from dividing by
  // zero. The same holds for the statistics interval below.
  if (config_->CheckSessionDisposeInterval > 0 && tick % config_->CheckSessionDisposeInterval == 0) {
    auto self = shared_from_this();
    base::GoSafe([self] { self->impl_->disposeSubSessions(); });
  }
  if (config_->UpdateSessionStateInterval > 0 && tick % config_->UpdateSessionStateInterval == 0) {
    auto self = shared_from_this();
    // Handed to GoSafe instead of being called directly, because this method holds mu and
    // updateAllSessionStat locks it too.
    base::GoSafe([self] { self->impl_->updateAllSessionStat(); });
  }
  if (tick % hlsCalcInterval() == 0 && im.hlsSubSessionSet.Len() > 0) {
    auto self = shared_from_this();
    base::GoSafe([self] { self->impl_->calcHlsBitrates(); });
  }
}

// A live pull module keeps the group going even at moments when no session exists.
bool Group::IsInactive() {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  return im.isTotalEmpty() && !im.isPullModuleAlive();
}

// A default time point clears the idle mark, since the stored value 0 is what onTickEvent reads as
// not idle.
void Group::SetIdleStartAt(std::chrono::system_clock::time_point t) {
  auto& im = *impl_;
  std::lock_guard lk(im.statMu);
  im.stat.IdleStartAt =
      t == std::chrono::system_clock::time_point{}
          ? 0
          : std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// May be called repeatedly and from several threads: the body runs once, and a caller that arrives
// during it waits until it has finished. The timer is stopped first, so no new tick is armed while
// the sessions close. Waiters in RunLoop are woken before the sessions are closed, so the return
// of RunLoop does not mean that the teardown is complete.
void Group::Dispose() {
  log_.Infof("[{}] lifecycle dispose group.", uniqueKey_);
  auto& im = *impl_;
  std::call_once(im.disposeOnce, [&] {
    {
      std::lock_guard lk(im.exitMu);
      im.exited = true;
      im.tickStop = true;
      // Drops the pending call and with it the call's hold on the group.
      if (im.tickCall) im.tickCall->Stop();
      im.tickCall.reset();
    }
    im.exitCv.notify_all();
    std::lock_guard lk(im.mu);
    if (im.rtmpPubSession) im.rtmpPubSession->Dispose();
    if (im.rtspPubSession) im.rtspPubSession->Dispose();
    if (im.srtPubSession) im.srtPubSession->Dispose();
    if (im.psPubSession) im.disposePs();
    if (im.rtcPubSession) im.rtcPubSession->Dispose();
    auto closeSub = [](auto& set) {
      set.Range([](const void*, const auto& v) {
        v->s->Dispose();
        return true;
      });
    };
    auto closeSelf = [](auto& set) {
      set.Range([](const void*, const auto& v) {
        v->Dispose();
        return true;
      });
    };
    closeSub(im.rtmpSubSessionSet);
    closeSelf(im.rtspSubSessionSet);
    closeSub(im.httpflvSubSessionSet);
    closeSub(im.httptsSubSessionSet);
    closeSelf(im.srtSubSessionSet);
    closeSelf(im.rtcSubSessionSet);
    closeSub(im.httpFmp4SubSessionSet);
    // Relay pulls and pushes end with the group (those still connecting too).
    im.disposePullSessions();
    im.disposeRelayPushes();
    // Runs with mu still held, as delIn expects, and drops the input slots only after their
    // sessions were disposed above.
    im.delIn();
  });
}

// --- inputs ---

Error Group::AddRtmpPubSession(const std::shared_ptr<rtmp::ServerSession>& session) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.hasInSession()) {
    return im.refuseDupIn(fmt::format("[{}] in stream already exist at group. add={}, exist={}", uniqueKey_,
                                      session->UniqueKey(), im.inSessionUniqueKey()));
  }
  log_.Debugf("[{}] [{}] add rtmp pub session into group.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  im.rtmpPubSession = session;
  im.addIn();
  im.makeRtmp2RtspRemuxer();
  // Hooked up last, so that the first message from the session finds the remuxers and the filter
  // already built.
  session->SetPubSessionObserver(&im);
  return {};
}

void Group::DelRtmpPubSession(const std::shared_ptr<rtmp::ServerSession>& session) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  log_.Debugf("[{}] [{}] del rtmp PubSession from group.", uniqueKey_, session->UniqueKey());
  // A session that was refused by the Add method, or whose slot was already emptied by a time-out,
  // ends up here. Without the comparison its late removal would tear down whichever input is
  // current.
  if (session != im.rtmpPubSession) {
    log_.Warnf("[{}] del rtmp pub session but not match. del={}, exist={}", uniqueKey_, session->UniqueKey(),
               im.rtmpPubSession ? im.rtmpPubSession->UniqueKey() : std::string());
    return;
  }
  im.delIn();
}

// Shared path for RTSP, SRT and WebRTC publishers. The slot argument is a pointer to the GroupImpl
// member that receives the session, and setup runs under mu after addIn, so it can rely on the
// outputs being in place. The addLine text is a format string that must take two values: the group
// key and the session key.
template <class S, class Setup>
Error Group::addPubSession(const std::shared_ptr<S>& session, std::shared_ptr<S> detail::GroupImpl::*slot,
                           const char* addLine, Setup&& setup) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.hasInSession()) {
    return im.refuseDupIn(
        fmt::format("[{}] in stream already exist at group. wanna add={}", uniqueKey_, session->UniqueKey()));
  }
  log_.Debug(fmt::format(fmt::runtime(addLine), uniqueKey_, session->UniqueKey()));
  session->SetLogAppAndStream(appName_, streamName_);
  im.*slot = session;
  im.addIn();
  setup(im);
  return {};
}

// Counterpart of addPubSession, with the same slot and format string rules. The session must not
// be null, because its key is read for the log before the match test.
template <class S>
void Group::delPubSession(const std::shared_ptr<S>& session, std::shared_ptr<S> detail::GroupImpl::*slot,
                          const char* delLine) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  log_.Debug(fmt::format(fmt::runtime(delLine), uniqueKey_, session->UniqueKey()));
  if (session != im.*slot) {
    log_.Warnf("[{}] del pub session but not match. del={}, exist={}", uniqueKey_, session->UniqueKey(),
               im.inSessionUniqueKey());
    return;
  }
  im.delIn();
}

Error Group::AddRtspPubSession(const std::shared_ptr<IRtspPubSession>& session) {
  return addPubSession(session, &detail::GroupImpl::rtspPubSession, "[{}] [{}] add RTSP PubSession into group.",
                       [&](detail::GroupImpl& im) {
                         im.makeAvPacketRemuxer(false);
                         session->SetObserver(&im);
                       });
}
void Group::DelRtspPubSession(const std::shared_ptr<IRtspPubSession>& session) {
  delPubSession(session, &detail::GroupImpl::rtspPubSession, "[{}] [{}] del rtsp PubSession from group.");
}

Error Group::AddSrtPubSession(const std::shared_ptr<ISrtPubSession>& session) {
  return addPubSession(session, &detail::GroupImpl::srtPubSession, "[{}] [{}] add SRT PubSession into group.",
                       [&](detail::GroupImpl& im) {
                         // SRT input needs both remuxers: one turns the AV packets into RTMP
                         // messages, the other produces SDP and RTP. The observer is set after
                         // them, so no packet arrives before they exist.
                         im.makeRtmp2RtspRemuxer();
                         im.makeAvPacketRemuxer(true);
                         session->SetObserver(&im);
                       });
}
void Group::DelSrtPubSession(const std::shared_ptr<ISrtPubSession>& session) {
  delPubSession(session, &detail::GroupImpl::srtPubSession, "[{}] [{}] del srt PubSession from group.");
}

Error Group::AddWebrtcPubSession(const std::shared_ptr<IRtcPubSession>& session) {
  return addPubSession(session, &detail::GroupImpl::rtcPubSession, "[{}] [{}] add RTC PubSession into group.",
                       [&](detail::GroupImpl& im) {
                         im.makeRtmp2RtspRemuxer();
                         im.makeAvPacketRemuxer(true);
                         // RTP carries presentation times only; the session puts its tracks on one clock.
                         im.rtsp2RtmpRemuxer->WithTimes(remux::AvPacketTimes::kInputClock);
                         session->SetObserver(&im);
                       });
}
Error Group::DelWebrtcPubSession(const std::shared_ptr<IRtcPubSession>&) { return {}; }

std::pair<std::shared_ptr<ICustomizePubSessionContext>, Error> Group::AddCustomizePubSession(
    const std::string& streamName) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  if (im.hasInSession()) {
    return {nullptr, im.refuseDupIn(fmt::format("[{}] in stream already exist at group. add customize pub session, exist={}",
                                                uniqueKey_, im.inSessionUniqueKey()))};
  }
  auto ctx = NewCustomizePubSessionContext(streamName);
  log_.Debugf("[{}] [{}] add customize pub session into group.", uniqueKey_, ctx->UniqueKey());
  im.customizePubSession = ctx;
  im.addIn();
  im.makeRtmp2RtspRemuxer();
  // A context that outlives its group, or is no longer its input, reaches nothing.
  ctx->WithOnRtmpMsg([w = weak_from_this(), c = ctx.get()](const base::RtmpMsg& m) {
    // Locking the weak pointer keeps the group alive for the length of the call. The context is
    // captured as a bare pointer because a shared one, stored inside the context's own callback,
    // would keep the context alive forever.
    if (auto g = w.lock()) g->impl_->onCustomizeMsg(c, m);
  });
  return {ctx, {}};
}

void Group::DelCustomizePubSession(const std::shared_ptr<ICustomizePubSessionContext>& ctx) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  log_.Debugf("[{}] [{}] del customize PubSession from group.", uniqueKey_, ctx ? ctx->UniqueKey() : "");
  // Null has to be turned away explicitly: with no customize input present the slot is null as
  // well, so the comparison would match and delIn would remove an input of another kind.
  if (!ctx || ctx.get() != static_cast<ICustomizePubSessionContext*>(im.customizePubSession.get())) {
    log_.Warnf("[{}] del customize pub session but not match. del={}, exist={}", uniqueKey_,
               ctx ? ctx->UniqueKey() : "", im.customizePubSession ? im.customizePubSession->UniqueKey() : "");
    return;
  }
  im.delIn();
}

// --- queries ---

base::StatGroup Group::GetStat(int maxsub) {
  auto& im = *impl_;
  base::StatGroup out;
  std::shared_ptr<mediaserver::PubSession> ps;
  {
    std::lock_guard lk(im.mu);
    // This copy keeps the session alive for appendRelayStats, which runs after mu has been
    // released.
    ps = im.psPubSession;
    {
      std::lock_guard sl(im.statMu);
      // Starting from the kept record carries over values that are not worked out anew here, such
      // as the names and the idle start.
      out = im.stat;
    }
    // Cleared first, so that an input that has left does not linger in the report through the kept
    // record.
    out.StatPub = {};
    if (im.rtmpPubSession) {
      out.StatPub.StatSession = im.rtmpPubSession->GetStat();
    } else if (im.rtspPubSession) {
      out.StatPub.StatSession = im.rtspPubSession->GetStat();
    } else if (im.srtPubSession) {
      out.StatPub.StatSession = im.srtPubSession->GetStat();
    } else if (im.rtcPubSession) {
      out.StatPub.StatSession = im.rtcPubSession->GetStat();
    } else if (im.psPubSession) {
      im.fillPsStat(out.StatPub);
    }
    out.StatPull = im.getStatPull();
    out.StatPushs = im.getStatPushs();
  }
  out.StatSubs.clear();
  // One row per player: made at its size, not grown by doubling (a copy of every row each step).
  out.StatSubs.reserve(static_cast<size_t>(std::clamp(OutSessionNum() + im.hlsSubSessionSet.Len(), 0, std::max(maxsub, 0))));
  int count = 0;
  auto walk = [&](auto& set, auto&& sessionOf) {
    set.Range([&](const void*, const auto& v) {
      // The count is shared by all sets, so once the limit is passed the later sets stop at their
      // first entry. With maxsub 2 and three RTMP players, the third raises it to 3 and ends that
      // walk, and the next set ends at 4.
      if (++count > maxsub) return false;
      out.StatSubs.push_back(base::StatSub{sessionOf(v)->GetStat()});
      return true;
    });
  };
  auto inner = [](const auto& sub) { return sub->s.get(); };
  auto self = [](const auto& sp) { return sp.get(); };
  walk(im.rtmpSubSessionSet, inner);
  walk(im.rtspSubSessionSet, self);
  walk(im.httpflvSubSessionSet, inner);
  walk(im.httptsSubSessionSet, inner);
  walk(im.srtSubSessionSet, self);
  walk(im.rtcSubSessionSet, self);
  walk(im.httpFmp4SubSessionSet, inner);
  walk(im.hlsSubSessionSet, self);
  if (auto* o = observer_.load(); o && o->ReportStatWithFrameRecord()) out.GetFrameInfosFrom(im.frameRecords);
  im.appendRelayStats(out, ps);
  // Camera credentials in addresses never leave in a statistics reply.
  out.StatPull.PullURL = rtmp::RedactUrl(out.StatPull.PullURL);
  for (auto& p : out.StatPushs) p.StatSession.RemoteAddr = rtmp::RedactUrl(p.StatSession.RemoteAddr);
  out.RecordPlanEnabled = im.recordGroup.Enabled();
  {
    std::lock_guard lk(im.mu);
    std::lock_guard sl(im.statMu);
    // The kept record is only the start of the next read, which lists the players anew: it
    // keeps no copy of their rows (one per player, for the group's life).
    auto subs = std::move(out.StatSubs);
    auto frames = std::move(out.FrameInfos);
    // A moved-from container is only promised to be in a valid state, so it is cleared to be
    // certain that the stored copy holds no rows.
    out.StatSubs.clear();
    out.FrameInfos.clear();
    im.stat = out;
    out.StatSubs = std::move(subs);
    out.FrameInfos = std::move(frames);
  }
  return out;
}

std::string Group::StringifyDebugStats(int maxsub) {
  auto s = GetStat(maxsub);
  s.FrameInfos.clear();
  return jsonx::Marshal(s);
}

bool Group::HasInSession() {
  std::lock_guard lk(impl_->mu);
  return impl_->hasInSession();
}

bool Group::HasOutSession() { return impl_->hasSubSession(); }

// HLS players are not included; GetStat adds them itself when it sizes its list.
int Group::OutSessionNum() {
  auto& im = *impl_;
  return im.rtmpSubSessionSet.Len() + im.rtspSubSessionSet.Len() + im.httpflvSubSessionSet.Len() +
         im.httptsSubSessionSet.Len() + im.srtSubSessionSet.Len() + im.rtcSubSessionSet.Len() +
         im.httpFmp4SubSessionSet.Len();
}

// Finds a session by its id, whose prefix selects where to look, and disposes it. True means that
// a session was found; it is not removed from its slot or set here.
bool Group::KickSession(const std::string& sessionId) {
  auto& im = *impl_;
  log_.Infof("[{}] kick session. session id={}", uniqueKey_, sessionId);
  // Starting rfind at position 0 lets it match only at the very beginning, which makes this a
  // prefix test that does not search the rest of the id.
  auto starts = [&](const char* p) { return sessionId.rfind(p, 0) == 0; };
  {
    std::lock_guard lk(im.mu);
    if (starts(base::UkPreRtmpServerSession)) {
      // Publishers and players over RTMP share one prefix, so a miss here is not an error: control
      // leaves the locked block and the RTMP player set is searched below. The other branches of
      // this block return either way.
      if (im.rtmpPubSession && im.rtmpPubSession->UniqueKey() == sessionId) {
        im.rtmpPubSession->Dispose();
        return true;
      }
    } else if (starts(base::UkPreRtmpPullSession) || starts(base::UkPreRtspPullSession)) {
      if (im.kickPull(sessionId)) return true;
      log_.Errorf("[{}] kick session while session id format invalid. {}", uniqueKey_, sessionId);
      return false;
    } else if (starts(base::UkPreRtspPubSession)) {
      if (im.rtspPubSession && im.rtspPubSession->UniqueKey() == sessionId) {
        im.rtspPubSession->Dispose();
        return true;
      }
      log_.Errorf("[{}] kick session while session id format invalid. {}", uniqueKey_, sessionId);
      return false;
    } else if (starts(base::UkPrePsPubSession)) {
      if (im.psPubSession && im.psPubSession->UniqueKey() == sessionId) {
        im.disposePs();
        return true;
      }
      log_.Errorf("[{}] kick session while session id format invalid. {}", uniqueKey_, sessionId);
      return false;
    }
  }
  bool done = false;
  auto kick = [&](auto& set, auto&& sessionOf) {
    set.Range([&](const void*, const auto& v) {
      auto* s = sessionOf(v);
      if (s->UniqueKey() != sessionId) return true;
      s->Dispose();
      done = true;
      // Returning false ends the walk at the first match, since a key belongs to one session.
      return false;
    });
  };
  auto inner = [](const auto& sub) { return sub->s.get(); };
  auto self = [](const auto& sp) { return sp.get(); };
  if (starts(base::UkPreRtmpServerSession)) {
    kick(im.rtmpSubSessionSet, inner);
  } else if (starts(base::UkPreFlvSubSession)) {
    kick(im.httpflvSubSessionSet, inner);
  } else if (starts(base::UkPreTsSubSession)) {
    kick(im.httptsSubSessionSet, inner);
  } else if (starts(base::UkPreRtspSubSession)) {
    kick(im.rtspSubSessionSet, self);
  } else if (starts(base::UkPreSrtSubSession)) {
    kick(im.srtSubSessionSet, self);
  } else if (starts(base::UkPreRtcSubSession)) {
    kick(im.rtcSubSessionSet, self);
  } else if (starts(base::UkPreFmp4SubSession)) {
    kick(im.httpFmp4SubSessionSet, inner);
  } else {
    log_.Errorf("[{}] kick session while session id format invalid. {}", uniqueKey_, sessionId);
  }
  return done;
}

std::shared_ptr<Group> NewGroup(std::string appName, std::string streamName, std::shared_ptr<Config> config,
                                GroupOption option, IGroupObserver* observer) {
  auto g = std::make_shared<Group>(std::move(appName), std::move(streamName), std::move(config), std::move(option),
                                   observer);
  // Arming the timer uses shared_from_this, which works only once the group is owned by a shared
  // pointer, so it cannot be done in the constructor. A group made without this function does not
  // tick until startTick is called.
  g->startTick();
  return g;
}

}  // namespace logic
