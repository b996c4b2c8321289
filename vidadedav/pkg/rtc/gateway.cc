#include "vidadedav/pkg/rtc/gateway.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <thread>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "vidadedav/pkg/base/log.h"

namespace rtc {

namespace {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = base::Log().WithPrefix("rtc");
  return l;
}

std::string RandomId() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}

}  // namespace

std::unique_ptr<Gateway> Gateway::New(GatewayOption o, IRtcServerHandlerObserver* observer) {
  auto udp = Server::NewServer(o.natToIps, o.udpPort, o.tcpPort, o.nextLoop(), o.timeouts.ice);
  if (!udp) return nullptr;
  return std::unique_ptr<Gateway>(new Gateway(std::move(o), observer, std::move(udp)));
}

Gateway::Gateway(GatewayOption o, IRtcServerHandlerObserver* observer, std::shared_ptr<Server> udp)
    : option_(std::move(o)), observer_(observer), udp_(std::move(udp)) {}

Gateway::~Gateway() { udp_->Close(); }

size_t Gateway::LiveSessions() {
  std::lock_guard lk(mu_);
  return enders_.size();
}

std::string Gateway::remember(std::function<void()> end) {
  std::string id = RandomId();
  std::lock_guard lk(mu_);
  enders_[id] = std::move(end);
  return id;
}

void Gateway::forget(const std::string& id) {
  std::lock_guard lk(mu_);
  enders_.erase(id);
}

void Gateway::AddRouter(http::Router& r) {
  r.POST("/live/:streamname", [this](http::Context& c) { handleRTC(c); });
  r.OPTIONS("/live/:streamname", [](http::Context& c) { c.String(200, "OK"); });
  // The session addresses ("whep/<id>", "whip/<id>" beside the stream's) end their session.
  r.DELETE("/live/*path", [this](http::Context& c) { deleteRTC(c); });
  r.POST("/webrtc/play/live/:streamname", [this](http::Context& c) { handleDatachannel(c); });
  r.OPTIONS("/webrtc/play/live/:streamname", [](http::Context& c) { c.String(200, "OK"); });
  r.DELETE("/webrtc/play/live/*path", [this](http::Context& c) { deleteRTC(c); });
}

void Gateway::deleteRTC(http::Context& c) {
  std::string_view p = c.Param("path");
  std::function<void()> end;
  for (std::string_view pre : {"/whep/", "/whip/", "/datachannel/"}) {
    if (!p.starts_with(pre)) continue;
    std::string id(p.substr(pre.size()));
    std::lock_guard lk(mu_);
    auto it = enders_.find(id);
    if (it != enders_.end()) {
      end = std::move(it->second);
      enders_.erase(it);
    }
  }
  if (end) end();
  c.Status(200);
  c.Writer().WriteHeaderNow();
}

// The request's address as the player sees it; none (and no status set) when it does not parse.
static std::optional<base::UrlContext> RequestUrl(http::Context& c, std::string& raw) {
  raw = fmt::format("{}://{}{}", c.IsTLS() ? "https" : "http", c.Host(), c.Req().target);
  auto parsed = base::ParseUrl(raw, 80);
  if (parsed.err) {
    Log().Errorf("parse url. err={}", parsed.err.Text());
    return std::nullopt;
  }
  return std::move(parsed.ctx);
}

void Gateway::handleRTC(http::Context& c) {
  std::string raw;
  auto parsed = RequestUrl(c, raw);
  if (!parsed) return;
  const std::string& last = parsed->LastItemOfPath;
  bool whip = last.ends_with(".whip"), whep = last.ends_with(".whep");
  if (!whip && !whep) {
    Log().Errorf("inavlid url:{}", raw);
    c.Status(400);
    c.Writer().WriteHeaderNow();
    return;
  }
  auto pc = newPeer(c);
  if (!pc) return;
  if (whep) return handleWHEP(c, std::move(pc), std::move(*parsed));
  handleWHIP(c, std::move(pc), std::move(*parsed));
}

std::shared_ptr<PeerConnection> Gateway::newPeer(http::Context& c) {
  auto fail = [&c](int status) -> std::shared_ptr<PeerConnection> {
    c.Status(status);
    c.Writer().WriteHeaderNow();
    return nullptr;
  };
  if (c.BodyTooLarge()) {
    Log().Errorf("get body failed, err:{}", "body too large");
    return fail(400);
  }
  if (c.Body().empty()) {
    Log().Errorf("sdp is empty");
    return fail(204);
  }
  auto offer = ParseSdpOffer(c.Body());
  if (!offer) {
    Log().Errorf("create peer connection failed, err:{}", offer.error().Text());
    return fail(500);
  }
  return std::make_shared<PeerConnection>(udp_, option_.nextLoop(), std::move(*offer), option_.timeouts);
}

