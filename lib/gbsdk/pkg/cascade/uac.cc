// The relay between superiors and devices: forwarding a superior's request to a device, the
// relay table that carries the device's own answers (MESSAGE) and audio INVITE back up.
#include "lib/gbsdk/pkg/cascade/uac.h"

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/sdp/sdp.h"
#include "lib/gbsdk/pkg/util/genneral.h"

namespace cascade {

// Carries SIP requests between a superior platform and the devices behind its shared channels.
// NotifyTransferToDevice stores a Task under channel id and command, then has Uas send the request
// to the device. When the device later sends its own request, ScanTask finds the Task and spawns
// DoTask, which rebuilds the request for the superior and answers the device with what the
// superior returned. A relayed INVITE also leaves a prepared BYE, which TakeBye hands out for the
// same superior. The maps are guarded by mu_, and lookups in the device store are run on the
// device server's executor through On.
inline constexpr std::string_view kRelayReason = "relay relay relay";

Uac::Uac(std::shared_ptr<sip::Server> cascadeSip, std::shared_ptr<gosip::Server> deviceSip, Options o,
         std::shared_ptr<Timers> timers)
    : CascadeSip(std::move(cascadeSip)), DeviceSip(std::move(deviceSip)), opt_(std::move(o)), timers_(std::move(timers)) {}

namespace {

// Takes its arguments by value, so they live in the coroutine while it runs on another executor.
asio::awaitable<bool> Known(std::shared_ptr<gosip::Server> ss, std::string device) {
  co_return ss->Store().Load(device) != nullptr;
}

// Holds the Uac weakly, so a pending expiry does not keep it alive. The result of Sleep is
// ignored: the entry is removed both when its time is up and when the timers are closed.
asio::awaitable<void> Expire(std::weak_ptr<Uac> uac, std::shared_ptr<Timers> timers, std::chrono::milliseconds life,
                             std::string key, uint64_t gen) {
  (void)co_await timers->Sleep(life);
  if (auto u = uac.lock()) u->DeleteTask(key, gen);
}

}  // namespace

uint64_t Uac::AddTask(const std::string& key, Task t) {
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    // Generations start at 1, which leaves 0 free as DeleteTask's wildcard.
    gen = ++gen_;
    // The replaced entry's Expire keeps sleeping, but its older generation will not match this
    // one.
    Tasks[key] = Entry{std::move(t), gen};
  }
  // each entry lives its own span from its addition (a replacement is not cut short by the
  // entry it replaced)
  asio::co_spawn(CascadeSip->Executor(), Expire(weak_from_this(), timers_, opt_.relayTaskLife, key, gen),
                 LogDone("DeleteTask"));
  return gen;
}

// The generation protects a newer entry under the same key. If a key was added as generation 5 and
// again as 6, the expiry of 5 finds 6 and leaves it in place.
void Uac::DeleteTask(const std::string& key, uint64_t gen) {
  bool exists = false;
  {
    std::lock_guard l(mu_);
    auto it = Tasks.find(key);
    exists = it != Tasks.end();
    if (exists && (gen == 0 || it->second.gen == gen)) Tasks.erase(it);
  }
  // The flag logged says whether the key was present, not whether the entry was erased.
  slog::Info("DeleteTask", "key", key, "exits", exists);
}

// Returns a copy, so the caller can use it after the lock is released even if the entry is
// replaced or expires.
std::optional<Task> Uac::LoadTask(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = Tasks.find(key);
  if (it == Tasks.end()) return std::nullopt;
  return it->second.t;
}

size_t Uac::Len() const {
  std::lock_guard l(mu_);
  return Tasks.size();
}

// Tries the sender's id, then the second id: with ids A and B and command Invite the keys are
// A_Invite and B_Invite. A match stays in the table, so further requests from that device under
// the same key are relayed too until the entry is deleted.
bool Uac::ScanTask(const std::string& first, const std::string& second, const std::string& cmd,
                   const sip::RequestPtr& req, const std::shared_ptr<sip::Transaction>& tx) {
  for (const auto* id : {&first, &second}) {
    if (id->empty()) continue;
    auto t = LoadTask(*id + "_" + cmd);
    // only the device the request went to answers it (first is the sender's id)
    if (!t || t->DeviceID != first) continue;
    // Runs as a separate coroutine on the cascade executor; true therefore means that the relay
    // was started, not that the superior has answered.
    asio::co_spawn(CascadeSip->Executor(), DoTask(req, *id, std::move(*t), tx), LogDone("DoTask"));
    return true;
  }
  return false;
}

