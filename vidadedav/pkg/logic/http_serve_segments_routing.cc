// The manager's side of the HLS routes: its tracked viewers join and leave their groups.
#include "vidadedav/pkg/hls/sub_session.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"

namespace logic {

vornikerrors::Error ServerManager::Impl::OnNewHlsSubSession(std::shared_ptr<hls::SubSession> session) {
  auto adapter = std::make_shared<HlsSubSessionAdapter>(session);
  // The lambda holds the adapter by reference, which relies on newSub running it before returning.
  auto err = newSub(*session, session->AppName(), session->StreamName(), true, true,
                    [&adapter](Group& g) { g.AddHlsSubSession(adapter); });
  // Only accepted viewers are stored. The key is the session's address, which cannot be reused
  // while the entry exists, because the adapter shares ownership of the session.
  if (!err) hlsSubs.Store(session.get(), adapter);
  return err;
}

void ServerManager::Impl::OnDelHlsSubSession(std::shared_ptr<hls::SubSession> session) {
  // Taking the entry out makes a second call, or one for a refused viewer, return without touching
  // a group. The group is handed the very adapter it was given on joining.
  auto [adapter, ok] = hlsSubs.LoadAndDelete(session.get());
  if (!ok) return;
  delSub(*session, session->AppName(), session->StreamName(), [&adapter](Group& g) { g.DelHlsSubSession(adapter); });
}

void ServerManager::Impl::serveHls(http::ResponseWriter& w, http::Request& r) { segments->ServeHls(w, r); }
void ServerManager::Impl::serveDash(http::ResponseWriter& w, http::Request& r) { segments->ServeDash(w, r); }

}  // namespace logic
