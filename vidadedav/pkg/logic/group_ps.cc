// The GB28181 program-stream-over-RTP input: start and stop by the control API, its run-loop
// task, its time-out and statistics.
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <cctype>

#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/logic/session_loops.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"

namespace logic::detail {

namespace {
class PsInSession final : public InSession {
 public:
  explicit PsInSession(mediaserver::PubSession& s) : s_(s) {}
  vornikerrors::Error Dispose() override { return s_.Dispose(); }
  std::pair<bool, bool> IsAlive() override { return s_.IsAlive(); }
  std::string UniqueKey() override { return s_.UniqueKey(); }

 private:
  mediaserver::PubSession& s_;
};
}  // namespace

bool GroupImpl::psInactive(uint32_t tick) {
  PsInSession in(*psPubSession);
  return pubPrevInactiveCheckTick(&in, psPubPrevInactiveCheckTick, tick, psPubTimeoutSec);
}

void GroupImpl::disposePs() { psPubSession->Dispose(); }

void GroupImpl::fillPsStat(base::StatPub& pub) {
  pub.StatSession = psPubSession->GetStat();
  pub.PacketLossRate = psPubSession->GetPacketLossRate();
  pub.DelayMs = psPubSession->GetDelayMs();
}

void GroupImpl::updatePsStat(mediaserver::PubSession& s, uint32_t span) { s.UpdateStat(span); }

boost::asio::awaitable<void> GroupImpl::PsRunLoop(std::shared_ptr<Group> g,
                                                  std::shared_ptr<mediaserver::PubSession> s) {
  auto err = co_await s->RunLoop();
  g->log_.Infof("[{}] [{}] ps PubSession run loop exit, err={}", g->uniqueKey_, s->UniqueKey(), err.Text());
  g->DelPsPubSession(s);
}

namespace {

base::PubStartInfo PsEventInfo(mediaserver::PubSession& s, bool hasOut) {
  base::PubStartInfo info;
  info.SessionEventCommonInfo = base::session2EventCommonInfo(s);
  info.SessionEventCommonInfo.HasInSession = true;
  info.SessionEventCommonInfo.HasOutSession = hasOut;
  return info;
}

}  // namespace

}  // namespace logic::detail