// Builds the superior's version of the request from the Task's addresses and the device's body,
// then lets the method decide how the exchange goes on. Methods other than MESSAGE and INVITE end
// here.
asio::awaitable<void> Uac::DoTask(sip::RequestPtr req, std::string id, Task t, std::shared_ptr<sip::Transaction> tx) {
  // Keeps the Uac alive across the waits below.
  auto self = shared_from_this();
  if (t.Method != "MESSAGE" && t.Method != "INVITE") co_return;
  auto b = sip::NewHeaderBuilder();
  b.SetFrom(t.From).SetTo(t.To).SetMethod(t.Method);
  // PlatformConn leaves CConn null unless the link is TCP, and null means UDP here.
  b.SetTransport(t.CConn ? t.CConn->Network() : "UDP");
  b.AddVia2(sip::ViaHop{});
  sip::Address contact{t.From.DisplayName, std::make_shared<sip::URI>(t.URI), {}};
  b.SetContact(contact);
  std::string body = req->Body();
  if (t.Method == "MESSAGE") {
    // the superior knows the channel by its custom ID
    body = ReplaceFirst(std::move(body), BodyElement(body, "DeviceID"), t.ChannelID);
    b.SetContentType(std::string(sip::ContentTypeMANSCDP));
  } else {
    b.SetContentType(std::string(sip::ContentTypeSDP));
  }
  auto newReq = sip::Request::New("", t.Method, std::make_shared<sip::URI>(t.URI), req->SipVersion(), b.Build(), "");
  newReq->SetBody(std::move(body), true);
  newReq->SetConnection(t.CConn);
  newReq->SetDestination(t.CSource);
  if (t.Method == "MESSAGE") co_await handlerMessage(newReq, req, tx);
  else co_await handlerInvite(newReq, req, id, std::move(t), tx);
}

asio::awaitable<void> Uac::handlerMessage(sip::RequestPtr newReq, sip::RequestPtr req,
                                          std::shared_ptr<sip::Transaction> tx) {
  auto sent = CascadeSip->Request(newReq);
  if (!sent) {
    slog::Warn("handlerMessage", "s.sip.Request(newReq) err", sent.error());
    co_return;
  }
  auto [res, err] = co_await WaitFinal(*sent, opt_.answerLimit);
  if (err) {
    slog::Warn("DoTask", "err", *err);
    co_return;
  }
  // Built from the device's own request, not from newReq, so that it answers the device's
  // transaction; the superior contributes the body.
  auto answer = sip::NewResponseFromRequest("", *req, 200, std::string(kRelayReason), "");
  answer->SetBody(res->Body(), true);
  if (auto r = tx->Respond(answer); !r) slog::Error(" task.ResponTx.Respond(newResp)", "Err", r.error());
}

