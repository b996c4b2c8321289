#include "vidadedav/pkg/rtc/gateway.h"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include "platform/http/context.h"
#include "platform/http/deferred.h"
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

void Reply(http::ResponseWriter& w, int status) {
  w.WriteHeader(status);
  w.WriteHeaderNow();
}

}  // namespace

// A data-channel request waiting for its stream: on a timer, its answer deferred.
struct Gateway::StreamWait {
  StreamWait(boost::asio::any_io_executor ex, std::shared_ptr<SubSession> s, http::DeferredAnswer a)
      : timer(std::move(ex)), session(std::move(s)), answer(std::move(a)) {}
  boost::asio::steady_timer timer;
  std::shared_ptr<SubSession> session;
  http::DeferredAnswer answer;
  int tried = 1;
};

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
  Reply(c.Writer(), 200);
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
    Log().Errorf("inavlid url:{}", base::RedactSecretInUrl(raw));
    Reply(c.Writer(), 400);
    return;
  }
  auto pc = newPeer(c);
  if (!pc) return;
  if (whep) return handleWHEP(c, std::move(pc), std::move(*parsed));
  handleWHIP(c, std::move(pc), std::move(*parsed));
}

std::shared_ptr<PeerConnection> Gateway::newPeer(http::Context& c) {
  auto fail = [&c](int status) -> std::shared_ptr<PeerConnection> {
    Reply(c.Writer(), status);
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
    // The peer's fault: told so, with what was wrong.
    Log().Errorf("create peer connection failed, err:{}", offer.error().Text());
    c.Writer().Headers().Set("Content-Type", "text/plain; charset=utf-8");
    c.Writer().WriteHeader(400);
    (void)c.Writer().Write(offer.error().Text());
    return nullptr;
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
  auto ctx = observer_->GetSdpCtx(s->AppName(), s->StreamName());
  if (ctx || option_.streamAttempts <= 1) return answerDatachannel(c.Writer(), std::move(s), std::move(ctx));
  // A stream being started (an on-demand pull) is waited for on a timer; the request waits
  // for its answer without a handler thread. Where it cannot wait so, one look must do.
  auto later = http::DeferAnswer(c.Writer());
  if (!later) return answerDatachannel(c.Writer(), std::move(s), std::nullopt);
  waitStream(std::make_shared<StreamWait>(option_.nextLoop(), std::move(s), std::move(*later)));
}

void Gateway::waitStream(std::shared_ptr<StreamWait> w) {
  w->timer.expires_after(option_.streamPause);
  w->timer.async_wait([this, w](const boost::system::error_code&) {
    std::optional<sdp::LogicContext> ctx;
    if (w->tried < option_.streamAttempts) {
      ++w->tried;
      ctx = observer_->GetSdpCtx(w->session->AppName(), w->session->StreamName());
      if (!ctx) return waitStream(w);
    }
    answerDatachannel(*w->answer.writer, w->session, std::move(ctx));
    w->answer.finish();
  });
}

void Gateway::answerDatachannel(http::ResponseWriter& w, std::shared_ptr<SubSession> s,
                                std::optional<sdp::LogicContext> ctx) {
  if (!ctx) {
    s->Logger().Errorf("get sdp context failed. appname={}, streamname={}", s->AppName(), s->StreamName());
    Reply(w, 500);
    s->Dispose();
    return;
  }
  s->SetSdpCtx(std::move(*ctx));
  std::string id = answer(w, s, "datachannel");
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
std::string Gateway::answer(http::ResponseWriter& w, const std::shared_ptr<S>& s, std::string_view kind) {
  std::string sdp = s->GetAnswerSDP();
  if (sdp.empty()) {
    // A player whose offer takes none of the stream's codecs is told so; other failures are ours.
    std::string why;
    if constexpr (requires { s->Refusal(); }) why = s->Refusal();
    if (why.empty()) {
      Reply(w, 500);
    } else {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(406);
      (void)w.Write(why);
    }
    s->Dispose();
    return {};
  }
  std::weak_ptr<S> ws = s;
  std::string id = remember([ws] {
    if (auto p = ws.lock()) p->Dispose();
  });
  w.Headers().Set("Location", fmt::format("{}/{}", kind, id));
  // Browser players read the session's address from another origin.
  w.Headers().Set("Access-Control-Expose-Headers", "Location");
  w.Headers().Set("Content-Type", "application/sdp");
  w.WriteHeader(201);
  (void)w.Write(sdp);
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
  std::string id = answer(c.Writer(), s, "whip");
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
    Reply(c.Writer(), 500);
    s->Dispose();
    return;
  }
  s->SetSdpCtx(std::move(*ctx));
  std::string id = answer(c.Writer(), s, "whep");
  if (id.empty()) return;
  s->Logger().Infof("webrtc sub session send sdp");
  if (!admit(s, id, observer_->OnNewRtcSubSession(s))) return;
  s->OnEnd([this, id] { forget(id); });
  s->RunLoop();
}

}  // namespace rtc
