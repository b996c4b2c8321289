// Voice broadcast: the Broadcast notification that asks a device to open a talk session, the
// device's own INVITE with its audio offer and our PCMA answer, its ACK, and the BYE that ends
// the session. Everything runs on the device server's strand.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/gosip/s/manscdp.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/talk.h"
#include "lib/gbsdk/pkg/sdp/sdp.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace gosip {

using namespace std::chrono_literals;

namespace {

// Our PCMA answer to the device's audio offer.
std::string TalkAnswer(const sdp::Message& offer, const Config& cfg, uint16_t port) {
  // Needs at least one media section; handlerInvite turns away offers without one before the
  // answer is built.
  const auto& om = offer.Medias.front();
  sdp::Message a;
  a.Version = offer.Version;
  // The session id and version are echoed from the offer, while the user and host are our own.
  a.Origin = {cfg.ID, offer.Origin.SessionID, offer.Origin.SessionVersion, "IN", "IP4", cfg.Host};
  a.Name = "Play";
  sdp::ConnectionData c;
  // The connection data is added when the configured host is accepted as an IP; otherwise it is
  // left out.
  if (c.SetIP(cfg.Host)) {
    c.NetworkType = "IN";
    c.AddressType = "IP4";
    a.Connection = c;
  }
  a.Timing.push_back(sdp::Timing{});
  sdp::Media m;
  m.Description.Type = om.Description.Type;
  m.Description.Port = port;
  m.Description.Protocol = om.Description.Protocol;
  // Payload type 8 is the static RTP number for PCMA, offered whatever formats the device listed.
  m.Description.Formats = {"8"};
  m.AddAttribute("sendonly");
  m.AddAttribute("rtpmap", {"8", "PCMA/8000"});
  // Passive means that the device opens the TCP connection to our port, which tcpAccept waits for
  // in handlerInviteDetail.
  if (IsTCPProtocol(om.Description.Protocol)) {
    m.AddAttribute("setup", {"passive"});
    m.AddAttribute("connection", {"new"});
  }
  for (auto& at : om.Attributes) {
    if (at.Key != "y" && at.Key != "f") continue;
    // Once a key has a value in the answer, later attributes with that key are skipped, so the
    // first non-empty one wins.
    if (!sdp::Value(m.Attributes, at.Key).empty()) continue;
    m.Attributes.push_back(at);
  }
  a.Medias.push_back(std::move(m));
  a.SSRC = offer.SSRC;
  return sdp::Encode(a);
}

}  // namespace

void Server::releaseBroadcast(const sip::Request& req, const std::string& id, std::string transport,
                              std::string failure) {
  // another peer writing the device's id in From cannot end the device's wait
  auto d = db_->Load(id);
  if (!d || !fromRegisteredPeer(*d, req)) return;
  // The pair is transport, then failure. SipBroadcast relies on this order and on there being
  // exactly two values, with an empty failure meaning success.
  broadcastObserver_.Notify(id, {std::move(transport), std::move(failure)});
}

