// Ending and steering relayed media: the superior's BYE, ACK and INFO, its Broadcast notice,
// and the end of one relay or of every relay of a platform.
#include <pugixml.hpp>

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/cascade/uac.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"

namespace cascade {

namespace {

// On the device server's strand: a request of its own, its answer awaited so the
// transaction ends in order.
asio::awaitable<void> SendToDevice(std::shared_ptr<sip::Server> sip, sip::RequestPtr req, std::chrono::milliseconds limit) {
  auto tx = sip->Request(req);
  if (!tx) {
    slog::Error("handlerCascadeBye", "Err", tx.error());
    co_return;
  }
  (void)co_await WaitFinal(*tx, limit);
}

}  // namespace

asio::awaitable<Result> CascadeServer::stopPlay(std::shared_ptr<Pusher> p) {
  auto self = shared_from_this();
  if (!p) co_return Result{};
  if (ss_) {
    if (auto r = co_await NotifyVazControl(ss_->Http(), Executor(), *p, false); !r)
      slog::Error("notfiyVazControl", "Err", r.error());
    // playback and download relays own their device session; a live one shares the channel's stream
    if (p->Type == 2 || p->Type == 3) {
      auto [kind, r] = co_await On(ss_->Executor(), ss_->SipStopPlay(p->Key));
      if (!r) slog::Error("toucher.SipStopPlay(pusher.Key)", "err", r.error());
    }
  }
  if (auto [stored, found] = pusherStorer_->Load(p->CallID); found && stored == p) pusherStorer_->Delete(p->CallID);
  co_return Result{};
}

asio::awaitable<void> CascadeServer::StopAllPusher(std::string platform) {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<Pusher>> mine;
  pusherStorer_->Range([&](const std::string&, const std::shared_ptr<Pusher>& p) {
    if (p && p->CascadeID == platform) mine.push_back(p);
    return true;
  });
  for (auto& p : mine) (void)co_await stopPlay(p);
}

asio::awaitable<void> CascadeServer::handlerCascadeBye(sip::RequestPtr req, TxPtr tx) {
  auto self = shared_from_this();
  auto* call = req->GetCallID();
  if (!call) {
    slog::Warn("handlerCascadeBye", "callID", "not exits");
    co_return;
  }
  const std::string callID = call->Value;
  slog::Debug("handlerCascadeBye", "CallID", callID);
  // only the superior of the dialog ends it
  auto c = parseCascadeFromRequest(*req);
  bool talkEnded = false;
  if (c && ss_) {
    if (auto kept = uac_->TakeBye(callID, (*c)->ID)) {
      asio::co_spawn(ss_->Executor(), SendToDevice(ss_->GetSipServer(), kept->bye, opt_.answerLimit),
                     LogDone("handlerCascadeBye"));
      talkEnded = true;
    }
  }
  auto [p, found] = pusherStorer_->Load(callID);
  if (!c || !found || !p || p->CascadeID != (*c)->ID) {
    slog::Error("handlerCascadeBye", "pusher", "not exits");
    // a relayed broadcast has no relay record: its superior still hears that the call ended
    if (talkEnded) Respond(*req, tx, 200, "");
    co_return;
  }
  (void)co_await stopPlay(p);
  Respond(*req, tx, 200, "");
}

asio::awaitable<void> CascadeServer::handlerAck(sip::RequestPtr req, TxPtr tx) {
  // An ACK is never answered: a superior takes a 200 to it for the answer to its next
  // request in the dialog. The SIP stack has already stopped our 200's retransmissions; only
  // the ACK of this superior's own relay is noted, anyone else's is not taken.
  (void)tx;
  auto c = parseCascadeFromRequest(*req);
  auto* call = req->GetCallID();
  if (!c || !call) co_return;
  auto [p, found] = pusherStorer_->Load(call->Value);
  if (!found || !p || p->CascadeID != (*c)->ID) co_return;
  slog::Debug("handlerAck", "CallID", call->Value, "cascadeID", (*c)->ID);
}

asio::awaitable<void> CascadeServer::handlerInfo(sip::RequestPtr req, TxPtr tx) {
  auto self = shared_from_this();
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Error("getCascadeFromReq", slog::Err(c.error()));
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Error("getCascadeFromReq", slog::Err(ErrCascadeNotExist));
    co_return;
  }
  auto* to = req->To();
  if (!to || !to->Address) {
    slog::Error("handlerInfo", "To", "is nill");
    co_return;
  }
  auto ch = FindShared(**c, to->Address->User());
  if (!ch) {
    Respond(*req, tx, 404, ErrCascadeChannelNotExist);
    co_return;
  }
  // playback control inside one of this superior's relays only
  auto* call = req->GetCallID();
  auto [p, found] = call ? pusherStorer_->Load(call->Value) : std::pair<std::shared_ptr<Pusher>, bool>{};
  if (!found || !p || p->CascadeID != (*c)->ID) {
    Respond(*req, tx, 481, ErrCascadeCallIDNotExist);
    co_return;
  }
  // the device reads the request line as RTSP
  auto body = ReplaceFirst(req->Body(), "MANSRTSP", "RTSP");
  if (ss_) {
    auto r = co_await On(ss_->Executor(), ss_->RelayInfo(p->Key, std::move(body)));
    if (!r) slog::Error("transferToDevice", "err", r.error());
  }
  Respond(*req, tx, 200, "");
}

asio::awaitable<void> CascadeServer::handlerBroadcast(sip::RequestPtr req, TxPtr tx) {
  auto self = shared_from_this();
  pugi::xml_document doc;
  if (auto r = utils::XMLDecode(req->Body(), doc); !r) {
    slog::Error("handlerBroadcast", slog::Err(r.error()));
    co_return;
  }
  const std::string target = doc.document_element().child("TargetID").text().get();
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Warn("handlerBroadcast", slog::Err(c.error()));
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    co_return;
  }
  auto ch = FindShared(**c, target);
  if (!ch) {
    slog::Warn("channel not exist ", "cascadeID", (*c)->ID, "channelID", target);
    Respond(*req, tx, 404, ErrCascadeChannelNotExist);
    co_return;
  }
  // the device asks for the audio with an INVITE, maybe right after its answer: the entry
  // that passes it to the superior is there before the notice leaves
  const auto link = (*c)->GetLink();
  const std::string inviteKey = ch->Channel.DeviceID + "_Invite";
  uint64_t gen = 0;
  if (link.addr && link.fromAddr) {
    Task t;
    t.Method = "INVITE";
    t.From = CloneAddr(*link.fromAddr, false);
    t.To = CloneAddr(*link.addr, false);
    t.URI = *link.addr->Uri;
    t.CSource = link.source;
    t.CConn = PlatformConn(link);
    t.ChannelID = ch->CustomID;
    t.DeviceID = ch->Channel.DeviceID;
    t.CascadeID = (*c)->ID;
    gen = uac_->AddTask(inviteKey, std::move(t));
  }
  if (auto r = co_await NotifyTransferToDevice(*c, req, "Broadcast", *ch); !r) {
    if (gen) uac_->DeleteTask(inviteKey, gen);
    Respond(*req, tx, 404, r.error());
    co_return;
  }
  Respond(*req, tx, 200, "OK");
}

}  // namespace cascade
