// Session routing: every new or ended protocol session reaches its stream group through the
// manager, with name checks and stream authentication at admission and an event each way.
#include <string_view>

#include "vidadedav/pkg/base/httpsub/http_sub_common.h"
#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/httpfmp4/sub_session.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"

namespace logic {

const vornikerrors::Error ErrInvalidStreamName = vornikerrors::Error::New("vaz.logic: invalid app or stream name");

namespace {

// Names reach folders and files (recordings, HLS): one path item each, no "..", no control
// characters; the app name may be empty (a stream at the root of a URL).
vornikerrors::Error CheckNames(const std::string& app, const std::string& stream) {
  bool appOk = app.empty() || (base::IsSafeHttpSubItem(app));
  if (appOk && base::IsSafeHttpSubItem(stream)) return {};
  return vornikerrors::Error::WithCause(fmt::format("{}. app={}, stream={}", ErrInvalidStreamName.Text(),
                                                    base::PrintableName(app), base::PrintableName(stream)),
                                        ErrInvalidStreamName);
}

template <class Info>
Info MakeInfo(base::ISession& s) {
  Info i;
  i.SessionEventCommonInfo = base::session2EventCommonInfo(s);
  return i;
}

void SetFlags(base::SessionEventCommonInfo& c, Group& g) {
  c.HasInSession = g.HasInSession();
  c.HasOutSession = g.HasOutSession();
}

}  // namespace

vornikerrors::Error ServerManager::Impl::newPub(base::ISession& s, const std::string& app, const std::string& stream,
                                                bool authenticate, const AddPub& add) {
  if (auto err = CheckNames(app, stream)) return err;
  auto info = MakeInfo<base::PubStartInfo>(s);
  if (authenticate)
    if (auto err = authentication->OnPubStart(info)) return err;
  std::shared_ptr<Group> g;
  {
    std::lock_guard lk(mutex);
    g = getOrCreateGroupLocked(app, stream).first;
  }
  if (auto err = add(*g)) return err;
  SetFlags(info.SessionEventCommonInfo, *g);
  nh->OnPubStart(std::move(info));
  return {};
}

void ServerManager::Impl::delPub(base::ISession& s, const std::string& app, const std::string& stream, const GroupOp& del) {
  auto g = getGroup(app, stream);
  if (!g) return;
  del(*g);
  auto info = MakeInfo<base::PubStopInfo>(s);
  SetFlags(info.SessionEventCommonInfo, *g);
  nh->OnPubStop(std::move(info));
}

vornikerrors::Error ServerManager::Impl::newSub(base::ISession& s, const std::string& app, const std::string& stream,
                                                bool authenticate, bool withFlags, const GroupOp& add) {
  if (auto err = CheckNames(app, stream)) return err;
  auto info = MakeInfo<base::SubStartInfo>(s);
  if (authenticate)
    if (auto err = authentication->OnSubStart(info)) return err;
  std::shared_ptr<Group> g;
  {
    std::lock_guard lk(mutex);
    g = getOrCreateGroupLocked(app, stream).first;
  }
  add(*g);
  if (withFlags) SetFlags(info.SessionEventCommonInfo, *g);
  nh->OnSubStart(std::move(info));
  return {};
}

void ServerManager::Impl::delSub(base::ISession& s, const std::string& app, const std::string& stream, const GroupOp& del) {
  auto g = getGroup(app, stream);
  if (!g) return;
  del(*g);
  auto info = MakeInfo<base::SubStopInfo>(s);
  SetFlags(info.SessionEventCommonInfo, *g);
  nh->OnSubStop(std::move(info));
}

// ---------------------------------------------------------------- RTMP

vornikerrors::Error ServerManager::Impl::OnNewRtmpPubSession(rtmp::ServerSession* session) {
  auto sp = std::static_pointer_cast<rtmp::ServerSession>(session->shared_from_this());
  return newPub(*session, session->AppName(), session->StreamName(), true,
                [&sp](Group& g) { return g.AddRtmpPubSession(sp); });
}

void ServerManager::Impl::OnDelRtmpPubSession(rtmp::ServerSession* session) {
  auto sp = std::static_pointer_cast<rtmp::ServerSession>(session->shared_from_this());
  delPub(*session, session->AppName(), session->StreamName(), [&sp](Group& g) { g.DelRtmpPubSession(sp); });
}

vornikerrors::Error ServerManager::Impl::OnNewRtmpSubSession(rtmp::ServerSession* session) {
  auto sp = std::static_pointer_cast<rtmp::ServerSession>(session->shared_from_this());
  return newSub(*session, session->AppName(), session->StreamName(), true, true,
                [&sp](Group& g) { g.AddRtmpSubSession(sp); });
}

void ServerManager::Impl::OnDelRtmpSubSession(rtmp::ServerSession* session) {
  auto sp = std::static_pointer_cast<rtmp::ServerSession>(session->shared_from_this());
  delSub(*session, session->AppName(), session->StreamName(), [&sp](Group& g) { g.DelRtmpSubSession(sp); });
}

void ServerManager::Impl::OnRtmpConnect(rtmp::ServerSession* session, const rtmp::ObjectPairArray& opa) {
  base::RtmpConnectInfo info;
  info.SessionId = session->UniqueKey();
  info.RemoteAddr = session->GetStat().RemoteAddr;
  auto text = [&opa](std::string_view key) -> std::string {
    for (const auto& p : opa)
      if (p.Key == key)
        if (const auto* v = std::get_if<std::string>(&p.Value)) return *v;
    return {};
  };
  info.EventCommonInfo.AppName = text("app");
  info.FlashVer = text("flashVer");
  info.TcUrl = text("tcUrl");
  nh->OnRtmpConnect(std::move(info));
}

// ---------------------------------------------------------------- RTSP

vornikerrors::Error ServerManager::Impl::OnNewRtspPubSession(const std::shared_ptr<rtsp::PubSession>& session) {
  return newPub(*session, session->AppName(), session->StreamName(), true,
                [&session](Group& g) { return g.AddRtspPubSession(session); });
}

void ServerManager::Impl::OnDelRtspPubSession(const std::shared_ptr<rtsp::PubSession>& session) {
  delPub(*session, session->AppName(), session->StreamName(), [&session](Group& g) { g.DelRtspPubSession(session); });
}

std::pair<bool, std::string> ServerManager::Impl::OnNewRtspSubSessionDescribe(
    const std::shared_ptr<rtsp::SubSession>& session) {
  std::pair<bool, std::string> out{false, {}};
  auto err = newSub(*session, session->AppName(), session->StreamName(), true, true,
                    [&](Group& g) { out = g.HandleNewRtspSubSessionDescribe(session); });
  if (err) return {false, {}};
  return out;
}

vornikerrors::Error ServerManager::Impl::OnNewRtspSubSessionPlay(const std::shared_ptr<rtsp::SubSession>& session) {
  auto g = getGroup(session->AppName(), session->StreamName());
  if (!g) return rtsp::ErrClosedByObserver;
  g->HandleNewRtspSubSessionPlay(session);
  return {};
}

void ServerManager::Impl::OnDelRtspSubSession(const std::shared_ptr<rtsp::SubSession>& session) {
  delSub(*session, session->AppName(), session->StreamName(), [&session](Group& g) { g.DelRtspSubSession(session); });
}

// ---------------------------------------------------------------- HTTP players

vornikerrors::Error ServerManager::Impl::OnNewHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) {
  return newSub(*session, session->AppName(), session->StreamName(), true, true,
                [&session](Group& g) { g.AddHttpflvSubSession(session); });
}

