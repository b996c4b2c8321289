// Construction, listeners, registration with digest, the device records and the liveness
// sweep of the built-in GB28181 server, and the small helpers its other files share.
#include "vidadedav/pkg/gb28181/sip/gb_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/rand.h>
#include <pugixml.hpp>

#include <charconv>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/pkg/logger/logger.h"
#include "lib/pkg/system/system.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/gb28181/sip/gb_internal.h"

namespace gbsip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Built on the first call, as a function-local static: initialisation is thread-safe, and it
// avoids depending on the order in which globals of different files are constructed.
vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("sip");
  return l;
}

namespace {

// Levels between two named ones fall to the lower one, since each test is a strict "less than":
// something between info and warn is logged as info, and error or above as error.
vorniklog::Level LevelOf(slog::Level l) {
  if (l < slog::Level::kInfo) return vorniklog::LevelDebug;
  if (l < slog::Level::kWarn) return vorniklog::LevelInfo;
  if (l < slog::Level::kError) return vorniklog::LevelWarn;
  return vorniklog::LevelError;
}

// The SIP library's entries as lines of the stream server log: message, then key=value.
class Logger final : public slog::Handler {
 public:
  // Level filtering is left to the wrapped logger, so the library's lines follow the stream
  // server's own log level.
  explicit Logger(vorniklog::Logger l) : l_(std::move(l)) {}
  bool Enabled(slog::Level l) const override { return l_.Enabled(LevelOf(l)); }
  void Handle(const slog::Record& r) override {
    const auto level = LevelOf(r.level);
    // Checked here again, before any text is built, for a caller that did not ask Enabled first.
    if (!l_.Enabled(level)) return;
    std::string text(r.msg);
    // Attributes bound earlier through WithAttrs come before those of the record itself.
    text += attrs_;
    logger::AppendText(text, "", r.attrs);
    l_.Out(level, text, r.loc);
  }
  std::shared_ptr<slog::Handler> WithAttrs(std::span<const slog::Attr> attrs) const override {
    // Works on a copy, so loggers derived from the same parent do not see each other's attributes.
    // The new ones are rendered to text once here and only appended on each later line.
    auto h = std::make_shared<Logger>(*this);
    logger::AppendText(h->attrs_, "", attrs);
    return h;
  }

 private:
  vorniklog::Logger l_;
  // Already rendered as text, ready to be put after the message.
  std::string attrs_;
};

// sip_log_close keeps the library's lines out of the stream server log: its own text lines
// on standard error instead.
slog::Logger SipLogger(bool sipLogClose) {
  // The separate logger has a fixed info threshold; the other branch takes its level from the
  // stream server log.
  if (sipLogClose)
    return slog::Logger(logger::NewTextLogger(logger::StderrWriter(), {.level = slog::Level::kInfo, .prefix = "svr"}));
  return slog::Logger(std::make_shared<Logger>(Log().WithPrefix("Svr")));
}

}  // namespace

// One random byte is drawn per character and reduced to an index into the alphabet. An empty
// alphabet yields n zeros, and a failing random source throws instead of returning predictable
// text.
std::string randStringBySoure(const std::string& alphabet, size_t n) {
  std::string out(n, '0');
  if (alphabet.empty() || n == 0) return out;
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("random source failed");
  const auto len = static_cast<uint8_t>(alphabet.size());
  for (size_t i = 0; i < n; ++i) out[i] = alphabet[b[i] % (len ? len : 1)];
  return out;
}

std::string Digits(size_t n) { return randStringBySoure("0123456789", n); }

