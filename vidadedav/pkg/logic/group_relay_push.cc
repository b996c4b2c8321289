// Relay push: static pushes of an RTMP or RTSP publisher to the configured servers, and the
// pushes that the control API adds and removes by session id.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/logic/group_relay.h"
#include "vidadedav/pkg/relaypush/relay_push.h"
#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"
#include "vidadedav/pkg/rtmp/push_session.h"

namespace logic::detail {

namespace asio = boost::asio;
using vornikerrors::Error;

namespace {

constexpr int kStaticPushTimeoutMs = 10000;

// Everything queued for a push goes out in order, then one flush; a failed write ends the push.
asio::awaitable<bool> DrainPush(std::shared_ptr<rtmp::PushSession> s, std::vector<SubItem> items) {
  for (auto& it : items) {
    if (it.kind != SubItem::kBytes) continue;
    if (auto err = co_await s->Write(std::move(it.block))) co_return false;
  }
  co_return !(co_await s->Flush());
}

connection::Block SdfChunksOf(const base::RtmpMsg& m) {
  remux::LazyRtmpChunkDivider d(m);
  return connection::Block::Of(d.GetEnsureWithSdf());
}

void AddRtmpPushSession(GroupImpl& im, const std::string& target, const std::shared_ptr<rtmp::PushSession>& s,
                        asio::any_io_executor ex) {
  im.log.Debugf("[{}] [{}] add rtmp PushSession into group.", im.key, s->UniqueKey());
  bool allowed;
  {
    std::lock_guard lk(im.mu);
    // The publisher may have left (or the group gone) while this push connected.
    allowed = !im.relayPush->disposed && (im.rtmpPubSession || im.rtspPubSession);
  }
  if (!allowed) {
    s->Dispose();
    return;
  }
  auto& set = im.relayPush->url2PushProxy;
  auto [p, ok] = set.Load(target);
  if (!ok) {
    p = std::make_shared<PushProxy>();
    p->isPushing = true;
    set.Store(target, p);
  }
  std::weak_ptr<rtmp::PushSession> ws = s;
  auto w = SubWriter::Start(
      ex, [s](std::vector<SubItem> items) { return DrainPush(s, std::move(items)); },
      [ws] {
        if (auto sp = ws.lock()) sp->Dispose();
      });
  std::lock_guard lk(p->mu);
  p->pushSession = s;
  p->writer = std::move(w);
  p->fresh = true;
}

void DelRtmpPushSession(GroupImpl& im, const std::string& target, const std::shared_ptr<rtmp::PushSession>& s) {
  im.log.Debugf("[{}] [{}] del rtmp PushSession into group.", im.key, s->UniqueKey());
  auto [p, ok] = im.relayPush->url2PushProxy.Load(target);
  if (!ok) return;
  std::lock_guard lk(p->mu);
  p->isPushing = false;
  p->pushSession.reset();
  p->pending.reset();
  if (p->writer) p->writer->Close();
  p->writer.reset();
}

asio::awaitable<void> StaticPushTask(std::shared_ptr<Group> keep, GroupImpl* im, std::shared_ptr<PushProxy> p,
                                     std::string target, std::string pushUrl) {
  auto s = std::make_shared<rtmp::PushSession>([](rtmp::PushSessionOption& o) {
    o.PushTimeoutMs = kStaticPushTimeoutMs;
    o.WriteAvTimeoutMs = kStaticPushTimeoutMs;
  });
  {
    std::lock_guard lk(p->mu);
    p->pending = s;
  }
  bool gone;
  {
    std::lock_guard lk(im->mu);
    gone = im->relayPush->disposed;
  }
  // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
  Error err;
  if (gone) {
    err = vornikerrors::Wrap(base::ErrSessionNotStarted);
  } else {
    err = co_await s->Push(pushUrl);
  }
  if (err) {
    im->log.Errorf("[{}] relay push done. err={}", s->UniqueKey(), err.Text());
  } else {
    AddRtmpPushSession(*im, target, s, co_await asio::this_coro::executor);
    err = co_await s->WaitChan();
    im->log.Infof("[{}] relay push done. err={}", s->UniqueKey(), err.Text());
  }
  s->Dispose();
  DelRtmpPushSession(*im, target, s);
}

}  // namespace

void GroupImpl::initRelayPushByConfig() {
  auto st = std::make_shared<RelayPushState>();
  const auto& c = conf.RelayPushConfig;
  if (c.Enable) {
    for (const auto& addr : c.AddrList) {
      std::string url = fmt::format("rtmp://{}/{}/{}", addr, g->AppName(), g->StreamName());
      if (!st->url2PushProxy.Load(url).second) st->url2PushProxy.Store(url, std::make_shared<PushProxy>());
    }
  }
  st->pushEnable = c.Enable;
  relayPush = std::move(st);
}

void GroupImpl::startPushIfNeeded() {
  auto& st = *relayPush;
  if (!st.pushEnable || st.disposed) return;
  std::string query;
  if (rtmpPubSession) {
    query = rtmpPubSession->RawQuery();
  } else if (!rtspPubSession) {
    return;
  }
  auto keep = g->shared_from_this();
  st.url2PushProxy.Range([&](const std::string& target, const std::shared_ptr<PushProxy>& p) {
    {
      std::lock_guard lk(p->mu);
      if (p->isPushing) return true;
      p->isPushing = true;
    }
    std::string url = query.empty() ? target : target + "?" + query;
    log.Infof("[{}] start relay push. url={}", key, rtmp::RedactUrl(url));
    asio::co_spawn(asio::make_strand(SubWriterPoolExecutor()), StaticPushTask(keep, this, p, target, url),
                   [](std::exception_ptr e) { base::RecoverFrom(e); });
    return true;
  });
}

void GroupImpl::stopPushIfNeeded() {
  if (!relayPush->pushEnable) return;
  relayPush->url2PushProxy.Range([](const std::string&, const std::shared_ptr<PushProxy>& p) {
    std::lock_guard lk(p->mu);
    if (p->pushSession) {
      p->pushSession->Dispose();
      p->pushSession.reset();
    }
    return true;
  });
}

bool GroupImpl::hasRelayPushManage() { return relayPush && relayPush->hasManage.load(); }

bool GroupImpl::hasConnectedStaticPush() {
  bool any = false;
  relayPush->url2PushProxy.Range([&](const std::string&, const std::shared_ptr<PushProxy>& p) {
    std::lock_guard lk(p->mu);
    any = p->pushSession != nullptr;
    return !any;
  });
  return any;
}

void GroupImpl::delRelayPushSessionManage(const std::vector<std::string>* sessionIds) {
  auto& st = *relayPush;
  if (!st.relayPushSessionManage) return;
  int left = 0;
  if (sessionIds) {
    for (const auto& id : *sessionIds) left = st.relayPushSessionManage->MovePushUrl(id);
  }
  if (left == 0) {
    st.relayPushSessionManage->Dispose();
    st.relayPushSessionManage.reset();
    st.hasManage = false;
  }
}

std::vector<base::StatPush> GroupImpl::getStatPushs() {
  if (!relayPush->relayPushSessionManage) return {};
  return relayPush->relayPushSessionManage->GetStats();
}

void GroupImpl::feedStaticPushes(const base::RtmpMsg& msg) {
  std::optional<connection::Block> chunks;
  relayPush->url2PushProxy.Range([&](const std::string&, const std::shared_ptr<PushProxy>& p) {
    std::lock_guard lk(p->mu);
    if (!p->pushSession || !p->writer) return true;
    if (p->fresh) {
      if (gopCache.MetaDataMsg) p->writer->PushBytes(SdfChunksOf(*gopCache.MetaDataMsg));
      if (gopCache.VideoSeqHeaderMsg) p->writer->PushBytes(SdfChunksOf(*gopCache.VideoSeqHeaderMsg));
      if (gopCache.AacSeqHeaderMsg) p->writer->PushBytes(SdfChunksOf(*gopCache.AacSeqHeaderMsg));
      for (int i = 0; i < gopCache.GetGopCount(); ++i) {
        for (const auto& m : gopCache.GetGopDataAt(i)) p->writer->PushBytes(SdfChunksOf(m));
      }
      p->fresh = false;
    }
    if (!chunks) chunks = SdfChunksOf(msg);
    p->writer->PushBytes(*chunks);
    return true;
  });
}

void GroupImpl::feedRelayPushManage(const std::shared_ptr<relaypush::IPushSessionManage>& m, const base::RtmpMsg& msg) {
  if (m->GetFresh()) {
    if (gopCache.MetaDataMsg) m->Write(*gopCache.MetaDataMsg);
    if (gopCache.VideoSeqHeaderMsg) m->Write(*gopCache.VideoSeqHeaderMsg);
    if (gopCache.AacSeqHeaderMsg) m->Write(*gopCache.AacSeqHeaderMsg);
    m->WithFresh(false);
  }
  m->Write(msg);
}

void GroupImpl::sweepStaticPushes() {
  relayPush->url2PushProxy.Range([&](const std::string&, const std::shared_ptr<PushProxy>& p) {
    std::shared_ptr<rtmp::PushSession> s;
    {
      std::lock_guard lk(p->mu);
      s = p->pushSession;
    }
    if (s && !s->IsAlive().second) {
      log.Warnf("[{}] session timeout. session={}", key, s->UniqueKey());
      s->Dispose();
    }
    return true;
  });
}

void GroupImpl::disposeRelayPushes() {
  auto& st = *relayPush;
  st.disposed = true;
  st.url2PushProxy.Range([](const std::string&, const std::shared_ptr<PushProxy>& p) {
    std::lock_guard lk(p->mu);
    if (p->pending) p->pending->Dispose();
    if (p->pushSession) p->pushSession->Dispose();
    return true;
  });
  delRelayPushSessionManage(nullptr);
}

}  // namespace logic::detail

namespace logic {

bool Group::AddRelayPushSessionManage(const std::string& sessionId, const std::string& pushUrl, int reconIntervalMs) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  auto& st = *im.relayPush;
  if (st.relayPushSessionManage) {
    st.relayPushSessionManage->WithPushUrl(sessionId, pushUrl, reconIntervalMs);
    return true;
  }
  if (st.disposed) return true;
  auto m = relaypush::NewPushSessionManage(boost::asio::make_strand(SubWriterPoolExecutor()));
  m->WithPushUrl(sessionId, pushUrl, reconIntervalMs);
  m->WithAppName(appName_);
  m->WithStreamName(streamName_);
  m->Start();
  log_.Infof("push session manage start");
  st.relayPushSessionManage = std::move(m);
  st.hasManage = true;
  return true;
}

void Group::DelRelayPushSessionManage(std::optional<std::vector<std::string>> sessionIds) {
  auto& im = *impl_;
  std::lock_guard lk(im.mu);
  im.delRelayPushSessionManage(sessionIds ? &*sessionIds : nullptr);
}

}  // namespace logic
