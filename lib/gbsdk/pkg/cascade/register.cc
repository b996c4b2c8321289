// Registration and keep-alive toward each superior: one tick task per platform, the
// connection from its local port, REGISTER with the digest answer, the Keepalive MESSAGE, and
// finding the platform a superior's request comes from.
#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/gbsdk/pkg/gosip/s/manscdp.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/util/genneral.h"
#include "lib/pkg/system/system.h"

namespace cascade {

inline const Error kStatusTimeout = "请求超时，上级平台无响应，请检查本地 SIP IP";

void CascadeServer::startPlatform(const std::shared_ptr<Cascade>& c) {
  std::weak_ptr<CascadeServer> weak = weak_from_this();
  c->Start([weak, c](conc::Context ctx) {
    if (auto s = weak.lock()) s->spawn(s->tickTask(c, std::move(ctx)), "tickTask");
  });
}

asio::awaitable<void> CascadeServer::tickTask(std::shared_ptr<Cascade> c, conc::Context ctx) {
  // only what is copied here is read between ticks: the server may be gone then
  std::weak_ptr<CascadeServer> weak = weak_from_this();
  auto timers = timers_;
  const Options o = opt_;
  while (co_await timers->Sleep(o.tick, ctx)) {
    auto s = weak.lock();
    if (!s) co_return;
    const int64_t now = NowUnix(o);
    if (!c->Enable) {
      if (!co_await timers->Sleep(o.pauseDisabled, ctx)) co_return;
      continue;
    }
    if (now - c->LastRegistryTime >= c->RegisterExpire - 5) {
      auto r = co_await s->Register2(c, true);
      if (!r) {
        slog::Error("Register2", slog::Err(r.error()), "cascadeID", c->ID);
        s.reset();
        if (!co_await timers->Sleep(o.pauseFailed, ctx)) co_return;
      } else {
        c->LastRegistryTime = now;
      }
    } else if (c->Online && now - c->LastKeepAliveTime >= c->KeepaliveTimeSec) {
      if (auto r = co_await s->cascadeKeepalive2(c); !r)
        slog::Error("cascadeKeepalive2", slog::Err(r.error()), "cascadeID", c->ID);
      else
        c->LastKeepAliveTime = now;
    }
  }
}

namespace {

sip::Address SipAddr(const std::string& user, const std::string& host, std::optional<uint16_t> port = {}) {
  sip::Address a;
  a.Uri = std::make_shared<sip::URI>();
  a.Uri->FUser = user;
  a.Uri->FHost = host;
  a.Uri->FPort = port;
  return a;
}

// The Authorization header for the superior's challenge; the digest URI names its host and port.
sip::HeaderPtr generalAuthHeader(const Cascade& c, const std::string& challenge) {
  auto a = sip::Authorization::AuthFromValue(challenge);
  if (!c.UserName.empty()) a.username = c.UserName;
  a.password = c.Password;
  a.method = "REGISTER";
  a.uri = "sip:" + c.ID + "@" + c.RHost + ":" + c.RPort;
  a.response = a.Resp("");
  return std::make_unique<sip::GenericHeader>("Authorization", a.String());
}

std::string Network(const Link& l, const Cascade& c) {
  if (l.conn) return l.conn->Network();
  return c.IsTCP ? "TCP" : "UDP";
}

}  // namespace

sip::RequestPtr CascadeServer::newPlatformRequest(const Cascade& c, const Link& l, const std::string& method,
                                                  std::string contentType, std::string body) const {
  if (!l.addr || !l.fromAddr || !l.addr->Uri) return nullptr;
  auto b = sip::NewHeaderBuilder();
  b.SetTo(CloneAddr(*l.addr, false)).SetFrom(CloneAddr(*l.fromAddr, false));
  b.SetTransport(Network(l, c));
  b.AddVia2(sip::ViaHop{});
  if (!contentType.empty()) b.SetContentType(std::move(contentType));
  b.SetMethod(method);
  auto req = sip::Request::New("", method, std::make_shared<sip::URI>(*l.addr->Uri), "SIP/2.0", b.Build(), "");
  req->SetBody(std::move(body), true);
  req->SetDestination(l.source);
  req->SetConnection(PlatformConn(l));
  return req;
}

asio::awaitable<CascadeServer::Answer> CascadeServer::requestAndWait(sip::RequestPtr req) {
  auto self = shared_from_this();
  Answer a;
  if (!req) {
    a.err = ErrCascadeNotExist;
    co_return a;
  }
  // over UDP every request leaves by the cascade port's socket
  if ((!req->GetConnection() || req->GetConnection()->Network() == "UDP") && !sip_->UDPConnection()) {
    a.err = "cascade port is not bound";
    co_return a;
  }
  auto tx = sip_->Request(req);
  if (!tx) {
    a.err = tx.error();
    co_return a;
  }
  a.sent = true;
  auto [res, err] = co_await WaitFinal(*tx, opt_.answerLimit);
  a.res = std::move(res);
  a.err = std::move(err);
  co_return a;
}

asio::awaitable<Result> CascadeServer::Register2(std::shared_ptr<Cascade> c, bool reg) {
  auto self = shared_from_this();
  if (!c) co_return std::unexpected(std::string("cascade is nil"));
  if (!c->GetLink().conn) {
    if (auto r = co_await connectCascade(c); !r) {
      c->SetStatus(r.error());
      co_return std::unexpected("connectCascade " + r.error());
    }
  }
  Link l;
  c->UpdateLink([&](Link& link) {
    link.addr = SipAddr(c->ID, c->Domain);
    link.fromAddr = SipAddr(c->UserName, cfg_.IP, static_cast<uint16_t>(link.localPort));
    l = link;
  });
  c->SetStatus("开始注册");
  c->registering = true;
  struct Registering {
    Cascade& c;
    ~Registering() { c.registering = false; }
  } registering{*c};
  auto b = sip::NewHeaderBuilder();
  b.SetTo(*l.addr).SetFrom(*l.fromAddr).SetContact(*l.fromAddr);
  b.SetTransport(Network(l, *c));
  b.AddVia2(sip::ViaHop{});
  b.SetMethod("REGISTER");
  auto req = sip::Request::New("", "REGISTER", std::make_shared<sip::URI>(*l.addr->Uri), "SIP/2.0", b.Build(), "");
  req->AppendHeader(std::make_unique<sip::Expires>(reg ? static_cast<uint32_t>(std::max<int64_t>(c->RegisterExpire, 0)) : 0));
  req->SetBody("", true);
  req->SetDestination(l.source);
  req->SetConnection(PlatformConn(l));

  auto registered = [&] {
    if (reg) {
      c->LastRegistryTime = NowUnix(opt_);
      CascadeOnLine(c);
    } else {
      CascadeOFFLine(c);
    }
    return Result{};
  };
  auto a = co_await requestAndWait(req);
  if (!a.sent) {
    slog::Warn("Register send failed", "cascadeID", c->ID, slog::Err(*a.err));
    co_return std::unexpected(*a.err);
  }
  if (a.err) {
    c->SetStatus(*a.err);
    slog::Warn("Register send failed", "cascadeID", c->ID, slog::Err(*a.err));
  }
  if (!a.res) {
    c->SetStatus(kStatusTimeout);
    co_return std::unexpected(ErrRespIsNil);
  }
  const int code = a.res->StatusCode();
  if (code == 200) co_return registered();
  if (code == 400) {
    c->SetStatus("上级平台返回错误");
    slog::Warn("Cascade Register failed", "CascadeID", c->ID, "Status", static_cast<int64_t>(code), "Reason",
               a.res->Reason());
    co_return std::unexpected(a.res->Reason());
  }
  if (code != 401) {
    slog::Warn("Cascade Register", "Status", static_cast<int64_t>(code));
    co_return std::unexpected(a.res->Reason());
  }
  auto challenges = a.res->GetHeaders("www-authenticate");
  auto* g = challenges.empty() ? nullptr : dynamic_cast<sip::GenericHeader*>(challenges.front());
  if (!g) {
    c->SetStatus("未找到鉴权信息");
    co_return Result{};
  }
  // the answer to the challenge is a new transaction of the same call: a superior that
  // matches by branch would take the old one's for a retransmission
  auto again = req->Clone();
  again->AppendHeader(generalAuthHeader(*c, g->Contents));
  if (auto* cseq = again->GetCSeq()) cseq->SeqNo += 1;
  if (auto* hop = again->GetViaHop()) {
    hop->Params = sip::Params();
    hop->Params->Add("branch", sip::GenerateBranch());
  }
  again->SetDestination(l.source);
  again->SetConnection(PlatformConn(l));
  a = co_await requestAndWait(again);
  if (!a.sent) {
    slog::Warn("Register send failed", "cascadeID", c->ID, slog::Err(*a.err));
    co_return std::unexpected(*a.err);
  }
  if (a.err) {
    c->SetStatus(*a.err);
    slog::Warn("Register send failed", "cascadeID", c->ID, slog::Err(*a.err));
  }
  if (!a.res) {
    c->SetStatus(kStatusTimeout);
    co_return std::unexpected(ErrRespIsNil);
  }
  if (a.res->StatusCode() == 200) co_return registered();
  c->SetStatus(a.res->Reason());
  slog::Warn("Cascade Register failed", "CascadeID", c->ID, "Status", static_cast<int64_t>(a.res->StatusCode()),
             "Reason", a.res->Reason());
  co_return std::unexpected(a.res->Reason());
}

asio::awaitable<Result> CascadeServer::connectCascade(std::shared_ptr<Cascade> c) {
  auto self = shared_from_this();
  const std::string host = c->LocalIP.empty() || c->LocalIP == cfg_.IP ? "0.0.0.0" : "";
  const bool tcp = c->IsTCP;
  auto next = [&](int64_t p) { return p + 1 > cfg_.End ? cfg_.Start : p + 1; };
  int64_t port = c->GetLink().localPort;
  if (port == 0) port = c->LocalPort;
  if (port == 0)
    port = cfg_.End < cfg_.Start ? 0
                                 : cfg_.Start + static_cast<int64_t>(util::RandomBelow(
                                                    static_cast<uint64_t>(cfg_.End - cfg_.Start + 1)));
  for (int i = 0; i < 10 && sys::PortUsed(tcp ? "tcp" : "udp", port); ++i) port = next(port);
  if (port < 0 || port > 65535) {
    slog::Error(tcp ? "connectCascade.ResolveUDPAddr failed" : " connectCascade.ResolveUDPAddr failed", "cascadeID",
                c->ID, "err", "invalid port " + std::to_string(port));
    co_return std::unexpected(std::string("无法解析本地地址"));
  }
  c->UpdateLink([&](Link& l) { l.localPort = port; });
  sip::NetAddr local{host == "0.0.0.0" ? host : std::string(), static_cast<uint16_t>(port)};
  auto d = co_await sip_->DialFrom(tcp ? "TCP" : "UDP", local, c->RHost, c->RPort, opt_.dialLimit);
  if (!d) {
    if (!tcp) slog::Error("connectCascade.DialUDP", "cascadeID", c->ID, "err", d.error());
    c->UpdateLink([&](Link& l) { l.localPort = next(port); });
    co_return std::unexpected(tcp ? d.error() : d.error() + ", 重试中");
  }
  c->UpdateLink([&](Link& l) {
    if (l.conn) l.conn->Close();
    l.conn = d->conn;
    l.source = d->remote;
    l.localIP = host.empty() ? "0.0.0.0" : host;
  });
  co_return Result{};
}

asio::awaitable<Result> CascadeServer::sendKeepalive(std::shared_ptr<Cascade> c) {
  auto body = ManscdpBody("Notify",
                          {{"CmdType", "Keepalive"}, {"SN", sip::RandomSN()}, {"DeviceID", c->UserName}, {"Status", "OK"}});
  auto a = co_await requestAndWait(
      newPlatformRequest(*c, c->GetLink(), "MESSAGE", std::string(sip::ContentTypeMANSCDP), std::move(body)));
  if (a.err) co_return std::unexpected(*a.err);
  co_return Result{};
}

asio::awaitable<Result> CascadeServer::cascadeKeepalive2(std::shared_ptr<Cascade> c) {
  auto self = shared_from_this();
  auto [stored, found] = storer_->Load(c->ID);
  if (!found || stored != c || !c->Online) {
    slog::Warn("cascadeKeepalive", "cascade", c->ID, "keepAlive", "Exit");
    co_return Result{};
  }
  if (auto r = co_await sendKeepalive(c); !r) {
    c->SetStatus("KeepAlive:" + r.error());
    if (c->keepaliveFaildCount.fetch_add(1) + 1 >= 3) c->Online = false;
    co_return r;
  }
  c->SetStatus("OK");
  co_return Result{};
}

void CascadeServer::CascadeOnLine(const std::shared_ptr<Cascade>& c) {
  c->SetStatus("OK");
  c->Online = true;
  c->keepaliveFaildCount = 0;
}

asio::awaitable<bool> CascadeServer::Settled(std::shared_ptr<Cascade> c) {
  if (c->Online) co_return true;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 100 && c->registering && !c->Online; ++i) {
    t.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return c->Online.load();
}

void CascadeServer::CascadeOFFLine(const std::shared_ptr<Cascade>& c) {
  c->Online = false;
  spawn(StopAllPusher(c->ID), "StopAllPusher");
  closePlatformConn(c);
  c->LastRegistryTime = 0;
}

void CascadeServer::closePlatformConn(const std::shared_ptr<Cascade>& c) {
  std::shared_ptr<sip::Connection> conn;
  c->UpdateLink([&](Link& l) { conn = std::exchange(l.conn, nullptr); });
  if (conn) conn->Close();
}

std::expected<std::shared_ptr<Cascade>, Error> CascadeServer::parseCascadeFromRequest(const sip::Request& req) const {
  auto* from = req.From();
  if (!from || !from->Address) return std::unexpected(ErrCascadeNotExist);
  const std::string user = from->Address->User();
  slog::Debug("parseCascadeFromRequest", "address", user);
  auto [c, found] = storer_->Load(user);
  if (found && c) {
    auto l = c->GetLink();
    if (l.addr && !l.source.ip.empty() && l.source.ip == req.Source().ip) return c;
  }
  slog::Warn("getCascadeFromReq", "cascadeID", user);
  return std::unexpected(ErrCascadeNotExist);
}

std::expected<int64_t, Error> CascadeServer::getExpiresFromReq(const sip::Request& req) {
  auto hs = req.GetHeaders("expires");
  if (hs.empty()) return std::unexpected(std::string("headers == nil"));
  if (auto* e = dynamic_cast<sip::Expires*>(hs.front())) return static_cast<int64_t>(e->Value);
  // a value the parser kept as text
  std::string v = hs.front()->String();
  v = v.substr(v.find(':') + 1);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  try {
    size_t used = 0;
    auto n = std::stoll(v, &used);
    if (used != v.size()) throw std::invalid_argument(v);
    return n;
  } catch (const std::exception&) {
    return std::unexpected("strconv.Atoi: parsing \"" + v + "\": invalid syntax");
  }
}

}  // namespace cascade