void ServerManager::Impl::OnDelHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) {
  delSub(*session, session->AppName(), session->StreamName(), [&session](Group& g) { g.DelHttpflvSubSession(session); });
}

vornikerrors::Error ServerManager::Impl::OnNewHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) {
  return newSub(*session, session->AppName(), session->StreamName(), true, true,
                [&session](Group& g) { g.AddHttptsSubSession(session); });
}

void ServerManager::Impl::OnDelHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) {
  delSub(*session, session->AppName(), session->StreamName(), [&session](Group& g) { g.DelHttptsSubSession(session); });
}

// HTTP-fMP4 players are authenticated as the other players are (the session's stream name has
// no ".mp4"); their start carries both flags false; the app may come as "m4s/<app>" and the
// stream as "<name>.mp4".
static std::pair<std::string, std::string> Fmp4Names(httpfmp4::SubSession& s) {
  std::string app = s.AppName(), stream = s.StreamName();
  if (app.size() >= 4 && app.starts_with("m4s/")) app = app.substr(4);
  if (stream.size() >= 4 && stream.ends_with(".mp4")) stream.resize(stream.size() - 4);
  return {app, stream};
}

vornikerrors::Error ServerManager::Impl::OnNewHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) {
  auto [app, stream] = Fmp4Names(*session);
  return newSub(*session, app, stream, true, false, [&session](Group& g) { g.AddHttpFmp4SubSession(session); });
}

void ServerManager::Impl::OnDelHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) {
  auto [app, stream] = Fmp4Names(*session);
  delSub(*session, app, stream, [&session](Group& g) { g.DelHttpFmp4SubSession(session); });
}

}  // namespace logic