void Gateway::handleDatachannel(http::Context& c) {
  std::string raw;
  auto parsed = RequestUrl(c, raw);
  if (!parsed) return;
  auto pc = newPeer(c);
  if (!pc) return;
  auto s = std::make_shared<SubSession>(observer_, std::string(c.RemoteAddr()), std::move(pc), false, true,
                                        std::move(*parsed));
  // A stream being started (an on-demand pull) is waited for; this handler may block.
  std::optional<sdp::LogicContext> ctx;
  for (int i = 0; i < option_.streamAttempts; i++) {
    ctx = observer_->GetSdpCtx(s->AppName(), s->StreamName());
    if (ctx) break;
    std::this_thread::sleep_for(option_.streamPause);
  }
  if (!ctx) {
    s->Logger().Errorf("get sdp context failed. appname={}, streamname={}", s->AppName(), s->StreamName());
    c.Status(500);
    c.Writer().WriteHeaderNow();
    s->Dispose();
    return;
  }
  s->SetSdpCtx(std::move(*ctx));
  std::string id = answer(c, s, "datachannel");
  if (id.empty()) return;
  s->Logger().Infof("webrtc sub datachannel session send sdp");
  s->OnEnd([this, id, s] {
    forget(id);
    s->Logger().Infof("webrtc sub datachannel session loop done. err=rtc sub close, state:{}",
                      static_cast<int>(PcState::kClosed));
  });
  s->RunLoop();
}

// Answers 201 with the session's address, or 500 without an answer; the id that a DELETE
// names, empty when refused.
template <class S>
std::string Gateway::answer(http::Context& c, const std::shared_ptr<S>& s, std::string_view kind) {
  std::string sdp = s->GetAnswerSDP();
  if (sdp.empty()) {
    c.Status(500);
    c.Writer().WriteHeaderNow();
    s->Dispose();
    return {};
  }
  std::weak_ptr<S> w = s;
  std::string id = remember([w] {
    if (auto p = w.lock()) p->Dispose();
  });
  c.Header("Location", fmt::format("{}/{}", kind, id));
  c.Data(201, "application/sdp", sdp);
  return id;
}

template <class S>
bool Gateway::admit(const std::shared_ptr<S>& s, const std::string& id, Error err) {
  if (!err) return true;
  s->Logger().Warnf("[{}] dispose by observer. err={}", s->UniqueKey(), err.Text());
  forget(id);
  s->Dispose();
  return false;
}

void Gateway::handleWHIP(http::Context& c, std::shared_ptr<PeerConnection> pc, base::UrlContext url) {
  auto s = std::make_shared<PubSession>(std::string(c.RemoteAddr()), std::move(pc), std::move(url));
  std::string id = answer(c, s, "whip");
  if (id.empty() || !admit(s, id, observer_->OnNewRtcPubSession(s))) return;
  // The session's end: the observer's removal, then dispose (the session holds itself
  // through its connection's handlers until then).
  s->OnEnd([this, id, s] {
    forget(id);
    s->Logger().Infof("webrtc pub session loop done. err={}", "rtc pub session close");
    observer_->OnDelRtcPubSession(s);
  });
  s->RunLoop();
}

void Gateway::handleWHEP(http::Context& c, std::shared_ptr<PeerConnection> pc, base::UrlContext url) {
  bool safari = c.GetHeader("User-Agent").find("Safari") != std::string_view::npos;
  auto s = std::make_shared<SubSession>(observer_, std::string(c.RemoteAddr()), std::move(pc), safari, false, url);
  auto ctx = observer_->GetSdpCtx(s->AppName(), s->StreamName());
  if (!ctx) {
    s->Logger().Errorf("get sdp context failed. appname={}, streamname={}", s->AppName(), s->StreamName());
    c.Status(500);
    c.Writer().WriteHeaderNow();
    s->Dispose();
    return;
  }
  s->SetSdpCtx(std::move(*ctx));
  std::string id = answer(c, s, "whep");
  if (id.empty()) return;
  s->Logger().Infof("webrtc sub session send sdp");
  if (!admit(s, id, observer_->OnNewRtcSubSession(s))) return;
  s->OnEnd([this, id] { forget(id); });
  s->RunLoop();
}

}  // namespace rtc