namespace logic {

base::ApiCtrlStartRtpPubResp Group::StartRtpPub(const base::ApiCtrlStartRtpPubReq& req) {
  auto& im = *impl_;
  base::ApiCtrlStartRtpPubResp resp;
  std::lock_guard lk(im.mu);
  if (im.psPubSession) {
    resp.ApiRespBasic.ErrorCode = 2003;
    resp.ApiRespBasic.Desp = "会话已存在";
    resp.Data.StreamName = req.StreamName;
    int prev = im.psPubSession->GetPort();
    resp.Data.Port = prev != 0 ? prev : req.Port;  // the port the first start asked for
    return resp;
  }
  // One input per group: a publisher or pull already feeding the stream is not doubled.
  if (im.hasInSession()) {
    log_.Errorf("[{}] in stream already exist at group. wanna add=PS, exist={}", uniqueKey_, im.inSessionUniqueKey());
    resp.ApiRespBasic.ErrorCode = 2003;
    resp.ApiRespBasic.Desp = "会话已存在";
    resp.Data.StreamName = req.StreamName;
    resp.Data.Port = req.Port;
    return resp;
  }
  im.psPubDumpFile.store(nullptr);
  if (!req.DebugDumpPacket.empty()) {
    // A path from a request may only name a file in the dump folder.
    auto f = base::OpenConfinedDump(req.DebugDumpPacket);
    if (!f) {
      log_.Errorf("[{}] open dump file failed. path={}, err={}", uniqueKey_, req.DebugDumpPacket, f.error().Text());
    } else {
      im.psPubDumpFile.store(std::move(*f));
    }
  }
  // One loop for the receiver's whole life: its sockets, its run loop and its disposal.
  auto ex = im.PsExecutor();
  auto s = std::make_shared<mediaserver::PubSession>(req.StreamName, ex);
  s->WithStreamName(req.StreamName)
      .WithOnAvPacket([p = &im](base::AvPacket pkt) { p->onAvPacket(pkt); })
      .WithWaitKeyFrame(req.IsWaitKeyFrame == 1)
      .WithLogAppPrefix(appName_)
      .WithLogStreamPrefix(streamName_)
      .WithHookReadPacket([p = &im](std::span<const uint8_t> b) { p->psDumpHook(b); })
      .WithRelay([p = &im](std::span<const uint8_t> len, std::span<const uint8_t> pkt) { p->psRelayCopy(len, pkt); });
  log_.Debugf("[{}] [{}] add RTP PubSession into group.", uniqueKey_, s->UniqueKey());
  im.psPubSession = s;
  im.psPubTimeoutSec = req.TimeoutMs >= 1000 ? static_cast<uint32_t>(req.TimeoutMs / 1000) : 0;
  im.psPubPrevInactiveCheckTick = -1;
  im.addIn();
  im.makeAvPacketRemuxer(true);
  // Presentation times of one program clock: started near 0, decode times derived.
  im.rtsp2RtmpRemuxer->WithTimes(remux::AvPacketTimes::kInputClock);
  im.makeRtmp2RtspRemuxer();
  auto [port, err] = s->Listen(req.Port, req.Network);
  if (err) {
    s->Dispose();
    im.delIn();
    im.psPubDumpFile.store(nullptr);
    resp.ApiRespBasic.ErrorCode = 2002;
    resp.ApiRespBasic.Desp = err.Text();
    return resp;
  }
  std::string net = req.Network;
  std::transform(net.begin(), net.end(), net.begin(), [](unsigned char c) { return std::toupper(c); });
  if (net != "TCPA") {
    boost::asio::co_spawn(ex, detail::GroupImpl::PsRunLoop(shared_from_this(), s),
                          [](std::exception_ptr e) { base::RecoverFrom(e); });
  }
  if (auto* o = observer_.load()) {
    auto info = detail::PsEventInfo(*s, im.hasSubSession());
    o->OnAddPubStartInfo(info);
  }
  resp.ApiRespBasic.ErrorCode = 0;
  resp.ApiRespBasic.Desp = "succ";
  resp.Data.StreamName = s->StreamName();
  resp.Data.SessionId = s->UniqueKey();
  resp.Data.Port = port;
  return resp;
}

bool Group::StopRtpPub() {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  if (!im.psPubSession) return true;
  if (auto* o = observer_.load()) {
    auto start = detail::PsEventInfo(*im.psPubSession, im.hasSubSession());
    base::PubStopInfo info;
    info.SessionEventCommonInfo = start.SessionEventCommonInfo;
    o->OnAddPubStopInfo(info);
  }
  im.psPubSession->Dispose();
  im.delIn();
  im.psPubDumpFile.store(nullptr);
  return true;
}

void Group::DelPsPubSession(const std::shared_ptr<mediaserver::PubSession>& session) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  log_.Debugf("[{}] [{}] del ps PubSession from group.", uniqueKey_, session->UniqueKey());
  if (session != im.psPubSession) {
    log_.Warnf("[{}] del ps pub session but not match. del={}, exist={}", uniqueKey_, session->UniqueKey(),
               im.psPubSession ? im.psPubSession->UniqueKey() : std::string());
    return;
  }
  im.delIn();
  im.psPubDumpFile.store(nullptr);
}

}  // namespace logic

namespace logic::detail {

void GroupImpl::psDumpHook(std::span<const uint8_t> b) {
  auto f = psPubDumpFile.load();
  if (f) f->WriteWithType(b, 1);
}

// Receivers spread over the manager's event loops, as its other sessions do.
boost::asio::any_io_executor GroupImpl::PsExecutor() {
  if (g->option_.Loops) return g->option_.Loops->Next();
  return SubWriterPoolExecutor();
}

}  // namespace logic::detail