// Sends the notification and then waits for the outcome of the INVITE it provokes. The two halves
// meet in broadcastObserver_: handlerInvite and handlerInviteDetail report through
// releaseBroadcast, and the string returned is the transport.
asio::awaitable<std::pair<std::string, Result>> Server::SipBroadcast(std::string id, std::string channel) {
  // Capturing by reference works because the outer coroutine, which owns id and channel, stays
  // suspended until the lambda has finished.
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::pair<std::string, Result>> {
    auto self = shared_from_this();
    using Out = std::pair<std::string, Result>;
    auto d = db_->Load(id);
    if (!d) co_return Out{"", std::unexpected(ErrDeviceOfflineOrUnregistered)};
    // one talk per device: also while a notification of ours is still waiting for its INVITE
    if (talks_.contains(id) || broadcasting_.contains(id)) co_return Out{"", std::unexpected(ErrDeviceBusy)};
    // Marks the device as busy until the wait is over; each exit below has to erase the mark, or
    // later broadcasts to this device would be refused.
    broadcasting_.insert(id);
    // registered before the notification leaves: a device that invites at once is not missed
    auto w = broadcastObserver_.Add(id, ex_);
    // This answer merely confirms the notification; whether a talk was set up is learned from the
    // observer.
    auto r = co_await SipResponse(sendTo(*d, "MESSAGE", sip::GetBroadcast(cfg_->ID, channel)));
    if (!r) {
      slog::Error("SipBroadcast", "err", r.error());
      broadcastObserver_.Remove(w);
      broadcasting_.erase(id);
      co_return Out{"", std::unexpected(r.error())};
    }
    slog::Debug("SipBroadcast", "response", (*r)->Body());
    auto args = co_await broadcastObserver_.Wait(w, opts_.broadcastWait);
    // Erased before the result is examined, so the three returns below are all covered.
    broadcasting_.erase(id);
    // A wait that ends without the pair gives an empty transport and no error, so the transport is
    // what tells the caller that a talk was reported.
    if (args.size() != 2) co_return Out{"", Result{}};
    if (!args[1].empty()) co_return Out{args[0], std::unexpected(args[1])};
    co_return Out{args[0], Result{}};
  });
}