// Bridges two dialogs, the device's INVITE to us and ours to the superior. The device gets its 200
// last, after the superior has accepted, because that 200 carries the superior's SDP.
asio::awaitable<void> Uac::handlerInvite(sip::RequestPtr newReq, sip::RequestPtr req, std::string id, Task t,
                                         std::shared_ptr<sip::Transaction> tx) {
  auto m = sdp::Decode(newReq->Body());
  if (!m) {
    slog::Error("handlerInvite", "err", m.error());
    Respond(*req, tx, 400, m.error());
    co_return;
  }
  // the superior hears the audio offered by the platform's user
  m->Origin.Username = t.From.Uri ? t.From.Uri->User() : "";
  newReq->SetBody(sdp::Encode(*m), true);
  if (!DeviceSip) co_return;
  // The id is the one ScanTask matched on; the lookup hops to the device server's executor and
  // then comes back.
  if (!co_await On(DeviceSip->Executor(), Known(DeviceSip, id))) {
    Respond(*req, tx, 400, gosip::ErrDeviceOfflineOrUnregistered);
    co_return;
  }
  // Sent before the wait for the superior, which may last up to answerLimit, so that the device
  // stops repeating its INVITE.
  Respond(*req, tx, 100, "Trying");
  auto sent = CascadeSip->Request(newReq);
  if (!sent) {
    slog::Warn("handlerInvite", "s.sip.Request(newReq) err", sent.error());
    co_return;
  }
  auto [res, err] = co_await WaitFinal(*sent, opt_.answerLimit);
  if (err) {
    slog::Warn("DoTask", "err", *err);
    co_return;
  }
  // we are the superior's caller: its 200 is acknowledged here
  if (auto ack = sip::NewRequestFromResponse("ACK", *res)) {
    // The ACK follows the same connection and destination as the INVITE it completes.
    ack->SetConnection(t.CConn);
    ack->SetDestination(t.CSource);
    if (auto r = (*sent)->Request(ack); !r) slog::Warn("handlerInvite", "s.sip.Request(newReq) err", r.error());
  }
  // the device's side of the call ends when the superior's does: a BYE in the device's dialog
  const std::string ourTag = util::GenerateRandomString(10);
  auto* from = req->From();
  auto* to = req->To();
  auto* call = req->GetCallID();
  auto* superiorCall = res->GetCallID();
  // The BYE needs all four headers; without them none is kept, and the call is still answered
  // below.
  if (from && to && call && superiorCall) {
    auto b = sip::NewHeaderBuilder();
    // We are the called side in the device's dialog, so a BYE from us swaps the roles: the
    // INVITE's To becomes From, and its From becomes To.
    sip::Address us{to->DisplayName, to->Address, to->Params};
    us.Params.Clear().Add("tag", ourTag);
    // The device's From parameters are kept because they carry the device's tag.
    b.SetFrom(us).SetTo(sip::Address{from->DisplayName, from->Address, from->Params});
    b.SetCallID(call->Value).SetMethod("BYE");
    auto conn = req->GetConnection();
    b.SetTransport(conn ? conn->Network() : "UDP");
    sip::ViaHop hop;
    hop.Host = DeviceSip->Conf().Host;
    b.AddVia2(hop);
    auto* contact = req->Contact();
    // The device's Contact is preferred as the target, with its From address as the fallback.
    auto target = contact && contact->Address ? contact->Address : from->Address;
    auto bye = sip::Request::New("", "BYE", std::make_shared<sip::URI>(*target), req->SipVersion(), b.Build(), "");
    bye->SetBody("", true);
    bye->SetConnection(conn);
    bye->SetDestination(req->Source());
    // Keyed by the superior's Call-ID, since that is the one the superior's own BYE will carry,
    // while the kept BYE holds the device's Call-ID. It is stored before the device gets its 200.
    KeepBye(superiorCall->Value, KeptBye{bye, t.CascadeID});
  }
  auto answer = sip::NewResponseFromRequest("", *req, 200, std::string(kRelayReason), "");
  // The same tag as in the kept BYE's From, so the device can match that BYE to this dialog.
  if (auto* at = answer->To(); at && !at->Params.Has("tag")) at->Params.Add("tag", ourTag);
  auto c = std::make_unique<sip::ContactHeader>();
  c->DisplayName = DeviceSip->Addr().DisplayName;
  if (DeviceSip->Addr().Uri) c->Address = std::make_shared<sip::URI>(*DeviceSip->Addr().Uri);
  answer->AppendHeader(std::move(c));
  answer->AppendHeader(std::make_unique<sip::ContentType>(std::string(sip::ContentTypeSDP)));
  answer->SetBody(res->Body(), true);
  if (auto r = tx->Respond(answer); !r) slog::Error(" task.ResponTx.Respond(newResp)", "Err", r.error());
}

// Bounds the table by dropping the oldest entries: with a limit of 2 and calls a and b held,
// adding c erases a. Replacing an existing call keeps its place in the order.
void Uac::KeepBye(const std::string& callID, KeptBye b) {
  std::lock_guard l(mu_);
  // One queue entry per call; a second one would later evict a call ahead of its turn.
  if (!TalkBye.count(callID)) byeOrder_.push_back(callID);
  TalkBye[callID] = std::move(b);
  while (TalkBye.size() > opt_.maxTalkBye && !byeOrder_.empty()) {
    TalkBye.erase(byeOrder_.front());
    byeOrder_.pop_front();
  }
}

std::optional<KeptBye> Uac::TakeBye(const std::string& callID, const std::string& cascadeID) {
  std::lock_guard l(mu_);
  auto it = TalkBye.find(callID);
  // Another superior's request gets nothing and leaves the entry for its owner.
  if (it == TalkBye.end() || it->second.CascadeID != cascadeID) return std::nullopt;
  auto out = std::move(it->second);
  TalkBye.erase(it);
  // The queue must lose the id together with the map; a leftover would evict a later entry with
  // the same Call-ID too early.
  std::erase(byeOrder_, callID);
  return out;
}

size_t Uac::ByeLen() const {
  std::lock_guard l(mu_);
  return TalkBye.size();
}

// ---- forwarding to devices ----

