// Construction, loops, registration, keep-alive and the status sweep of the device server.
#include "lib/gbsdk/pkg/gosip/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/gosip/s/auth.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/util/genneral.h"
#include "lib/pkg/conc/executor.h"
#include "lib/pkg/logger/slog.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"

namespace gosip {

using namespace std::chrono_literals;

void LogTask(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    slog::Error("gb28181 task failed", "task", std::string(what), slog::Err(ex.what()));
  } catch (...) {
    slog::Error("gb28181 task failed", "task", std::string(what));
  }
}

asio::awaitable<void> AllOf(asio::any_io_executor ex, std::vector<asio::awaitable<void>> tasks, std::string what) {
  auto left = std::make_shared<size_t>(tasks.size());
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (auto& t : tasks)
    asio::co_spawn(ex, std::move(t), [left, done, what](std::exception_ptr e) {
      LogTask(what, e);
      if (--*left == 0) done->cancel();
    });
  if (*left > 0) {
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// ---- Observer ----

struct Observer::Waiter {
  std::string id;
  bool done = false;
  std::vector<std::string> args;
  asio::steady_timer timer;
  Waiter(std::string i, asio::any_io_executor ex) : id(std::move(i)), timer(std::move(ex)) {}
};

std::shared_ptr<Observer::Waiter> Observer::Add(const std::string& id, asio::any_io_executor ex) {
  auto w = std::make_shared<Waiter>(id, std::move(ex));
  w->timer.expires_at(asio::steady_timer::time_point::max());
  waiters_.emplace(id, w);
  return w;
}

asio::awaitable<std::vector<std::string>> Observer::Wait(std::shared_ptr<Waiter> w, std::chrono::milliseconds limit) {
  if (!w->done) {
    w->timer.expires_after(limit);
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  auto [b, e] = waiters_.equal_range(w->id);
  for (auto it = b; it != e; ++it)
    if (it->second == w) {
      waiters_.erase(it);
      break;
    }
  co_return w->args;
}

void Observer::Notify(const std::string& id, std::vector<std::string> args) {
  auto [b, e] = waiters_.equal_range(id);
  for (auto it = b; it != e; ++it) {
    if (it->second->done) continue;
    it->second->done = true;
    it->second->args = args;
    it->second->timer.cancel();
  }
}

void Observer::Remove(const std::shared_ptr<Waiter>& w) {
  auto [b, e] = waiters_.equal_range(w->id);
  for (auto it = b; it != e; ++it)
    if (it->second == w) {
      waiters_.erase(it);
      return;
    }
}

// ---- construction ----

Server::Server(asio::any_io_executor ex, std::shared_ptr<Config> cfg, Options opts)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      alive_(std::make_shared<bool>(true)),
      nonces_(opts_.nonceLife, opts_.maxNonces) {
  clock_ = opts_.clock ? opts_.clock : conc::SystemClockPtr();
  sip::LocalUserAgent = cfg_->UserAgent;
  sip_ = sip::Server::NewServer(std::move(ex), cfg_->Host, opts_.sip);
  ex_ = sip_->Executor();
  auto file = opts_.snapshotFile.empty() ? std::filesystem::current_path() / "temporary" / ".devices.dat"
                                         : opts_.snapshotFile;
  db_ = std::make_unique<DeviceDB>(file);
  streams_ = std::make_unique<StreamDB>(opts_.streamSnapshotFile.empty()
                                            ? std::filesystem::current_path() / "temporary" / ".streams.dat"
                                            : opts_.streamSnapshotFile);
  base::HttpClientSettings hs;
  hs.connectTimeout = 10s;
  hs.requestTimeout = 10s;
  hs.maxIdleConns = 20;
  hs.maxIdleConnsPerHost = 20;
  hs.maxConnsPerHost = 100;
  hs.idleConnTimeout = 30s;
  hs.maxResponseBytes = 1 << 20;
  http_ = std::make_unique<base::HttpClient>(hs);
  catalog_ = std::make_unique<Collector<std::shared_ptr<Channel>>>(
      [](const auto& a, const auto& b) { return a->ChannelID == b->ChannelID; });
  recordInfo_ = std::make_unique<Collector<Record>>([](const Record& a, const Record& b) {
    if (a.StartTime != b.StartTime) return false;
    return !(a.FileSize && b.FileSize && a.FileSize != b.FileSize);
  });
}

Server::~Server() = default;

std::shared_ptr<Server> Server::NewServer(asio::any_io_executor ex, std::shared_ptr<Config> cfg, Options opts) {
  std::shared_ptr<Server> s(new Server(std::move(ex), std::move(cfg), std::move(opts)));
  if (s->cfg_->Password.empty()) {
    if (s->cfg_->AllowRegisterWithoutPassword)
      slog::Warn("Sip.Password 为空：没有单独密码的设备无需鉴权即可注册");
    else
      slog::Warn("Sip.Password 为空且未允许免密注册：没有单独密码的设备无法注册");
  }
  // Devices read from the snapshot that were heard from within the keep-alive limit stay
  // online (the sweep takes them offline if they stay silent); the others are offline until
  // they are heard from again.
  slog::Info("状态处理", "len", static_cast<int64_t>(s->db_->Len()));
  const auto now = s->Now();
  for (auto& d : s->db_->All()) {
    if (d->RegisterOnline && now - d->HeartbeatAt <= kHeartbeatLimit) {
      d->Unconfirmed = true;
      continue;
    }
    slog::Info("服务重启，设备状态同步", "deviceID", d->device.DeviceID);
    s->statusChange(d, false, "信令服务关闭");
  }
  s->ReloadConfig();
  std::weak_ptr<Server> weak = s;
  auto route = [weak](auto member) {
    return [weak, member](sip::RequestPtr req, sip::TransactionPtr tx) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      asio::co_spawn(self->ex_, ((*self).*member)(std::move(req), std::move(tx)),
                     [](std::exception_ptr e) { LogTask("sip request", e); });
    };
  };
  s->sip_->RegistHandler("REGISTER", route(&Server::handlerRegister));
  s->sip_->RegistHandler("MESSAGE", route(&Server::handlerMessage));
  s->sip_->RegistHandler("NOTIFY", route(&Server::handlerNotify));
  s->sip_->RegistHandler("BYE", route(&Server::handlerBye));
  s->sip_->RegistHandler("ACK", route(&Server::handlerAck));
  s->sip_->RegistHandler("INVITE", route(&Server::handlerInvite));
  auto spawn = [&](asio::awaitable<void> a, const char* what) {
    asio::co_spawn(s->ex_, std::move(a), [what](std::exception_ptr e) { LogTask(what, e); });
  };
  spawn(s->sweepLoop(), "SyncDeviceStatus");
  spawn(s->subscribeLoop(), "flushSubscribe");
  spawn(s->snapshotLoop(), "devices.dat");
  spawn(s->collectorLoop(), "collector");
  spawn(s->streamSnapshotLoop(), "streams.dat");
  return s;
}

std::expected<uint16_t, std::string> Server::Reload() {
  sip_->ServerClose();
  auto u = sip_->ListenUDPServer(":" + cfg_->Port);
  if (!u) {
    slog::Error("ListenUDPServer", slog::Err(u.error()));
    return u;
  }
  auto t = sip_->ListenTCPServer(":" + std::to_string(*u));
  if (!t) {
    slog::Error("ListenTCPServer", slog::Err(t.error()));
    return std::unexpected(t.error());
  }
  return *u;
}

void Server::ReloadConfig() {
  if (cfg_->PortStart == 0 || cfg_->PortEnd == 0 || cfg_->PortEnd <= cfg_->PortStart) {
    cfg_->PortStart = 20000;
    cfg_->PortEnd = 30000;
  }
  addr_ = sip::Address{};
  sip::URI uri;
  if (sip::ParseSipURI("sip:" + cfg_->ID + "@" + cfg_->Host + ":" + cfg_->Port, uri)) {
    addr_.Uri = std::make_shared<sip::URI>(std::move(uri));
  } else {
    addr_.Uri = std::make_shared<sip::URI>();
  }
}

void Server::Close() {
  auto* strand = ex_.target<asio::strand<asio::any_io_executor>>();
  const bool onLoop = strand && strand->running_in_this_thread();
  if (!onLoop && !onStrand([this] { return closed_; })) {
    // devices stop sending once their sessions are ended
    auto f = asio::co_spawn(ex_, StopAllStreams(), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) slog::Warn("StopAllStreams", "msg", "still running at close");
  }
  onStrand([this] {
    if (closed_) return 0;
    closed_ = true;
    *alive_ = false;
    for (auto& w : timers_)
      if (auto t = w.lock()) t->cancel();
    closeAllTalks();
    return 0;
  });
  std::error_code ec;
  if (db_->Len() > 0 || std::filesystem::exists(db_->File(), ec))
    if (auto r = WriteSnapshot(); !r) slog::Error("WriteFile", slog::Err(r.error()));
  if (streams_->Dirty() || std::filesystem::exists(streams_->File(), ec)) {
    auto bytes = onStrand([this] { return streams_->Snapshot(); });
    if (bytes) {
      if (auto w = WriteFileAtomic(streams_->File(), *bytes); !w) slog::Error("WriteFile", slog::Err(w.error()));
    }
  }
  slog::Info("TCPListenner Has Been Closed");
  sip_->Shutdown();
  // transactions end at once on shutdown; their tasks get a moment to unwind
  for (int i = 0; i < 200 && (sip_->LiveTransactions() || sip_->TCPConnections()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::optional<IPC> Server::GetDevice(const std::string& id) {
  return onStrand([&]() -> std::optional<IPC> {
    auto d = db_->Load(id);
    if (!d) return std::nullopt;
    IPC copy = *d;
    for (auto& c : copy.Channels) c = std::make_shared<Channel>(*c);
    return copy;
  });
}

std::vector<IPC> Server::Devices() {
  return onStrand([&] {
    std::vector<IPC> out;
    for (auto& d : db_->All()) out.push_back(*d);
    return out;
  });
}

void Server::Requery(const std::string& id) {
  asio::post(ex_, [self = shared_from_this(), id] {
    if (auto d = self->db_->Load(id); d && d->RegisterOnline) d->Unconfirmed = true;
  });
}

void Server::SweepNow() {
  onStrand([this] {
    sweepPass();
    return 0;
  });
}

void Server::FlushSubscribeNow() {
  auto self = shared_from_this();
  asio::co_spawn(ex_, flushSubscribe(), asio::use_future).get();
}

Result SnapshotWriter::Write(uint64_t gen, const std::filesystem::path& file,
                             const std::vector<std::pair<std::string, std::string>>& entries) {
  std::lock_guard l(mu);
  if (gen <= written) return {};  // a newer state is on disk already
  auto bytes = EncodeSnapshot(entries);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto w = WriteFileAtomic(file, *bytes); !w) return std::unexpected(w.error());
  written = gen;
  return {};
}

Result Server::WriteSnapshot() {
  auto [gen, entries] = onStrand([this] { return std::pair{++writer_->taken, db_->SnapshotEntries()}; });
  auto w = writer_->Write(gen, db_->File(), entries);
  if (!w) {
    db_->Touch();  // still pending: the next period tries again
    return std::unexpected(w.error());
  }
  return {};
}

// ---- loops ----

asio::awaitable<bool> Server::tick(std::chrono::milliseconds d) {
  auto alive = alive_;
  if (!*alive) co_return false;
  auto t = std::make_shared<asio::steady_timer>(ex_, d);
  auto it = timers_.insert(timers_.end(), t);
  boost::system::error_code ec;
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (*alive) timers_.erase(it);  // Close empties nothing; the list stays valid while alive
  co_return *alive;
}

asio::awaitable<void> Server::sweepLoop() {
  auto self = shared_from_this();
  while (co_await tick(opts_.sweepEvery)) sweepPass();
  slog::Info("SIP Server", "SyncDeviceStatus", "Has Been Close");
}

void Server::sweepPass() {
  auto now = Now();
  for (auto& d : db_->All()) {
    auto elapsed = now - d->HeartbeatAt;
    if (elapsed > kHeartbeatLimit && d->RegisterOnline) {
      slog::Debug("心跳超时离线", "device_id", d->device.DeviceID, "offline_duration", elapsed);
      statusChange(d, false, "心跳超时离线");
    } else if (d->HeartbeatAt != Time{} && elapsed > std::chrono::hours(24 * 30)) {
      db_->DeleteByID(d->device.DeviceID);
    }
  }
  nonces_.Sweep(now);
  std::erase_if(limiter_, [&](auto& e) { return now - e.second.last > 120s; });
}

asio::awaitable<void> Server::snapshotLoop() {
  auto self = shared_from_this();
  while (co_await tick(db_->Len() >= 300 ? opts_.snapshotEvery * 10 : opts_.snapshotEvery)) {
    if (!db_->Dirty()) continue;
    // The records are read here; encoding and the synced write of a large registry take
    // seconds, so they run on the blocking pool and the loop goes on serving devices.
    auto entries = std::make_shared<std::vector<std::pair<std::string, std::string>>>(db_->SnapshotEntries());
    uint64_t gen = ++writer_->taken;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
    conc::PostBlocking([entries, gen, failed, done, writer = writer_, file = db_->File()] {
      if (auto w = writer->Write(gen, file, *entries); !w) {
        slog::Error("WriteFile", slog::Err(w.error()));
        *failed = true;
      }
      asio::post(done->get_executor(), [done] { done->cancel(); });
    });
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (*failed) db_->Touch();  // still pending: the next period tries again
  }
}

asio::awaitable<void> Server::collectorLoop() {
  auto self = shared_from_this();
  while (co_await tick(2s)) {
    auto now = Now();
    for (auto& [k, v] : catalog_->Expired(now)) deliverCatalog(k, std::move(v));
    for (auto& [k, v] : recordInfo_->Expired(now)) deliverRecords(k, std::move(v));
  }
}

// ---- status ----

void Server::statusChange(const std::shared_ptr<IPC>& d, bool online, const std::string& reason) {
  slog::Debug("statusChange", "reason", reason, "deviceID", d->device.DeviceID, "oldStatus", d->RegisterOnline);
  if (online != d->RegisterOnline || (online && d->Unconfirmed)) {
    d->RegisterOnline = online;
    d->Unconfirmed = false;
    slog::Debug("statusChange 状态变化，通知回调", "reason", reason, "deviceID", d->device.DeviceID);
    if (opts_.onStatusChange) opts_.onStatusChange(*d, online, reason);
  }
  if (online) d->HeartbeatAt = Now();
  db_->Store(d->device.DeviceID, d);
}

void Server::respond(const sip::RequestPtr& req, const sip::TransactionPtr& tx, int code, std::string reason,
                     std::string body) {
  auto res = sip::NewResponseFromRequest("", *req, code, std::move(reason), std::move(body));
  if (auto r = tx->Respond(res); !r) slog::Warn("respond", slog::Err(r.error()));
}

bool Server::parseDevicesFromReqeust(const sip::Request& req, Device& d) {
  auto* from = req.From();
  if (!from) {
    slog::Warn("not found from header from request");
    return false;
  }
  if (!from->Address || !from->Address->FUser || from->Address->FUser->empty()) {
    slog::Warn("not found from user from request");
    return false;
  }
  auto* hop = req.GetViaHop();
  if (!hop) {
    slog::Info("not found ViaHop from request");
    return false;
  }
  d.DeviceID = *from->Address->FUser;
  d.Region = from->Address->FHost;
  d.Host = hop->Host;
  d.Port = hop->Port ? std::to_string(*hop->Port) : "";
  auto place = [&](const std::string& host) {
    if (host.empty()) return;
    (util::IsPrivateIP(host) ? d.IIP : d.EIP) = host;
  };
  place(d.Host);
  place(req.Source().ip);
  for (auto* h : req.GetHeaders("expires")) {
    if (auto* e = dynamic_cast<sip::Expires*>(h)) d.Expire = std::to_string(e->Value);
    else if (auto* g = dynamic_cast<sip::GenericHeader*>(h)) d.Expire = g->Contents;
  }
  d.ProtocolType = hop->Transport;
  d.URIStr = from->Address->String();
  auto a = std::make_shared<sip::Address>();
  a->DisplayName = from->DisplayName;
  a->Uri = std::make_shared<sip::URI>(*from->Address);
  a->Params = from->Params;
  d.addr = std::move(a);
  d.Source = !req.Source().ip.empty() ? req.Source().String() : d.Host + ":" + d.Port;
  d.source = req.Source();
  d.conn = req.GetConnection();
  d.ConnNetwork = d.conn ? d.conn->Network() : "UDP";
  for (auto* h : req.GetHeaders("x-gb-ver")) {
    std::string v;
    if (auto* x = dynamic_cast<sip::XGBVer*>(h)) v = x->Value;
    else if (auto* g = dynamic_cast<sip::GenericHeader*>(h)) v = g->Contents;
    while (!v.empty() && v.back() == ' ') v.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    d.SipVersion = v == "1.0" ? "2011" : v == "2.0" ? "2016" : v == "3.0" ? "2022" : "";
  }
  for (auto* h : req.GetHeaders("user-agent")) {
    std::string v;
    if (auto* u = dynamic_cast<sip::UserAgentHeader*>(h)) v = u->Value;
    else if (auto* g = dynamic_cast<sip::GenericHeader*>(h)) v = g->Contents;
    if (v.find(':') == std::string::npos) d.UserAgent = v;
  }
  return true;
}

bool Server::fromRegisteredPeer(const IPC& d, const sip::Request& req) const {
  const auto& dev = d.device;
  if (dev.conn) {
    if (dev.conn->Network() == "TCP") return req.GetConnection() == dev.conn;
    return req.GetConnection() && req.GetConnection()->Network() == "UDP" && req.Source() == dev.source;
  }
  // read from the snapshot: only the host it last registered from
  auto colon = dev.Source.rfind(':');
  return colon != std::string::npos && dev.Source.substr(0, colon) == req.Source().ip;
}

// ---- registration ----

bool IsDeviceID(const std::string& id) {
  if (id.size() < 12 || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c)) return false;
  return true;
}

namespace {

// A challenge belongs to the device id and the address it was sent to: a stranger asking for
// the same id neither replaces nor uses up the device's own.
std::string NonceKey(const std::string& deviceID, const sip::Request& req) {
  return deviceID + "@" + req.Source().ip;
}

constexpr double kRegisterBurst = 6, kRegisterRefillPerSecond = 0.1;

}  // namespace

void Server::rejectAuth(const sip::RequestPtr& req, const sip::TransactionPtr& tx, const std::string& deviceID,
                        bool stale) {
  auto nonce = util::GenerateRandomString(24);
  nonces_.Issue(NonceKey(deviceID, *req), nonce, Now());
  auto res = sip::NewResponseFromRequest("", *req, 401, "Unauthorized", "");
  std::string v = "Digest nonce=\"" + nonce + "\", algorithm=MD5, realm=\"" + cfg_->Domain + "\",qop=\"auth\"";
  if (stale) v += ",stale=TRUE";
  res->AppendHeader(std::make_unique<sip::GenericHeader>("WWW-Authenticate", v));
  if (auto r = tx->Respond(res); !r) slog::Warn("respond", slog::Err(r.error()));
}

bool Server::verifyAuth(const sip::Request& req, sip::Authorization a, const std::string& user,
                        const std::string& password) {
  // Digest material (response, nonces, password length) stays out of the log.
  slog::Info("auth", "uri", a.uri, "method", req.Method(), "deviceID", user, "source", req.Source().String(),
             "username", a.username);
  if (!user.empty()) a.username = user;
  return sip::DigestMatches(std::move(a), password, req.Method());
}

bool Server::registerBlocked(const std::string& key) {
  auto it = limiter_.find(key);
  if (it == limiter_.end()) return false;
  auto& b = it->second;
  auto now = Now();
  double add = std::chrono::duration<double>(now - b.last).count() * kRegisterRefillPerSecond;
  b.tokens = std::min(kRegisterBurst, b.tokens + std::max(0.0, add));
  b.last = now;
  return b.tokens < 1;
}

void Server::registerFailed(const std::string& key) {
  if (limiter_.size() >= opts_.maxRegisterFailures && !limiter_.contains(key)) {
    // senders whose bucket has filled again tell nothing; then the first in order makes room
    auto now = Now();
    std::erase_if(limiter_, [&](auto& e) {
      return e.second.tokens + std::chrono::duration<double>(now - e.second.last).count() * kRegisterRefillPerSecond >=
             kRegisterBurst;
    });
    if (limiter_.size() >= opts_.maxRegisterFailures) limiter_.erase(limiter_.begin());
  }
  (void)registerBlocked(key);  // refills an existing bucket up to now
  auto it = limiter_.try_emplace(key, Bucket{kRegisterBurst, Now()}).first;
  it->second.tokens = std::max(0.0, it->second.tokens - 1);
}

asio::awaitable<void> Server::handlerRegister(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto self = shared_from_this();
  Device sender;
  if (!parseDevicesFromReqeust(*req, sender)) co_return;
  if (!IsDeviceID(sender.DeviceID)) {
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  auto now = Now();
  // Until the sender has answered our challenge (and, with a password, proved it), nothing it
  // sent reaches the registry: no record is made, none is changed. A failed answer is kept in
  // the record only when it came from the device's own registered address (the challenge's
  // round trip shows the address is the sender's); a bare REGISTER is only challenged.
  auto auths = req->GetHeaders("authorization");
  auto* g = auths.empty() ? nullptr : dynamic_cast<sip::GenericHeader*>(auths.front());
  if (!g) {
    rejectAuth(req, tx, sender.DeviceID, false);
    co_return;
  }
  auto a = sip::Authorization::AuthFromValue(g->Contents);
  if (!nonces_.Take(NonceKey(sender.DeviceID, *req), a.nonce, now)) {
    // not a nonce of ours for this sender, used already or expired: a fresh challenge
    rejectAuth(req, tx, sender.DeviceID, true);
    co_return;
  }
  // Only an answer to our own challenge asks the application (its store) for the device.
  RegisterOutput out;
  if (opts_.onRegister) {
    RegisterInput asked{sender.DeviceID, req->Source().String()};  // no temporary in the co_await (g++ 12)
    auto [o, err] = co_await askRegister(asked);
    if (err) slog::Error("onRegisterNotify", slog::Err(*err));
    out = std::move(o);
  }
  std::string password = !out.Password.empty() ? out.Password : cfg_->Password;
  const bool open = password.empty() && cfg_->AllowRegisterWithoutPassword;
  auto d = db_->Load(sender.DeviceID);
  auto recordFailure = [&](const char* what) {
    if (d && fromRegisteredPeer(*d, *req)) d->RegisterErr(now, what);
  };
  if (!open) {
    const std::string failKey = req->Source().ip + "|" + sender.DeviceID;
    if (registerBlocked(failKey)) {
      recordFailure("注册频繁");
      respond(req, tx, 400, "注册频繁，请稍后再试");
      co_return;
    }
    if (password.empty() || !verifyAuth(*req, std::move(a), sender.DeviceID, password)) {
      registerFailed(failKey);
      recordFailure("密码校验失败");
      respond(req, tx, 400, "Wrong password");
      co_return;
    }
  }
  if (!d) {
    d = IPC::NewIPC(sender.DeviceID, now);
    db_->Store(sender.DeviceID, d);
  }
  d->device.CopyWithConnInfo(sender);
  d->RegisterAt = now;
  d->LastRegisterSIP = req->String();
  auto res = sip::NewResponseFromRequest("", *req, 200, "OK", "");
  res->AppendHeader(std::make_unique<sip::GenericHeader>("Date", DateText(now)));
  if (auto r = tx->Respond(res); !r) slog::Warn("respond", slog::Err(r.error()));
  std::string expire = sender.Expire;
  while (!expire.empty() && expire.back() == ' ') expire.pop_back();
  while (!expire.empty() && expire.front() == ' ') expire.erase(0, 1);
  if (expire == "0") {
    d->RegisterSuccess(now, "注销成功");
    slog::Info("设备注销成功", "deviceID", sender.DeviceID);
    statusChange(d, false, "设备注销离线");
    co_return;
  }
  d->device = sender;
  d->RegisterSuccess(now, "注册成功");
  slog::Info("设备注册成功", "DeviceID", sender.DeviceID);
  statusChange(d, true, "设备注册上线");
  asio::co_spawn(ex_, afterRegister(d, out), [](std::exception_ptr e) { LogTask("afterRegister", e); });
}

asio::awaitable<std::pair<RegisterOutput, std::optional<Error>>> Server::askRegister(RegisterInput in) {
  // A store that a writer holds (SQLite) would stall every device on this loop for seconds.
  auto out = std::make_shared<std::pair<RegisterOutput, std::optional<Error>>>();
  auto done = std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max());
  auto input = std::make_shared<const RegisterInput>(in);
  conc::PostBlocking([fn = opts_.onRegister, input, out, done] {
    try {
      *out = fn(*input);
    } catch (const std::exception& e) {
      out->second = Error(e.what());
    }
    asio::post(done->get_executor(), [done] { done->cancel(); });
  });
  boost::system::error_code ec;
  co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::move(*out);
}

asio::awaitable<void> Server::afterRegister(std::shared_ptr<IPC> d, RegisterOutput out) {
  auto self = shared_from_this();
  asio::co_spawn(ex_, endRestoredStreams(d->device.DeviceID), [](std::exception_ptr e) { LogTask("restored", e); });
  (void)co_await sipDeviceInfo(d);
  (void)co_await sipDeviceStatus(d);
  auto catalog = [](std::shared_ptr<Server> s, std::shared_ptr<IPC> d) -> asio::awaitable<void> {
    (void)co_await s->sipCatalog(d);
    if (!co_await s->tick(s->opts_.catalogRetry)) co_return;
    if (d->Channels.empty()) (void)co_await s->sipCatalog(d);
  };
  asio::co_spawn(ex_, catalog(self, d), [](std::exception_ptr e) { LogTask("catalog", e); });
  auto id = d->device.DeviceID;
  auto want = [](int v) { return v == 1; };
  if (out.AlarmSubscribe) {
    if (auto r = co_await SubscriteAlarm(id, id, want(out.AlarmSubscribe)); !r)
      slog::Error("SubscriteAlarm", slog::Err(r.error()));
  }
  if (out.CatelogSubscribe) {
    if (auto r = co_await SubscribeCatalog(id, want(out.CatelogSubscribe)); !r)
      slog::Error("SubscribeCatalog", slog::Err(r.error()));
  }
  if (out.PositionSubscribe) {
    if (auto r = co_await SubscribePosition(id, want(out.PositionSubscribe)); !r)
      slog::Error("SubscribePosition", slog::Err(r.error()));
  }
}

asio::awaitable<void> Server::sipMessageKeepalive(sip::RequestPtr req, sip::TransactionPtr tx,
                                                  std::shared_ptr<IPC> d, Device sender) {
  pugi::xml_document doc;
  if (auto r = DecodeBody(req->Body(), doc); !r) {
    respond(req, tx, 401, r.error());
    slog::Error("keepalive", slog::Err(r.error()), "deviceID", sender.DeviceID);
    co_return;
  }
  d->device.CopyWithConnInfo(sender);
  if (opts_.onRegister) {
    RegisterInput asked{sender.DeviceID, req->Source().String()};  // no temporary in the co_await (g++ 12)
    auto [o, err] = co_await askRegister(asked);
    if (!err) {
      d->device.AlarmStatus = o.AlarmSubscribe == 1;
      slog::Info("sipMessageKeepalive", "deviceID", sender.DeviceID, "AlarmStaus",
                 static_cast<int64_t>(o.AlarmSubscribe));
    }
  }
  if (!d->RegisterStatus.empty()) {
    rejectAuth(req, tx, sender.DeviceID, false);
    slog::Error("keepalive", slog::Err("设备未注册"), "deviceID", sender.DeviceID);
    co_return;
  }
  bool wasOnline = d->RegisterOnline && !d->Unconfirmed;
  statusChange(d, true, "设备心跳快速上线");
  if (!wasOnline) {
    (void)co_await sipDeviceInfo(d);
    (void)co_await sipCatalog(d);
  }
  d->HeartbeatHistory.Push(Stamp14(d->HeartbeatAt));
  respond(req, tx, 200, "OK");
  if (d->Channels.empty() || Now() - d->ChannelUpdatedAt >= 70min) (void)co_await sipCatalog(d);
  if (!d->Status.contains("Status") || d->Status["Status"] == "") (void)co_await sipDeviceStatus(d);
}

}  // namespace gosip
