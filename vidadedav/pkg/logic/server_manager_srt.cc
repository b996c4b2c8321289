// The SRT server of the manager: built from the srt section, its sessions routed to the
// groups like every other publisher and player (names checked, stream authentication).
#include <boost/asio/post.hpp>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/logic/server_manager_impl.h"
#include "vidadedav/pkg/srt/server.h"

namespace logic {

namespace {

class SrtRouting final : public srt::IServerObserver {
 public:
  explicit SrtRouting(ServerManager::Impl& m) : m_(m) {}

  vornikerrors::Error OnNewSrtPubSession(const std::shared_ptr<srt::PubSession>& s) override {
    std::shared_ptr<ISrtPubSession> sp = s;
    return m_.newPub(*s, s->AppName(), s->StreamName(), true, [&sp](Group& g) { return g.AddSrtPubSession(sp); });
  }
  void OnDelSrtPubSession(const std::shared_ptr<srt::PubSession>& s) override {
    std::shared_ptr<ISrtPubSession> sp = s;
    m_.delPub(*s, s->AppName(), s->StreamName(), [&sp](Group& g) { g.DelSrtPubSession(sp); });
  }
  void OnNewSrtSubSession(const std::shared_ptr<srt::SubSession>& s) override {
    std::shared_ptr<ISrtSubSession> sp = s;
    // A refused player has no group to leave: it is closed at once.
    if (auto err = m_.newSub(*s, s->AppName(), s->StreamName(), true, true, [&sp](Group& g) { g.AddSrtSubSession(sp); })) {
      s->Logger().Warnf("srt sub session refused. err={}", err.Text());
      s->Dispose();
    }
  }
  void OnDelSrtSubSession(const std::shared_ptr<srt::SubSession>& s) override {
    std::shared_ptr<ISrtSubSession> sp = s;
    m_.delSub(*s, s->AppName(), s->StreamName(), [&sp](Group& g) { g.DelSrtSubSession(sp); });
  }

 private:
  ServerManager::Impl& m_;
};

struct SrtPart {
  SrtPart(ServerManager::Impl& m, const SrtConfig& c, srt::SrtOption o, srt::ServerOption so)
      : routing(m), server(c.Addr, &routing, o, c.Passphrase, std::move(so)) {}
  SrtRouting routing;
  srt::Server server;
};

int KeyLen(const SrtConfig& c) {
  if (!c.EncryptEnable) return 0;
  return c.EncryptMode == 1 ? 24 : c.EncryptMode == 2 ? 32 : 16;
}

}  // namespace

void ServerManager::Impl::constructSrt() {
  const auto& c = config->SrtConfig;
  if (!c.Enable) return;
  srt::SrtOption o;
  o.PBKeylen = KeyLen(c);
  srt::ServerOption so;
  so.RequireEncrypt = c.EncryptEnable;
  so.SessionPoster = [this]() -> srt::Post {
    auto ex = loops->Next();
    return [ex](std::function<void()> f) { boost::asio::post(ex, std::move(f)); };
  };
  srt = std::make_shared<SrtPart>(*this, c, o, std::move(so));
}

void ServerManager::Impl::listenSrt() {
  if (!srt) return;
  // A failed Listen holds no socket: the part stays, idle, so the disposal reads it unchanged.
  if (auto err = std::static_pointer_cast<SrtPart>(srt)->server.Listen())
    base::Log().Errorf("start srt server listen failed, srt stays off. addr={}, err={}", config->SrtConfig.Addr,
                       err.Text());
}

void ServerManager::Impl::stopSrt() {
  if (srt) std::static_pointer_cast<SrtPart>(srt)->server.Dispose();
}

}  // namespace logic