// Children are written in the order given, as direct children of the root; pugixml escapes markup
// characters in the values. For example {"SN", "7"} under Query becomes the line " <SN>7</SN>".
std::string XmlEncode(const std::string& root, const std::vector<std::pair<std::string, std::string>>& children) {
  pugi::xml_document doc;
  auto r = doc.append_child(root.c_str());
  for (const auto& [k, v] : children) r.append_child(k.c_str()).text().set(v.c_str());
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n";
  // The declaration was already written by hand above, so pugixml is told not to add a second one.
  doc.save(out, " ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

bool ValidId(const std::string& id, size_t exact) {
  if (id.empty() || id.size() > 64 || (exact && id.size() != exact)) return false;
  // The unsigned type matters: isalnum has undefined behaviour for negative values, which a plain
  // char can hold for bytes above 127.
  for (unsigned char c : id)
    if (!std::isalnum(c)) return false;
  return true;
}

std::string Redacted(const sip::Message& m) { return m.RedactedString(); }

// The request must have a From header with an address; OnRegister checks this before its path
// leads here.
sip::Address FromAddress(const sip::Request& req) {
  sip::Address a;
  auto* f = req.From();
  a.DisplayName = f->DisplayName;
  // A copy of the URI, so that clearing parameters and headers below leaves the request's own From
  // header as it was received.
  a.Uri = std::make_shared<sip::URI>(*f->Address);
  a.Uri->FUriParams.Clear();
  a.Uri->FHeaders.Clear();
  return a;
}

// A request without a connection counts as "udp", as does anything whose network is not exactly
// "TCP".
std::string Network(const sip::Request& req) {
  auto c = req.GetConnection();
  return c && c->Network() == "TCP" ? "tcp" : "udp";
}

std::string LocalDate(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The re-entrant form fills our own tm, where plain localtime would share one static buffer
  // between threads.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Empty both when no ACK has been recorded for the channel and when that ACK carries no Call-ID.
std::string Channel::GetCallId() const {
  if (!ackReq) return {};
  auto* c = ackReq->GetCallID();
  return c ? c->Value : std::string();
}

// Held by shared pointer so that the cancel posted by Dispose can still reach the timer after the
// server object itself is gone.
struct GB28181Server::Sweep {
  explicit Sweep(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
};

// ---------------------------------------------------------------- construction

GB28181Server::GB28181Server(IPlayObserver* observer, Config conf, asio::any_io_executor ex, ServerOptions opts)
    : obServer_(observer), conf_(std::move(conf)), opts_(std::move(opts)), ex_(ex), deviceNonce_(opts_.nonceLife, opts_.maxNonces) {
  // Empty or zero settings get defaults before anything below reads them. With the default
  // interval of 60 seconds, statusCheck drops a device after more than 180 seconds without a
  // keep-alive.
  if (conf_.ListenAddr.empty()) conf_.ListenAddr = "0.0.0.0";
  if (conf_.SipPort == 0) conf_.SipPort = 5060;
  if (conf_.Serial.empty()) conf_.Serial = "34020000002000000001";
  if (conf_.Realm.empty()) conf_.Realm = "3402000000";
  if (conf_.KeepaliveInterval == 0) conf_.KeepaliveInterval = 60;
  // Empty addresses would leave the Via host and the SDP c= line blank: use the LAN address.
  if (conf_.SipIP.empty()) conf_.SipIP = sys::LocalIP();
  // Falls back to the LAN address by itself: a configured SipIP is not carried over to the media
  // address.
  if (conf_.MediaConfig.MediaIp.empty()) conf_.MediaConfig.MediaIp = sys::LocalIP();
  // Has to be settled before NewServer, which is handed these options. A logger supplied by the
  // caller wins over SipLogClose.
  if (!opts_.sip.logger) opts_.sip.logger = SipLogger(conf_.SipLogClose);
  // Zero leaves the limit already in the options.
  if (conf_.MaxConnsPerIp) opts_.sip.maxConnectionsPerPeer = conf_.MaxConnsPerIp;
  sip_ = sip::Server::NewServer(ex_, conf_.SipIP, opts_.sip);
  sweep_ = std::make_shared<Sweep>(ex_);
}

GB28181Server::~GB28181Server() { Dispose(); }

std::shared_ptr<GB28181Server> GB28181Server::NewGB28181Server(IPlayObserver* observer, Config conf,
                                                               asio::any_io_executor ex, ServerOptions opts) {
  // The constructor is private, which rules out make_shared. Ownership by shared_ptr is required
  // because Start and the coroutines call shared_from_this.
  return std::shared_ptr<GB28181Server>(new GB28181Server(observer, std::move(conf), std::move(ex), std::move(opts)));
}

std::expected<void, std::string> GB28181Server::Start() {
  if (!authOn()) Log().Warn("gb28181 registration without authentication: any device may register");
  // The handlers are stored in sip_, which this server owns; a strong reference in them would form
  // a cycle and the server would never be destroyed.
  std::weak_ptr<GB28181Server> weak = shared_from_this();
  auto route = [weak](void (GB28181Server::*member)(sip::RequestPtr, sip::TransactionPtr)) {
    return [weak, member](sip::RequestPtr req, sip::TransactionPtr tx) {
      if (auto self = weak.lock()) base::RunSafe([&] { ((*self).*member)(std::move(req), std::move(tx)); });
    };
  };
  // Handlers are registered before the listeners open, so the first request to arrive already
  // finds its method.
  sip_->RegistHandler("REGISTER", route(&GB28181Server::OnRegister));
  sip_->RegistHandler("MESSAGE", route(&GB28181Server::OnMessage));
  sip_->RegistHandler("NOTIFY", route(&GB28181Server::OnNotify));
  sip_->RegistHandler("BYE", route(&GB28181Server::OnBye));
  const std::string addr = conf_.ListenAddr + ":" + std::to_string(conf_.SipPort);
  auto u = sip_->ListenUDPServer(addr);
  if (!u) return std::unexpected(u.error());
  Log().Infof(" start sip server listen. addr= {}  network:udp", addr);
  // If TCP fails, the UDP listener is already open and stays so until Dispose, which the
  // destructor also calls.
  auto t = sip_->ListenTCPServer(addr);
  if (!t) return std::unexpected(t.error());
  Log().Infof(" start sip server listen. addr= {}  network:tcp", addr);
  // Started last, so a failed Start leaves no loop behind. The running loop holds a reference to
  // the server; Dispose is what ends it, and dropping the caller's pointer alone does not.
  asio::co_spawn(ex_, sweepLoop(), [](std::exception_ptr e) { base::RecoverFrom(e); });
  return {};
}

void GB28181Server::Dispose() {
  // The destructor calls this as well, so a shutdown after an explicit Dispose must do nothing.
  std::call_once(once_, [this] {
    *alive_ = false;
    auto sw = sweep_;
    // An asio timer must not be used from two threads at once, so the cancel is posted to the
    // executor on which the sweep waits. The lambda owns the timer and does not touch the server.
    asio::post(ex_, [sw] { sw->timer.cancel(); });
    sip_->Shutdown();
  });
}

uint16_t GB28181Server::UDPPort() const { return sip_->Port(); }

size_t GB28181Server::DeviceCount() {
  std::lock_guard l(mu_);
  return devices_.size();
}

template <class T>
T GB28181Server::await(asio::awaitable<T> a) {
  // Blocks the calling thread until the coroutine ends and rethrows its exception. Called on the
  // loop's own thread it would wait for work which that thread has to do itself.
  return asio::co_spawn(ex_, std::move(a), asio::use_future).get();
}
// The template's body is visible only in this file, so its other users link against these
// instantiations; a further result type needs its own line here.
template void GB28181Server::await<void>(asio::awaitable<void>);
template std::expected<bool, std::string> GB28181Server::await(asio::awaitable<std::expected<bool, std::string>>);
template std::expected<void, std::string> GB28181Server::await(asio::awaitable<std::expected<void, std::string>>);

void GB28181Server::respond(const sip::RequestPtr& req, const sip::TransactionPtr& tx, int code, std::string reason,
                            bool registerLog) {
  auto res = sip::NewResponseFromRequest("", *req, code, std::move(reason), "");
  // A failed send is only logged, and the caller is not told. Use tx->Respond directly where later
  // steps depend on the answer having gone out.
  if (auto r = tx->Respond(res); !r) Log().Errorf("{}:{}", registerLog ? "register respond err" : "Respond err", r.error());
}

// ---------------------------------------------------------------- registration

namespace {

// A challenge belongs to the device id and the address it was sent to: a stranger asking for
// the same id neither replaces nor uses up the device's own.
std::string NonceKey(const std::string& id, const sip::Request& req) { return id + "@" + req.Source().ip; }

}  // namespace

// A normal registration passes through here twice: the first REGISTER has no Authorization and
// gets a 401, the second answers that nonce. Id and Expires are checked first, so a malformed
// request gets 400 without using up a nonce.
void GB28181Server::OnRegister(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto* from = req->From();
  if (!from || !from->Address) {
    Log().Error("OnRegister, no from");
    respond(req, tx, 400, "Bad Request", true);
    return;
  }
  const std::string id = from->Address->User();
  Log().Infof("OnRegister id:{} source:{} req:{}", id, req->Source().String(), Redacted(*req));
  // A malformed registration gets an answer, so the device's transaction does not hang.
  if (!ValidId(id, 20)) {
    Log().Errorf("invalid id: {}", id);
    respond(req, tx, 400, "Bad Request", true);
    return;
  }
  auto hs = req->GetHeaders("expires");
  if (hs.empty()) {
    Log().Error("register has no expire header");
    respond(req, tx, 400, "Bad Request", true);
    return;
  }
  int64_t expires = 0;
  // The header may arrive already parsed or as a generic one; the second form is read from its
  // text.
  if (auto* e = dynamic_cast<sip::Expires*>(hs.front())) {
    expires = e->Value;
  } else {
    std::string v = hs.front()->String();
    // Keeps what follows the first colon: "Expires: 3600" gives "3600". Without a colon find
    // returns npos, and npos + 1 wraps to 0, so the whole text is kept.
    v = std::string(sip::text::Trim(v.substr(v.find(':') + 1)));
    int32_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be a number that fits 32 bits: "3600s", an empty value and an
    // overflowing one all end in 400.
    if (ec != std::errc() || p != v.data() + v.size()) {
      Log().Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", v);
      respond(req, tx, 400, "Bad Request", true);
      return;
    }
    expires = n;
  }
  // Every registration answers a challenge first, so the address it claims is its own; with
  // credentials configured the answer must also carry the right digest. Until then nothing of
  // the request reaches the device table.
  auto auths = req->GetHeaders("authorization");
  // Only the first Authorization header counts; one of another header type is treated like none
  // and leads to a challenge.
  auto* g = auths.empty() ? nullptr : dynamic_cast<sip::GenericHeader*>(auths.front());
  if (!g) {
    authUnauthorized(req, tx, id);
    return;
  }
  auto a = sip::Authorization::AuthFromValue(g->Contents);
  // Only the nonce we sent this device at this address last, unexpired and once.
  const bool fresh = deviceNonce_.Take(NonceKey(id, *req), a.nonce, Now());
  if (!fresh || (authOn() && !sip::DigestMatches(a, conf_.Password, "REGISTER"))) {
    authUnauthorized(req, tx, id);
    return;
  }
  if (authOn()) {
    auto res = sip::NewResponseFromRequest("", *req, 200, "OK", "");
    auto to = req->To() ? req->To()->Clone() : nullptr;
    // The To header is rebuilt from a clone, leaving the request untouched; clearing its
    // parameters first ensures that the new tag is the only one.
    res->RemoveHeader("To");
    if (auto* t = dynamic_cast<sip::ToHeader*>(to.get())) {
      t->Params.Clear();
      t->Params.Add("tag", Digits(9));
      res->AppendHeader(std::move(to));
    }
    res->RemoveHeader("Allow");
    // Removed before the new one is added, so that the answer carries a single Expires.
    res->RemoveHeader("Expires");
    res->AppendHeader(std::make_unique<sip::Expires>(3600));
    res->AppendHeader(std::make_unique<sip::GenericHeader>("Date", LocalDate(Now())));
    // The answer goes out before the record is made: if it cannot be sent, the device table stays
    // as it was.
    if (auto r = tx->Respond(res); !r) {
      Log().Errorf("register respond err:{}", r.error());
      return;
    }
    afterRegister(id, *req);
    return;
  }
  // Reached only without configured credentials. Here the requested lifetime decides: non-zero
  // registers the device, zero logs it out below.
  if (expires != 0) {
    auto res = sip::NewResponseFromRequest("", *req, 200, "OK", "");
    if (auto r = tx->Respond(res); !r) {
      Log().Errorf("register respond err:{}", r.error());
      return;
    }
    afterRegister(id, *req);
    return;
  }
  respond(req, tx, 200, "OK", true);
  bool had = false;
  {
    std::lock_guard l(mu_);
    // Logging out an unknown device is no error: it has had its 200 already, and only the log line
    // is left out.
    had = devices_.erase(id) > 0;
  }
  if (had) Log().Infof("Unregister Device, id:{}", id);
}

void GB28181Server::authUnauthorized(const sip::RequestPtr& req, const sip::TransactionPtr& tx, const std::string& id) {
  const std::string nonce = Digits(32);
  // Recorded before the 401 is sent, so that even a very quick answer finds its nonce.
  deviceNonce_.Issue(NonceKey(id, *req), nonce, Now());
  auto res = sip::NewResponseFromRequest("", *req, 401, "Unauthorized", "");
  res->AppendHeader(std::make_unique<sip::GenericHeader>(
      "WWW-Authenticate", "Digest realm=\"" + conf_.Realm + "\",algorithm=MD5,nonce=\"" + nonce + "\""));
  if (auto r = tx->Respond(res); !r) Log().Errorf("register respond err:{}", r.error());
}

void GB28181Server::afterRegister(const std::string& id, const sip::Request& req) {
  bool created = false;
  {
    // Lookup and insertion share one lock, so two registrations of the same id cannot both create
    // a record.
    std::lock_guard l(mu_);
    if (auto it = devices_.find(id); it != devices_.end()) {
      RecoverDevice(*it->second, req);
    } else {
      StoreDevice(id, req);
      created = true;
    }
  }
  // Spawned after the lock is released, because the coroutine may start at once on this thread and
  // mu_ is not recursive. Only a newly created device is synchronised; it is passed by id, as its
  // record may be gone by the time it is needed.
  if (created) asio::co_spawn(ex_, syncChannels(id), [](std::exception_ptr e) { base::RecoverFrom(e); });
}

// The caller holds mu_. For a known id only the contact data and times are refreshed; status,
// registration time and channels stay.
std::shared_ptr<Device> GB28181Server::StoreDevice(const std::string& id, const sip::Request& req) {
  const auto now = Now();
  if (auto it = devices_.find(id); it != devices_.end()) {
    auto& d = *it->second;
    d.LastKeepaliveAt = d.UpdateTime = now;
    d.NetAddr = req.Source();
    d.addr = FromAddress(req);
    d.network = Network(req);
    d.conn = req.GetConnection();
    Log().Infof("UpdateDevice, netaddr:{}", d.NetAddr.String());
    return it->second;
  }
  auto d = std::make_shared<Device>();
  d->Id = id;
  d->RegisterTime = d->UpdateTime = d->LastKeepaliveAt = now;
  d->Status = "REGISTER";
  d->addr = FromAddress(req);
  d->sipIP = conf_.SipIP;
  d->mediaIP = conf_.MediaConfig.MediaIp;
  d->NetAddr = req.Source();
  // The device keeps its own copy of the settings, from which CreateRequest builds our address.
  d->conf = conf_;
  d->network = Network(req);
  d->conn = req.GetConnection();
  Log().Infof("StoreDevice, deviceIp:{} serverIp:{} mediaIp:{} sipIP:{}", d->NetAddr.String(),
              req.Recipient() ? req.Recipient()->Host() : "", d->mediaIP, d->sipIP);
  devices_[id] = d;
  return d;
}

// The caller holds mu_. The record is updated in place, so its channels and request counter
// survive a repeated registration, and the status moves on from "REGISTER" or "OFFLINE".
void GB28181Server::RecoverDevice(Device& d, const sip::Request& req) {
  d.addr = FromAddress(req);
  d.Status = "ONLINE";
  d.sipIP = d.mediaIP = conf_.SipIP;
  d.NetAddr = req.Source();
  d.UpdateTime = Now();
  d.network = Network(req);
  d.conn = req.GetConnection();
  Log().Infof("RecoverDevice, deviceIp:{} serverIp:{} mediaIp:{} sipIP:{}", d.NetAddr.String(),
              req.Recipient() ? req.Recipient()->Host() : "", conf_.SipIP, conf_.SipIP);
}

// ---------------------------------------------------------------- liveness

asio::awaitable<void> GB28181Server::sweepLoop() {
  // Keeps the server, and with it the timer and the device table, alive while the loop is
  // suspended.
  auto self = shared_from_this();
  auto alive = alive_;
  while (*alive) {
    sweep_->timer.expires_after(opts_.sweepEvery);
    boost::system::error_code ec;
    // A cancelled wait comes back as an error code instead of an exception. The code itself is not
    // examined, as the flag tested next decides whether to go on.
    co_await sweep_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!*alive) break;
    statusCheck();
  }
}

void GB28181Server::SweepNow() { statusCheck(); }

// Takes mu_ itself, so it must not be called with the lock held. Two separate clocks are compared:
// the last keep-alive decides on removal, the last update on going offline.
void GB28181Server::statusCheck() {
  const auto now = Now();
  const int64_t limit = 3 * conf_.KeepaliveInterval;
  std::lock_guard l(mu_);
  for (auto it = devices_.begin(); it != devices_.end();) {
    auto& d = *it->second;
    // Fractions are cut off: with a limit of 180, a silence of 180.9 seconds counts as 180 and the
    // device stays; from 181 on it is removed.
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - d.LastKeepaliveAt).count();
    if (silent > limit) {
      Log().Warnf("Device Keepalive timeout, id:{} LastKeepaliveAt:{} updateTime:{}", d.Id, LocalDate(d.LastKeepaliveAt),
                  LocalDate(d.UpdateTime));
      // erase returns the next element, hence the continue past the increment below.
      it = devices_.erase(it);
      continue;
    }
    // An offline device stays in the table, with its channels marked OFF so that they do not
    // qualify for an invitation, until the keep-alive limit removes it.
    if (now - d.UpdateTime > 180s) {
      d.Status = "OFFLINE";
      for (auto& [_, c] : d.channelMap) c->info.Status = "OFF";
      Log().Warnf("Device offline, id:{} registerTime:{} updateTime:{}", d.Id, LocalDate(d.RegisterTime),
                  LocalDate(d.UpdateTime));
    }
    ++it;
  }
  deviceNonce_.Sweep(now);
}

// ---------------------------------------------------------------- requests to devices

sip::RequestPtr GB28181Server::CreateRequest(Device& d, const std::string& method, const std::string& userAgent,
                                             const sip::Address& target) {
  // Increased before use, so a new device's first request has CSeq 1. This changes the record
  // passed in, so a copy such as FindDevice returns would not advance the real counter.
  ++d.sn;
  sip::URI self;
  (void)sip::ParseSipURI("sip:" + d.conf.Serial + "@" + d.conf.SipIP + ":" + std::to_string(d.conf.SipPort), self);
  // The same tag goes into both From and Contact.
  const std::string tag = Digits(9);
  std::vector<sip::HeaderPtr> hs;
  auto via = std::make_unique<sip::ViaHeader>();
  sip::ViaHop hop;
  hop.Transport = d.network == "tcp" ? "TCP" : "UDP";
  hop.Host = d.conf.SipIP;
  via->Hops.push_back(hop);
  hs.push_back(std::move(via));
  auto from = std::make_unique<sip::FromHeader>();
  from->Address = std::make_shared<sip::URI>(self);
  from->Params.Add("tag", tag);
  hs.push_back(std::move(from));
  auto to = std::make_unique<sip::ToHeader>();
  to->DisplayName = target.DisplayName;
  // The target's URI must not be null. To and the request line each get their own copy, so
  // changing one leaves the device's stored address alone.
  to->Address = std::make_shared<sip::URI>(*target.Uri);
  hs.push_back(std::move(to));
  hs.push_back(std::make_unique<sip::CallID>(Digits(10)));
  hs.push_back(std::make_unique<sip::UserAgentHeader>(userAgent));
  auto cseq = std::make_unique<sip::CSeq>();
  cseq->SeqNo = d.sn;
  cseq->MethodName = method;
  hs.push_back(std::move(cseq));
  hs.push_back(std::make_unique<sip::MaxForwards>(70));
  auto contact = std::make_unique<sip::ContactHeader>();
  contact->Address = std::make_shared<sip::URI>(self);
  contact->Params.Add("tag", tag);
  hs.push_back(std::move(contact));
  auto req = sip::Request::New("", method, std::make_shared<sip::URI>(*target.Uri), "SIP/2.0", std::move(hs), "");
  // Sent to the address the device's request was seen to come from, not to the host in its URI,
  // which may not be reachable from here, for example behind NAT.
  req->SetDestination(d.NetAddr);
  // A device registered over TCP is reached through the connection it opened itself.
  req->SetConnection(d.network == "tcp" && d.conn ? d.conn : sip_->UDPConnection());
  return req;
}

// Three outcomes must be told apart: an error text when the request could not be sent, a null
// response when no final answer came, or the final response. A refusal such as 404 is also a
// response, so callers have to check its status.
asio::awaitable<std::expected<sip::ResponsePtr, std::string>> GB28181Server::requestAnswer(sip::RequestPtr req) {
  auto self = shared_from_this();
  auto tx = sip_->Request(req);
  if (!tx) co_return std::unexpected(tx.error());
  // Every request has a time limit, also against a device that only ever says 100.
  auto limit = std::make_shared<asio::steady_timer>(ex_, opts_.answerLimit);
  limit->async_wait([t = *tx](const boost::system::error_code& ec) {
    // Closing the transaction is what ends the wait in the loop below; a cancelled timer arrives
    // with an error code and does nothing.
    if (!ec) t->Close();
  });
  sip::ResponsePtr final;
  while (!final) {
    auto r = co_await (*tx)->GetResponse();
    if (!r) break;
    // Provisional answers such as 100 or 180 are skipped, while 200 and any higher status end the
    // loop.
    if (r->StatusCode() >= 200) final = r;
  }
  // Otherwise the pending handler would hold on to the transaction until the limit ran out.
  limit->cancel();
  co_return final;  // nullptr: no answer in time
}

}  // namespace gbsip