asio::awaitable<void> Server::handlerInvite(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto self = shared_from_this();
  Device sender;
  if (!parseDevicesFromReqeust(*req, sender)) {
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  if (!req->GetContentLength()) {
    respond(req, tx, 200, "OK");
    co_return;
  }
  auto offer = sdp::Decode(req->Body());
  if (!offer) {
    slog::Error("handlerInvite", "err", offer.error());
    respond(req, tx, 400, "Bad Request");
    // Lets the waiting SipBroadcast fail now instead of sitting out broadcastWait.
    releaseBroadcast(*req, sender.DeviceID, "", "设备 SDP 解析异常");
    co_return;
  }
  slog::Debug("handlerInvite", "deviceID", offer->Origin.Username, "u.deviceID", sender.DeviceID);
  // The relay gets the INVITE first. When it returns true it has taken over answering the
  // transaction, so nothing may be sent from here.
  if (ScanUacTask && ScanUacTask(sender.DeviceID, offer->Origin.Username, "Invite", req, tx)) co_return;
  if (offer->Medias.empty()) {
    slog::Error("handlerInvite", "err", "设备 sdp 异常");
    releaseBroadcast(*req, sender.DeviceID, "", "设备 SDP 异常");
    co_return;
  }
  const std::string callID = req->GetCallID() ? req->GetCallID()->Value : "";
  // The offer moves into shared storage that the detail coroutine keeps across its waits; its
  // origin user had to be read before this point.
  auto r = co_await handlerInviteDetail(std::make_shared<const sdp::Message>(std::move(*offer)), req, tx, sender);
  if (!r) slog::Error("handlerInviteDetail", "err", r.error(), "device_id", sender.DeviceID, "call_id", callID);
}

// Works in a fixed order: find the device, reserve the talk, open the media port, answer 200, wait
// for the ACK, then accept the TCP connection. Failures before the 200 get a SIP error answer;
// later ones are reported through releaseBroadcast.
asio::awaitable<Result> Server::handlerInviteDetail(std::shared_ptr<const sdp::Message> offer, sip::RequestPtr req,
                                                    sip::TransactionPtr tx, Device sender) {
  // Refers into offer, which the shared pointer parameter keeps alive while the coroutine is
  // suspended.
  const auto& media = offer->Medias.front();
  const std::string mediaIP = offer->Connection.HasIP ? offer->Connection.IPString() : std::string();
  const std::string callID = req->GetCallID() ? req->GetCallID()->Value : "";
  // our dialog tag is the INVITE's Call-ID, in every answer of it
  auto answer = [&](int code, std::string reason, std::string body) {
    auto res = sip::NewResponseFromRequest("", *req, code, std::move(reason), "");
    // Added when the device sent no To tag; HandlerBroadcastBye uses the same value as its From
    // tag.
    if (auto* to = res->To(); to && !to->Params.Has("tag")) to->Params.Add("tag", callID);
    auto c = std::make_unique<sip::ContactHeader>();
    c->Address = std::make_shared<sip::URI>(*addr_.Uri);
    res->AppendHeader(std::move(c));
    if (!body.empty()) res->AppendHeader(std::make_unique<sip::ContentType>(std::string(sip::ContentTypeSDP)));
    res->SetBody(std::move(body), true);
    if (auto s = tx->Respond(res); !s) slog::Warn("respond", slog::Err(s.error()));
  };
  answer(100, "Trying", "");

  // the talk device: the SDP origin user, else the sender, else the Contact user; it must be
  // the peer the INVITE came from
  auto find = [&](const std::string& id) -> std::shared_ptr<IPC> {
    auto d = db_->Load(id);
    if (d && !fromRegisteredPeer(*d, *req)) {
      slog::Warn("handlerInviteDetail", "reason", "INVITE not from the device's registered address", "deviceID", id,
                 "source", req->Source().String());
      return nullptr;
    }
    return d;
  };
  // With origin user A, Contact user B and sender C, the order tried is A, B, C. An id whose
  // device is registered at another address counts as not found.
  std::string id = offer->Origin.Username.empty() ? sender.DeviceID : offer->Origin.Username;
  auto d = find(id);
  if (!d) {
    auto* contact = req->Contact();
    if (contact && contact->Address && contact->Address->FUser) {
      id = *contact->Address->FUser;
      d = find(id);
    }
  }
  if (!d && id != sender.DeviceID) {
    id = sender.DeviceID;
    d = find(id);
  }
  if (!d) {
    releaseBroadcast(*req, id, "", ErrDeviceOfflineOrUnregistered);
    answer(404, "Not Found", "");
    co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
  }
  // From here on the stored device's own id is the key for talks and observers, not the id that
  // led to it.
  const std::string devID = d->device.DeviceID;
  slog::Info("handlerInviteDetail 解析出语言对讲设备id", "deviceID", devID);
  if (talks_.contains(devID)) {
    releaseBroadcast(*req, devID, "", ErrDeviceBusy);
    answer(486, "Busy Here", "");
    co_return std::unexpected(ErrDeviceBusy);
  }
  auto t = std::make_shared<Talk>(ex_);
  // Reserved right after the busy check with no suspension between them, so on the strand a second
  // INVITE cannot slip in and start another talk.
  talks_[devID] = t;
  // The port returned is the one announced in the answer's SDP, so this must succeed before the
  // 200 is sent.
  auto port = setTalkConn(t, *d, media.Description.Protocol, mediaIP, media.Description.Port);
  if (!port) {
    slog::Error("handlerInvite", "err", port.error());
    CloseTalk(devID, t);
    releaseBroadcast(*req, devID, "", port.error());
    answer(488, "Not Acceptable Here", "");
    co_return std::unexpected(port.error());
  }
  // the ACK may overtake everything after our 200
  auto ack = ackObserver_.Add(devID, ex_);
  answer(200, "OK", TalkAnswer(*offer, *cfg_, *port));
  // The result is not examined: without an ACK the talk still goes on once talkAckWait has passed.
  co_await ackObserver_.Wait(ack, opts_.talkAckWait);
  // The talk may have been closed during the wait, so it is checked again before being marked as
  // running.
  if (t->Closed()) {
    // ended meanwhile (server closing): the waiting broadcast learns it now
    releaseBroadcast(*req, devID, "", "use of closed network connection");
    co_return std::unexpected(std::string("use of closed network connection"));
  }
  // HandlerBroadcastBye refuses a talk until this is set.
  t->talking = true;
  t->deviceID = devID;
  t->callID = callID;
  // The device's own From tag, needed later as the To tag of our BYE.
  t->tag = req->From() ? req->From()->Params.Get("tag").value_or(sip::MaybeString()).value_or("") : "";
  t->peerUser = sender.DeviceID;
  t->createdAt = Now();
  asio::co_spawn(ex_, timeoutClose(devID, t), [](std::exception_ptr e) { LogTask("timeoutClose", e); });
  std::string failure;
  // A failed accept does not change this function's result, as the INVITE has already been
  // answered; the text goes to the waiting broadcast.
  if (auto a = co_await t->tcpAccept(opts_.talkAcceptWait, RegisteredHost(*d)); !a) {
    slog::Error(">>>>>>>>>> 设备连接超时报错 handlerInvite", "err", a.error());
    failure = a.error();
  } else if (t->tcp) {
    // Restamped after the device has connected, so the accept wait does not count towards the
    // talk's age.
    t->createdAt = Now();
  }
  releaseBroadcast(*req, devID, t->tcp ? "tcp" : "udp", failure);
  co_return Result{};
}

asio::awaitable<Result> Server::HandlerBroadcastBye(std::string id, std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto self = shared_from_this();
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    auto t = GetTalk(id);
    if (!t || !t->talking || t->ending) co_return std::unexpected(std::string("未在对讲，无需调用"));
    // Set with no suspension since the check above, so a second call during the delay or the wait
    // for an answer is refused.
    t->ending = true;
    // Closes the talk on every way out below, including a device that is offline or does not
    // answer the BYE. It is declared after self and therefore destroyed before it, which keeps the
    // raw server pointer valid.
    struct Closer {
      Server* s;
      std::string id;
      std::shared_ptr<Talk> t;
      ~Closer() { s->CloseTalk(id, t); }
    } closer{this, id, t};
    {
      // The talk stays open during this delay before the BYE; the wait's error code is ignored, so
      // an aborted wait simply goes on.
      asio::steady_timer wait(ex_, opts_.talkByeDelay);
      boost::system::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!d->device.addr || !d->device.addr->Uri || !d->device.conn) co_return std::unexpected(ErrDeviceNotOnline);
    auto b = sip::NewHeaderBuilder();
    auto uri = [&](const std::string& user) {
      sip::Address a;
      a.Uri = std::make_shared<sip::URI>();
      a.Uri->FUser = user;
      a.Uri->FHost = cfg_->Domain;
      return a;
    };
    auto from = uri(cfg_->ID);
    // The device called us, so the roles swap. For an INVITE with Call-ID abc and From tag 77, the
    // BYE carries From tag abc, To tag 77 and Call-ID abc.
    from.Params.Add("tag", t->callID);
    // An empty channel falls back to the user who sent the INVITE.
    auto to = uri(channel.empty() ? t->peerUser : channel);
    to.Params.Add("tag", t->tag);
    b.SetFrom(from).SetTo(to);
    b.SetTransport(d->device.ConnNetwork.empty() ? "UDP" : d->device.ConnNetwork);
    sip::ViaHop hop;
    hop.Host = cfg_->Host;
    b.AddVia2(hop);
    b.SetContentType(std::string(sip::ContentTypeMANSCDP)).SetMethod("BYE").SetContact(addr_).SetCallID(t->callID);
    auto req = sip::Request::New("", "BYE", std::make_shared<sip::URI>(*d->device.addr->Uri), "SIP/2.0", b.Build(), "");
    req->SetBody("", true);
    // The BYE goes to the device's address and connection as registered now, not to those stored
    // when the INVITE came in.
    req->SetDestination(d->device.source);
    req->SetConnection(d->device.conn);
    auto tx = sip_->Request(req);
    if (!tx) {
      slog::Error("HandlerBye", "err", tx.error());
      co_return std::unexpected(tx.error());
    }
    // Bounded by inviteLimit; on a timeout or error the caller gets the failure, and closer still
    // ends the talk on our side.
    auto res = co_await SipResponseWithin(*tx, opts_.inviteLimit);
    if (!res) {
      slog::Error("HandlerBye response", "err", res.error(), "resp", "");
      co_return std::unexpected(res.error());
    }
    slog::Debug("HandlerBye", "response", (*res)->Body());
    co_return Result{};
  });
}

}  // namespace gosip