namespace {

// Runs on the device server's executor. It writes a new request under the device server's address
// and waits for the device's final answer, giving ErrCascadeNotSupport when the device is not
// loaded or has no connection or address.
asio::awaitable<Result> Transfer(std::shared_ptr<gosip::Server> ss, CascadeChannel ch, sip::RequestPtr req,
                                 std::chrono::milliseconds limit) {
  auto d = ss->Store().Load(ch.Channel.DeviceID);
  if (!d || !d->device.conn || !d->device.addr) co_return std::unexpected(ErrCascadeNotSupport);
  const auto& cfg = ss->Conf();
  auto b = sip::NewHeaderBuilder();
  auto from = CloneAddr(ss->Addr(), false);
  // Takes over the superior's From parameters, tag included, while the address itself is the
  // device server's.
  if (auto* f = req->From()) from.Params = f->Params;
  b.SetFrom(from);
  sip::Address to;
  to.DisplayName = d->device.addr->DisplayName;
  to.Uri = std::make_shared<sip::URI>();
  to.Uri->FUser = ch.Channel.ChannelID;
  to.Uri->FHost = cfg.Domain;
  if (auto* t = req->To()) to.Params = t->Params;
  b.SetTo(to);
  if (auto* ct = req->GetContentType()) b.SetContentType(ct->Value);
  b.SetMethod(req->Method());
  b.SetTransport(d->device.conn->Network());
  sip::ViaHop hop;
  hop.Host = cfg.Host;
  b.AddVia2(hop);
  if (auto* call = req->GetCallID()) b.SetCallID(call->Value);
  b.SetContact(ss->Addr());
  auto uri = std::make_shared<sip::URI>();
  uri->FUser = ch.Channel.ChannelID;
  uri->FHost = cfg.Domain;
  auto out = sip::Request::New("", req->Method(), uri, req->SipVersion(), b.Build(), "");
  // The custom ID in the body becomes the device's channel id, the reverse of what DoTask does. A
  // body without a DeviceID element goes out unchanged, because ReplaceFirst ignores an empty
  // search text.
  out->SetBody(ReplaceFirst(req->Body(), BodyElement(req->Body(), "DeviceID"), ch.Channel.ChannelID), true);
  out->SetConnection(d->device.conn);
  out->SetDestination(d->device.source);
  auto tx = ss->GetSipServer()->Request(out);
  if (!tx) {
    slog::Error("transferToDevice", "err", tx.error());
    co_return std::unexpected(tx.error());
  }
  auto [res, err] = co_await WaitFinal(*tx, limit);
  if (err) {
    slog::Error("transferToDevice", "err", *err);
    co_return std::unexpected(*err);
  }
  // Success means the device answered 200; the body of that answer is not passed back.
  co_return Result{};
}

}  // namespace

asio::awaitable<Result> Uas::TransferToDevice(CascadeChannel ch, sip::RequestPtr req) const {
  if (!ss_) co_return std::unexpected(ErrCascadeNotSupport);
  co_return co_await On(ss_->Executor(), Transfer(ss_, std::move(ch), std::move(req), limit_));
}

asio::awaitable<Result> CascadeServer::NotifyTransferToDevice(std::shared_ptr<Cascade> c, sip::RequestPtr req,
                                                              std::string cmd, CascadeChannel ch) {
  auto self = shared_from_this();
  const auto link = c->GetLink();
  // Checked before anything is stored, since the Task is built from both addresses.
  if (!link.addr || !link.fromAddr) co_return std::unexpected(ErrCascadeNotExist);
  Task t;
  // Parameters are dropped so that tags from the link's addresses do not get into the relayed
  // request.
  t.From = CloneAddr(*link.fromAddr, false);
  t.To = CloneAddr(*link.addr, false);
  t.URI = *link.addr->Uri;  // the superior's own address
  t.CSource = link.source;
  t.CConn = PlatformConn(link);
  t.Method = req->Method();
  t.ChannelID = ch.CustomID;
  t.DeviceID = ch.Channel.DeviceID;
  t.CascadeID = c->ID;
  // the device may answer before its 200 to the forwarded request reaches us
  const std::string key = ch.Channel.ChannelID + "_" + cmd;
  const uint64_t gen = uac_->AddTask(key, std::move(t));
  // The temporary Uas lives until this whole expression ends, so it outlasts the wait.
  auto r = co_await Uas(ss_, opt_.answerLimit).TransferToDevice(std::move(ch), std::move(req));
  // Passing the generation keeps a failed forward from removing the entry of a newer request for
  // the same channel and command.
  if (!r) uac_->DeleteTask(key, gen);
  co_return r;
}

}  // namespace cascade
