// The cascade server: construction on its own SIP server, the platform list, deletion and the
// share selection.
#include <algorithm>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"
#include "lib/pkg/logger/slog.h"

namespace cascade {

std::shared_ptr<CascadeServer> NewCascadeServer(boost::asio::any_io_executor ex, Config cfg,
                                                std::shared_ptr<gosip::Server> ss, std::shared_ptr<RedisClient> redis,
                                                std::shared_ptr<CascadeStorer> storer,
                                                std::shared_ptr<PusherStorer> pushers,
                                                std::shared_ptr<AlarmChan> alarms, GetVazApi getVazApi,
                                                SipTrace trace) {
  std::shared_ptr<CascadeServer> s(new CascadeServer());
  s->addr_.DisplayName = std::string("sipserver");
  s->addr_.Uri = std::make_shared<sip::URI>();
  s->addr_.Uri->FUser = cfg.ID;
  s->addr_.Uri->FHost = cfg.IP;
  sip::ServerOptions o;
  o.trace = std::move(trace);
  s->sip_ = sip::Server::NewServer(ex, cfg.IP, std::move(o));
  s->storer_ = storer ? std::move(storer) : std::make_shared<CascadeDB>();
  s->pusherStorer_ = pushers ? std::move(pushers) : std::make_shared<PusherDB>();
  s->cfg_ = std::move(cfg);
  s->ss_ = std::move(ss);
  s->alarmNotify_ = std::move(alarms);
  s->getVazApi_ = std::move(getVazApi);
  s->cache_ = std::move(redis);
  s->registerHandlers();
  auto udp = s->sip_->ListenUDPServer(":" + s->cfg_.Port);
  if (!udp) {
    slog::Error("ListenUDPServer", "err", udp.error(), "port", s->cfg_.Port);
  } else {
    s->port_ = *udp;
    // the TCP listener takes the same number (also when the configured port was 0)
    if (auto tcp = s->sip_->ListenTCPServer(":" + std::to_string(*udp)); !tcp)
      slog::Error("ListenTCPServer", "err", tcp.error(), "port", *udp);
  }
  s->startAlarmTask();
  return s;
}

CascadeServer::~CascadeServer() { Close(); }

void CascadeServer::Close() {
  if (closed_.exchange(true)) return;
  if (sip_) sip_->Shutdown();
  ctx_.second();
  storer_->Range([](const std::string&, const std::shared_ptr<Cascade>& c) {
    if (c) c->Close();
    return true;
  });
}

std::pair<std::shared_ptr<Cascade>, bool> CascadeServer::GetCascade(const std::string& id) const {
  return storer_->Load(id);
}

std::vector<std::shared_ptr<Cascade>> CascadeServer::GetCascades() const {
  std::vector<std::shared_ptr<Cascade>> out;
  storer_->Range([&](const std::string&, const std::shared_ptr<Cascade>& c) {
    if (c) out.push_back(c);
    return true;
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->RHost > b->RHost; });
  return out;
}

std::expected<std::shared_ptr<Cascade>, Error> CascadeServer::NewCascade(std::shared_ptr<Cascade> c) {
  if (!c) return c;
  // an edit arrives as a new record under the same id: the old one must not go on registering
  if (auto [old, found] = storer_->Load(c->ID); found && old && old != c) {
    old->Close();
    if (hasPlatformConn(old)) closePlatformConn(old);
  }
  storer_->Store(c->ID, c);
  startPlatform(c);
  return c;
}

void CascadeServer::DelCascade(const std::string& id) {
  auto [c, found] = storer_->Load(id);
  if (!found || !c) return;
  stopAllPusher(id);
  c->Close();
  if (hasPlatformConn(c)) {
    if (c->Online) unregisterPlatform(c);
    else closePlatformConn(c);
  }
  storer_->Delete(id);
}

std::expected<std::shared_ptr<Cascade>, Error> CascadeServer::selected(const std::string& id) const {
  auto [c, found] = storer_->Load(id);
  if (!found || !c) return std::unexpected(ErrPlatformNotStored);
  return c;
}

Result CascadeServer::AddChannelWithCascade(const std::string& id, ShareChannel ch) {
  auto c = selected(id);
  if (!c) return std::unexpected(c.error());
  (*c)->WithSelection([&](std::vector<ShareChannel>& list, bool&) {
    bool matched = false;
    for (auto& e : list)
      if (e.PlatformChannelID == ch.PlatformChannelID) {
        e.Enabled = ch.Enabled;
        matched = true;
      }
    if (!matched) list.push_back(std::move(ch));
  });
  return {};
}

Result CascadeServer::DelChannelWithCascade(const std::string& id, const std::string& channel) {
  auto c = selected(id);
  if (!c) return std::unexpected(c.error());
  std::optional<std::string> gone;
  bool all = false;
  (*c)->WithSelection([&](std::vector<ShareChannel>& list, bool& allIn) {
    all = allIn;
    for (auto& e : list)
      if (e.PlatformChannelID == channel) {
        e.Enabled = false;
        gone = e.CustomID.empty() ? e.ChannelID : e.CustomID;
      }
  });
  // outside the selection's lock: the NOTIFY waits for the superior
  if (gone && !all && (*c)->CatalogSubscireStatus) notifyCatalogDelete(*c, *gone);
  return {};
}

Result CascadeServer::EditCustomIDWithCascade(const std::string& id, const std::string& channel,
                                              const std::string& customID) {
  auto c = selected(id);
  if (!c) return std::unexpected(c.error());
  (*c)->WithSelection([&](std::vector<ShareChannel>& list, bool&) {
    auto it = std::find_if(list.begin(), list.end(), [&](const ShareChannel& e) { return e.PlatformChannelID == channel; });
    if (it != list.end()) it->CustomID = customID;
  });
  return {};
}

Result CascadeServer::SetChannelWithCascade(const std::string& id, std::vector<std::shared_ptr<ShareChannel>> list,
                                            bool all) {
  auto c = selected(id);
  if (!c) return std::unexpected(c.error());
  std::vector<ShareChannel> next;
  next.reserve(list.size());
  for (auto& e : list)
    if (e) next.push_back(*e);
  (*c)->WithSelection([&](std::vector<ShareChannel>& sel, bool& allIn) {
    sel = std::move(next);
    allIn = all;
  });
  return {};
}

Result CascadeServer::PushChannelsWithCascade(const std::string& id) {
  auto c = selected(id);
  if (!c) return std::unexpected(c.error());
  return pushCatalog(*c);
}

// ---- seams of the registration, catalog and relay work ----

void CascadeServer::registerHandlers() {}

void CascadeServer::startAlarmTask() {}

void CascadeServer::startPlatform(const std::shared_ptr<Cascade>& c) {
  c->Start([](conc::Context) {});
}

void CascadeServer::unregisterPlatform(const std::shared_ptr<Cascade>& c) { closePlatformConn(c); }

void CascadeServer::closePlatformConn(const std::shared_ptr<Cascade>&) {}

bool CascadeServer::hasPlatformConn(const std::shared_ptr<Cascade>&) const { return false; }

void CascadeServer::stopAllPusher(const std::string&) {}

void CascadeServer::notifyCatalogDelete(const std::shared_ptr<Cascade>&, const std::string&) {}

Result CascadeServer::pushCatalog(const std::shared_ptr<Cascade>& c) {
  if (!c->Online) return std::unexpected(ErrPlatformOffline);
  return {};
}

}  // namespace cascade
