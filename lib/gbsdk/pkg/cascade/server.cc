// The cascade server: construction on its own SIP server, the platform list, deletion and the
// share selection.
#include <algorithm>

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/cascade/uac.h"
#include "lib/gbsdk/pkg/gosip/server.h"

namespace cascade {

namespace {

// Authorization values are not shown in the SIP trace.
std::string Redacted(const std::string& text) {
  std::string out = text;
  for (const char* name : {"\r\nAuthorization: ", "\r\nProxy-Authorization: "}) {
    for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
      const size_t start = at + std::string_view(name).size();
      const size_t end = out.find("\r\n", start);
      out.replace(start, (end == std::string::npos ? out.size() : end) - start, "<redacted>");
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<CascadeServer> NewCascadeServer(boost::asio::any_io_executor ex, Config cfg,
                                                std::shared_ptr<gosip::Server> ss, std::shared_ptr<RedisClient> redis,
                                                std::shared_ptr<CascadeStorer> storer,
                                                std::shared_ptr<PusherStorer> pushers,
                                                std::shared_ptr<AlarmChan> alarms, GetVazApi getVazApi,
                                                SipTrace trace, Options opt) {
  std::shared_ptr<CascadeServer> s(new CascadeServer());
  s->addr_.DisplayName = std::string("sipserver");
  s->addr_.Uri = std::make_shared<sip::URI>();
  s->addr_.Uri->FUser = cfg.ID;
  s->addr_.Uri->FHost = cfg.IP;
  sip::ServerOptions o;
  if (trace) o.trace = [trace = std::move(trace)](const std::string& text) { trace(Redacted(text)); };
  s->sip_ = sip::Server::NewServer(ex, cfg.IP, std::move(o));
  s->storer_ = storer ? std::move(storer) : std::make_shared<CascadeDB>();
  s->pusherStorer_ = pushers ? std::move(pushers) : std::make_shared<PusherDB>();
  s->cfg_ = std::move(cfg);
  s->opt_ = std::move(opt);
  s->timers_ = std::make_shared<Timers>();
  s->ss_ = std::move(ss);
  s->alarmNotify_ = std::move(alarms);
  s->getVazApi_ = std::move(getVazApi);
  s->cache_ = std::move(redis);
  s->uac_ = std::make_shared<Uac>(s->sip_, s->ss_, s->opt_, s->timers_);
  if (s->ss_) {
    std::weak_ptr<Uac> uac = s->uac_;
    s->ss_->ScanUacTask = [uac](const std::string& first, const std::string& second, const std::string& cmd,
                                const sip::RequestPtr& req, const sip::TransactionPtr& tx) {
      auto u = uac.lock();
      return u && u->ScanTask(first, second, cmd, req, tx);
    };
  }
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
  if (s->ss_) {
    std::weak_ptr<CascadeServer> weak = s;
    s->ss_->NotifyCasacdes = [weak](const gosip::AlarmNotify& a) {
      if (auto self = weak.lock()) self->onDeviceAlarm(a);
    };
  }
  return s;
}

CascadeServer::~CascadeServer() { Close(); }

asio::any_io_executor CascadeServer::Executor() const { return sip_->Executor(); }

void CascadeServer::registerHandlers() {
  std::weak_ptr<CascadeServer> weak = weak_from_this();
  auto route = [weak](auto member, const char* what) {
    return [weak, member, what](sip::RequestPtr req, sip::TransactionPtr tx) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->spawn(((*self).*member)(std::move(req), std::move(tx)), what);
    };
  };
  sip_->RegistHandler("MESSAGE", route(&CascadeServer::onMessage, "handlerCascadeMessage"));
  sip_->RegistHandler("INVITE", route(&CascadeServer::handlerCascadeInvite, "handlerCascadeInvite"));
  sip_->RegistHandler("BYE", route(&CascadeServer::handlerCascadeBye, "handlerCascadeBye"));
  sip_->RegistHandler("ACK", route(&CascadeServer::handlerAck, "handlerAck"));
  sip_->RegistHandler("SUBSCRIBE", route(&CascadeServer::handlerSubscire, "handlerSubscire"));
  sip_->RegistHandler("INFO", route(&CascadeServer::handlerInfo, "handlerInfo"));
}

void CascadeServer::Close() {
  if (closed_.exchange(true)) return;
  if (ss_) {
    ss_->ScanUacTask = nullptr;
    ss_->NotifyCasacdes = nullptr;
  }
  ctx_.second();
  if (timers_) timers_->Close();
  storer_->Range([this](const std::string&, const std::shared_ptr<Cascade>& c) {
    if (c) {
      c->Close();
      closePlatformConn(c);
    }
    return true;
  });
  if (sip_) sip_->Shutdown();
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
  c->SetStatus("准备中...");
  // an edit arrives as a new record under the same id: the old one must not go on registering
  if (auto [old, found] = storer_->Load(c->ID); found && old && old != c) {
    old->Close();
    closePlatformConn(old);
  }
  storer_->Store(c->ID, c);
  if (!closed_) startPlatform(c);
  if (!c->Enable) c->SetStatus("暂停");
  return c;
}

namespace {

asio::awaitable<void> Unregister(std::shared_ptr<CascadeServer> s, std::shared_ptr<Cascade> c) {
  if (auto r = co_await s->Register2(c, false); !r) slog::Warn("Register2", slog::Err(r.error()), "cascadeID", c->ID);
  s->CascadeOFFLine(c);  // the connection is closed once the attempt has ended
}

}  // namespace

void CascadeServer::DelCascade(const std::string& id) {
  auto [c, found] = storer_->Load(id);
  if (!found || !c) return;
  spawn(StopAllPusher(id), "StopAllPusher");
  c->Close();
  if (c->GetLink().conn) {
    if (c->Online && !closed_) spawn(Unregister(shared_from_this(), c), "Unregister");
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
  // the NOTIFY waits for the superior: it goes out in a task of its own
  if (gone && !all && (*c)->CatalogSubscireStatus) spawn(notifyCatalogDelete(*c, *gone), "notifyCatalogDelete");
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
  // the only build failure; the slices go out in a task of their own (each waits for the superior)
  if (!(*c)->Online) return std::unexpected(ErrPlatformOffline);
  spawn(pushCatalog(*c), "PushChannelsWithCascade");
  return {};
}

}  // namespace cascade
