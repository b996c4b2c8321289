// Media sessions with devices: the INVITE of live, playback and download, the dialog kept for
// the BYE, ending sessions, the device's own BYE, playback control (MANSRTSP INFO) and the
// stream snapshot. Everything runs on the device server's strand.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cmath>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/sdp/sdp.h"
#include "lib/gbsdk/pkg/util/genneral.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace gosip {

using namespace std::chrono_literals;

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int64_t Unix(Time t) {
  if (t == Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The SDP offer of an INVITE: the receiver of the stream server, PS/MPEG4/H264 (and H265 when
// asked), the SSRC; a download also names its speed.
std::string InviteOffer(const OfferParts& o) {
  sdp::Message m;
  m.Origin.Username = o.channel;
  m.Origin.NetworkType = "IN";
  m.Origin.AddressType = "IP4";
  m.Origin.Address = o.ip;
  m.Name = o.name;
  m.URI = o.channel + ":0";
  m.Connection.NetworkType = "IN";
  m.Connection.AddressType = "IP4";
  m.Connection.SetIP(o.ip);
  // devices read t= as Unix seconds; the writer adds the NTP offset to what it is given
  constexpr int64_t kNtpOffset = 2208988800;
  auto gbTime = [](int64_t unix) { return unix == 0 ? 0 : unix - kNtpOffset; };
  m.Timing.push_back({gbTime(Unix(o.start)), gbTime(Unix(o.end))});
  sdp::Media media;
  media.Description.Type = "video";
  media.Description.Port = o.port;
  media.Description.Protocol = o.tcp ? "TCP/RTP/AVP" : "RTP/AVP";
  media.Description.Formats = {"96", "97", "98"};
  if (o.h265) media.Description.Formats.push_back("100");
  media.AddAttribute("recvonly");
  if (IEquals(o.transport, "TCP")) {
    media.AddAttribute("setup", {"passive"});
    media.AddAttribute("connection", {"new"});
  } else if (IEquals(o.transport, "TCPA")) {
    media.AddAttribute("setup", {"active"});
    media.AddAttribute("connection", {"new"});
  }
  media.AddAttribute("rtpmap", {"96", "PS/90000"});
  media.AddAttribute("rtpmap", {"97", "MPEG4/90000"});
  media.AddAttribute("rtpmap", {"98", "H264/90000"});
  if (o.h265) media.AddAttribute("rtpmap", {"100", "H265/90000"});
  if (!o.downloadSpeed.empty()) media.AddAttribute("downloadspeed", {o.downloadSpeed});
  m.Medias.push_back(std::move(media));
  m.SSRC = o.ssrc;
  return sdp::Encode(m);
}

namespace {

// The offer of a session started through SipPlay (and of RecordDownload).
std::string Offer(const Stream& s, const std::string& name, const std::string& ssrc, bool download) {
  OfferParts o;
  o.channel = s.ChannelID;
  o.ip = s.RTPIP;
  o.name = name;
  o.start = s.StartAt;
  o.end = s.EndAt;
  o.port = s.RTPPort;
  o.transport = s.MediaTransport;
  o.tcp = !IEquals(s.MediaTransport, "UDP");
  o.ssrc = ssrc;
  if (download) o.downloadSpeed = std::to_string(s.DownloadSpeed > 0 ? s.DownloadSpeed : 4);
  return InviteOffer(o);
}

// Our next request in the session's dialog: a CSeq above the last, and our Contact.
void IntoDialog(sip::Request& req, Stream& s, const sip::Address& self, bool withParams) {
  if (auto* cseq = req.GetCSeq()) {
    // the process counter wraps; within the dialog the number must still rise
    cseq->SeqNo = std::max(cseq->SeqNo, s.dialogCSeq + 1);
    s.dialogCSeq = cseq->SeqNo;
  }
  auto c = std::make_unique<sip::ContactHeader>();
  c->DisplayName = self.DisplayName;
  c->Address = std::make_shared<sip::URI>(*self.Uri);
  if (withParams) c->Params = self.Params;
  req.AppendHeader(std::move(c));
}

}  // namespace

std::string Server::getSSRC(int64_t kind) {
  const int32_t n = ssrc_.fetch_add(1) + 1;
  return MakeSSRC(kind, cfg_->Domain, n);
}

std::optional<Stream> Server::GetLiveStream(const std::string& device, const std::string& channel) {
  return onStrand([&]() -> std::optional<Stream> {
    auto s = streams_->Load(LiveKey(channel, device));
    if (!s) return std::nullopt;
    return *s;
  });
}

std::map<std::string, std::string> Server::GetLiveingStreams() {
  return onStrand([&] {
    std::map<std::string, std::string> out;
    streams_->Range([&](const std::string& k, const std::shared_ptr<Stream>& s) {
      out[k] = s->MarshalBinary();
      return true;
    });
    return out;
  });
}

std::expected<std::pair<std::string, int64_t>, Error> Server::decodeSDP2IPAndPort(const std::string& body) {
  auto m = sdp::Decode(body);
  if (!m) {
    slog::Error("sdp.Decode(body)", "err", m.error(), "body", body);
    return std::unexpected(std::string("设备端 SDP 异常"));
  }
  std::string ip = m->Connection.HasIP ? m->Connection.IPString() : std::string();
  if (ip.empty()) return std::unexpected(std::string("设备端 IP 异常"));
  if (m->Medias.empty()) return std::unexpected(std::string("设备端 Media 异常"));
  if (m->Medias.front().Description.Port == 0) return std::unexpected(std::string("设备端 Port 异常"));
  return std::pair{ip, m->Medias.front().Description.Port};
}

sip::ResponsePtr Server::NewRespFromStoreResp(const std::shared_ptr<StoreResp>& sresp, const IPC& d) {
  if (!sresp) {
    slog::Debug("sresp == nil");
    return nullptr;
  }
  if (!d.device.addr || !d.device.addr->Uri || !d.device.conn) return nullptr;
  const std::string transport = d.device.ProtocolType.empty() ? d.device.ConnNetwork : d.device.ProtocolType;
  auto b = sip::NewHeaderBuilder();
  b.SetMethod("MESSAGE").SetTransport(transport.empty() ? "UDP" : transport).SetCallID(sresp->CallID);
  sip::ViaHop hop;
  hop.Host = cfg_->Host;
  hop.Port = 5060;
  hop.Params = sip::Params();
  hop.Params->Add("rport", cfg_->Port);
  b.AddVia(hop);
  auto display = [](const std::string& s) { return s.empty() ? sip::MaybeString() : sip::MaybeString(s); };
  auto from = addr_.Clone();
  from.DisplayName = display(sresp->FromDisPlay);
  from.Params.Clear().Add("tag", sresp->FromTag);
  b.SetFrom(from);
  auto to = d.device.addr->Clone();
  to.DisplayName = display(sresp->ToDisPlay);
  to.Params.Clear().Add("tag", sresp->ToTag);
  b.SetTo(to);
  auto contact = addr_.Clone();
  contact.Params.Clear();
  b.SetContact(contact);
  auto res = sip::Response::New(sresp->MessageID, sresp->SipVersion.empty() ? "SIP/2.0" : sresp->SipVersion,
                                static_cast<int>(sresp->StatusCode), sresp->Reason, b.Build(), "");
  res->SetBody(sresp->Body, true);
  res->SetSource(d.device.source);
  res->SetDestination(d.device.source);
  res->SetConnection(d.device.conn);
  return res;
}

std::expected<std::shared_ptr<StoreResp>, Error> NewStoreRespFromResp(const sip::Response& res) {
  auto* call = res.GetCallID();
  auto* from = res.From();
  auto* to = res.To();
  if (!call || !from || !to) return std::unexpected(ErrDeviceUnsupported);
  auto r = std::make_shared<StoreResp>();
  r->CallID = call->Value;
  r->FromDisPlay = from->DisplayName.value_or("");
  r->FromTag = from->Params.Get("tag").value_or(sip::MaybeString()).value_or("");
  auto tt = to->Params.Get("tag");
  r->ToTag = tt && *tt && !(*tt)->empty() ? **tt : std::to_string(1000000000ull + util::RandomBelow(9000000000ull));
  r->ToDisPlay = to->DisplayName.value_or("");
  r->SipVersion = res.SipVersion();
  r->MessageID = res.GetMessageID();
  r->StatusCode = res.StatusCode();
  r->Reason = res.Reason();
  r->Body = res.Body();
  return r;
}

// ---- invitation ----

asio::awaitable<void> Server::closeReceiver(std::shared_ptr<Stream> s) {
  // opened for this start only: nobody else would close it
  if (!s->KeepAliveURL.empty() && !s->VAZStreamName.empty())
    (void)co_await CloseVAZStream(s->KeepAliveURL, s->VAZStreamName);
}

asio::awaitable<Result> Server::SipPlay(std::shared_ptr<Stream> s, bool removeOnFail) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto self = shared_from_this();
    auto d = db_->Load(s->DeviceID);
    std::optional<Channel> ch = d ? d->GetChannel(s->ChannelID) : std::nullopt;
    Error err;
    if (!ch) {
      err = ErrChannelOfflineOrMissing;
    } else {
      s->SIPTransport = d->device.ProtocolType;
      if (!d->device.addr || !d->RegisterOnline || ch->Status != "ON") err = "通道已离线";
    }
    if (!err.empty()) {
      co_await closeReceiver(s);
      co_return std::unexpected(err);
    }
    std::string key;
    if (s->T == 2) {
      key = PlaybackKey(s->VAZStreamName, s->DeviceID);
      s->ssrc = getSSRC(s->T);
      s->streamID = SSRC2Stream(s->ssrc);
    } else {
      key = s->T == 1 ? PlaybackKey(s->VAZStreamName, s->DeviceID) : LiveKey(s->ChannelID, s->DeviceID);
      if (auto running = streams_->Load(key); running && running->Status) {
        if (running->ActiveTime < s->ActiveTime) running->ActiveTime = s->ActiveTime;
        slog::Debug("SipPlay has already pushed ", "channel", s->ChannelID);
        co_return Result{};
      }
      if (s->streamID.empty() || s->T == 1) {
        s->ssrc = getSSRC(s->T);
        s->streamID = SSRC2Stream(s->ssrc);
      }
    }
    s->Status = true;
    streams_->Store(key, s);
    auto r = co_await sipPlayPush(s, d, *ch);
    if (!r) {
      s->Status = false;
      if (removeOnFail || s->T == 2) {
        if (streams_->Load(key) == s) streams_->Delete(key);
      }
      co_await closeReceiver(s);
      co_return std::unexpected(r.error());
    }
    s->Key = key;
    streams_->Store(key, s);
    co_return Result{};
  });
}

std::expected<sip::RequestPtr, Error> Server::newInvite(const Channel& ch, const IPC& d, InviteParts p) {
  sip::URI target;
  if (!sip::ParseSipURI(ch.URIStr, target)) return std::unexpected(ErrChannelOfflineOrMissing);
  target.FUriParams.Clear();
  auto b = sip::NewHeaderBuilder();
  b.SetMethod("INVITE");
  sip::Address to;
  to.Uri = std::make_shared<sip::URI>(target);
  if (p.toDomain) {
    to.Uri = std::make_shared<sip::URI>();
    to.Uri->FUser = ch.ChannelID;
    to.Uri->FHost = cfg_->Domain;
  }
  b.SetTo(to);
  b.SetContact(addr_);
  const std::string transport = p.transport.empty() ? d.device.ConnNetwork : p.transport;
  b.SetTransport(transport.empty() ? "UDP" : transport);
  sip::ViaHop hop;
  hop.Host = cfg_->Host;
  b.AddVia2(hop);
  auto from = addr_.Clone();
  from.Params.Clear();
  if (p.fromTag) from.Params.Add("tag", *p.fromTag);
  b.SetFrom(from);
  b.SetContentType(std::string(sip::ContentTypeSDP));
  b.SetSubject(std::move(p.subject));
  b.SetCallID(std::move(p.callID));
  auto req = sip::Request::New("", "INVITE", std::make_shared<sip::URI>(target), "SIP/2.0", b.Build(), "");
  req->SetBody(std::move(p.offer), true);
  req->SetDestination(d.device.source);
  req->SetConnection(d.device.conn);
  return req;
}

asio::awaitable<std::expected<Server::InviteAnswer, Error>> Server::sendInvite(sip::RequestPtr req,
                                                                              std::shared_ptr<IPC> d,
                                                                              std::string failLog,
                                                                              std::string channel) {
  const auto started = std::chrono::steady_clock::now();
  auto tx = sip_->Request(req);
  if (!tx) {
    slog::Warn(failLog, "deviceId", d->device.DeviceID, "channelId", channel, "err", tx.error());
    co_return std::unexpected(tx.error());
  }
  auto answer = co_await SipResponseWithin(*tx, opts_.inviteLimit);
  if (!answer) {
    slog::Warn(failLog, "deviceId", d->device.DeviceID, "channelId", channel, "err", answer.error(), "time",
               std::chrono::steady_clock::now() - started, "req", req->StartLine(), "ip", cfg_->Host);
    co_return std::unexpected(answer.error());
  }
  co_return InviteAnswer{*answer, *tx, std::chrono::steady_clock::now() - started};
}

void Server::ackInvite(const InviteAnswer& a, const IPC& d) {
  auto ack = sip::NewRequestFromResponse("ACK", *a.res);
  if (!ack) return;  // no Contact to send it to
  ack->SetConnection(d.device.conn);
  ack->SetDestination(d.device.source);
  (void)a.tx->Request(ack);
}

asio::awaitable<Result> Server::sipPlayPush(std::shared_ptr<Stream> s, std::shared_ptr<IPC> d, Channel ch) {
  const bool download = s->T == 2;
  const std::string ssrc = download ? getSSRC(1) : s->ssrc;
  InviteParts parts;
  parts.offer = Offer(*s, download ? "Download" : (s->T == 1 ? "Playback" : "Play"), ssrc, download);
  parts.subject = s->ChannelID + ":" + ssrc + "," + cfg_->ID + ":" + (download ? s->VAZStreamName : "0");
  parts.transport = s->SIPTransport;
  if (!download) {
    parts.fromTag = s->fromTag.empty() ? util::GenerateRandomString(5) : s->fromTag;
    parts.callID = s->CallID;
  }
  auto req = newInvite(ch, *d, parts);
  if (!req) co_return std::unexpected(req.error());
  if (!download) {
    s->PushHistory("invite\n" + (*req)->Body());
    slog::Warn("CascadePlayBack", "deviceID", s->DeviceID, "channel", s->ChannelID, "remoteIP",
               d->device.source.String());
  }
  auto answer = co_await sendInvite(*req, d, download ? "recordDownload fail." : "sipPlayPush fail.", s->ChannelID);
  if (!answer) co_return std::unexpected(answer.error());
  auto res = answer->res;
  if (!download) s->PushHistory("receive response\n" + res->Body());
  if (auto kept = NewStoreRespFromResp(*res)) {
    s->Resp = *kept;
  } else {
    slog::Error("stream.StoreResp, err = NewStoreRespFromResp(resp)", "Err", kept.error());
  }
  if (!res->Contact() && !download) {
    auto c = std::make_unique<sip::ContactHeader>();
    c->DisplayName = addr_.DisplayName;
    sip::URI u;
    u.FUser = cfg_->ID;
    u.FHost = cfg_->Domain;
    c->Address = std::make_shared<sip::URI>(u);
    res->AppendHeader(std::move(c));
  }
  ackInvite(*answer, *d);
  if (download) slog::Info("recordDownload ok", "time", answer->waited, "req", (*req)->StartLine(), "ip", cfg_->Host);
  // a download into this process (no stream server) dials the device itself
  if (!IEquals(s->MediaTransport, "TCPA") || s->KeepAliveURL.empty()) co_return Result{};
  // TCP active: the stream server dials the device, at the device's own address
  auto media = decodeSDP2IPAndPort(res->Body());
  Error err;
  if (!media) {
    err = media.error();
  } else {
    const std::string ip = DeviceMediaIP(*d, media->first, "tcpActiveLive");
    auto r = co_await tcpActiveLive(s->KeepAliveURL, s->VAZStreamName, ip, std::to_string(media->second));
    if (!r) {
      err = r.error();
    } else if (r->ErrorCode != 0) {
      if (r->ErrorCode == 3002) slog::Warn("tcpActiveLive", "err", r->Desp);
      err = r->Desp.empty() ? "tcpActiveLive failed" : r->Desp;
    }
  }
  if (err.empty()) co_return Result{};
  // the device answered and was acknowledged: its dialog is ended, not left open
  (void)co_await sendInDialog(s, d, "BYE", "", "", false);
  s->Resp = nullptr;
  co_return std::unexpected(err);
}

// ---- entries for the cascade side ----

asio::awaitable<std::expected<std::shared_ptr<StoreResp>, Error>> Server::Play(std::string device, std::string channel,
                                                                               std::string addr, std::string name,
                                                                               PlayParams p) {
  auto s = std::make_shared<Stream>();
  s->DeviceID = std::move(device);
  s->ChannelID = std::move(channel);
  s->KeepAliveURL = std::move(addr);
  s->VAZStreamName = std::move(name);
  s->RTPIP = std::move(p.RTPIP);
  s->RTPPort = p.RTPPort;
  s->T = p.T;
  s->StartAt = p.StartAt;
  s->EndAt = p.EndAt;
  s->MediaTransport = std::move(p.MediaTransport);
  s->CallID = std::move(p.CallID);
  s->fromTag = std::move(p.FromTag);
  s->CreatedAt = s->LastKeepaliveAt = Now();
  s->Explain = true;
  if (auto r = co_await SipPlay(s, true); !r) {
    s->SIPStatus = r.error();
    co_return std::unexpected(r.error());
  }
  // also when the session was running already: this start kept no dialog of its own
  if (!s->Resp) {
    s->SIPStatus = "未收到设备响应";
    co_return std::unexpected(std::string("未收到响应"));
  }
  co_return s->Resp;
}

// ---- ending ----

asio::awaitable<Result> Server::sendInDialog(std::shared_ptr<Stream> s, std::shared_ptr<IPC> d, std::string method,
                                             std::string contentType, std::string body, bool resendUDP,
                                             bool reportBye) {
  auto resp = NewRespFromStoreResp(s->Resp, *d);
  if (!resp) {
    slog::Error("if resp == nil || !resp.ExistHeaders() ", "Err", "resp.ExistHeaders()");
    co_return std::unexpected(ErrDeviceUnsupported);
  }
  auto req = sip::NewRequestFromResponse(method, *resp);
  if (!req) co_return std::unexpected(ErrDeviceUnsupported);
  IntoDialog(*req, *s, addr_, false);
  if (!contentType.empty()) req->AppendHeader(std::make_unique<sip::ContentType>(contentType));
  req->SetBody(std::move(body), true);
  req->SetDestination(d->device.source);
  req->SetConnection(d->device.conn);
  const bool udp = d->device.conn && d->device.conn->Network() == "UDP";
  for (int attempt = 0; attempt < (resendUDP && udp ? 2 : 1); ++attempt) {
    auto tx = sip_->Request(req);
    if (!tx) {
      slog::Error("sipStopPlay bye fail", "deviceID", s->DeviceID, "channelID", s->ChannelID, "err", tx.error());
      if (method != "BYE" || reportBye) co_return std::unexpected(tx.error());
      continue;
    }
    auto r = co_await SipResponseWithin(*tx, opts_.inviteLimit);
    if (r) co_return Result{};
    slog::Error("sipStopPlay bye response fail", "deviceID", s->DeviceID, "channelID", s->ChannelID, "err", r.error());
    if (method != "BYE" || reportBye) co_return std::unexpected(r.error());
  }
  co_return Result{};
}

asio::awaitable<std::pair<int64_t, Result>> Server::SipStopPlay(std::string key) {
  co_return co_await stopPlay(std::move(key), true);
}

asio::awaitable<std::pair<int64_t, Result>> Server::stopPlay(std::string key, bool bye) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::pair<int64_t, Result>> {
    auto self = shared_from_this();
    auto s = streams_->Load(key);
    if (!s) co_return std::pair{int64_t{0}, Result(std::unexpected(ErrStreamNotFound))};
    const int64_t kind = s->T;
    if (auto r = co_await CloseVAZStream(s->KeepAliveURL, s->VAZStreamName); !r)
      slog::Error("CloseVAZStream", "err", r.error(), "url", s->KeepAliveURL, "stream", s->VAZStreamName);
    // a stop that ran meanwhile already ended this session (and sent its BYE)
    if (streams_->Load(key) != s) co_return std::pair{kind, Result{}};
    streams_->Delete(key);
    if (!bye) co_return std::pair{kind, Result{}};
    auto d = db_->Load(s->DeviceID);
    if (!d) {
      slog::Error("SipStopPlay(key string)", "Err", ErrDeviceNotOnline, "DeviceID", s->DeviceID);
      co_return std::pair{kind, Result(std::unexpected(ErrDeviceNotOnline))};
    }
    auto r = co_await sendInDialog(s, d, "BYE", "", "", true);
    if (!r) co_return std::pair{kind, r};
    co_return std::pair{kind, Result{}};
  });
}

asio::awaitable<Result> Server::RecordPlayStop(std::string device, std::string name) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    const std::string key = PlaybackKey(name, device);
    if (!streams_->Load(key)) co_return std::unexpected(ErrStreamNotFound);
    auto [kind, r] = co_await SipStopPlay(key);
    co_return r;
  });
}

asio::awaitable<void> Server::StopAllStreams() {
  co_await util::OnStrand(ex_, [&]() -> asio::awaitable<void> {
    std::vector<std::string> keys;
    streams_->Range([&](const std::string& k, const std::shared_ptr<Stream>&) {
      keys.push_back(k);
      return true;
    });
    co_await stopStreams(std::move(keys));
  });
}

asio::awaitable<void> Server::stopStreams(std::vector<std::string> keys) {
  // all at once: each BYE may wait for its device
  auto stop = [](std::shared_ptr<Server> s, std::string key) -> asio::awaitable<void> {
    (void)co_await s->SipStopPlay(std::move(key));
  };
  std::vector<asio::awaitable<void>> tasks;
  for (auto& k : keys) tasks.push_back(stop(shared_from_this(), k));
  co_await AllOf(ex_, std::move(tasks), "SipStopPlay");
}

asio::awaitable<void> Server::endRestoredStreams(std::string device) {
  auto self = shared_from_this();
  std::vector<std::string> keys;
  streams_->Range([&](const std::string& k, const std::shared_ptr<Stream>& s) {
    if (s->restored && s->DeviceID == device) keys.push_back(k);
    return true;
  });
  for (auto& k : keys) {
    slog::Info("结束重启前的流", "key", k);
    (void)co_await SipStopPlay(k);
  }
}

// ---- requests from devices ----

asio::awaitable<void> Server::handlerBye(sip::RequestPtr req, sip::TransactionPtr tx) {
  respond(req, tx, 200, "");
  Device sender;
  (void)parseDevicesFromReqeust(*req, sender);
  auto* call = req->GetCallID();
  if (!call) {
    slog::Error("handlerBye req.CallID()", "Err", "callID not exits");
    co_return;
  }
  for (auto it = recordDownload_.begin(); it != recordDownload_.end(); ++it)
    if (it->second && it->second->CallID == call->Value) {
      // the device ended its download itself: it gets no BYE later
      recordDownload_.erase(it);
      co_return;
    }
  const std::string key = streams_->KeyByCallID(call->Value);
  auto s = key.empty() ? nullptr : streams_->Load(key);
  // in the dialog the device speaks as the channel it was invited for
  auto d = db_->Load(s && sender.DeviceID == s->ChannelID ? s->DeviceID : sender.DeviceID);
  if (!d) {
    slog::Warn("handlerBye", "not exits device ", sender.DeviceID);
    co_return;
  }
  if (!s || s->DeviceID != d->device.DeviceID || !fromRegisteredPeer(*d, *req)) co_return;
  // the device ended the dialog itself: it gets no BYE back
  (void)co_await stopPlay(key, false);
}

asio::awaitable<void> Server::handlerAck(sip::RequestPtr req, sip::TransactionPtr) {
  slog::Debug("handlerAck", "req", req->StartLine());
  Device sender;
  if (parseDevicesFromReqeust(*req, sender)) ackObserver_.Notify(sender.DeviceID);
  co_return;
}

asio::awaitable<Result> Server::RelayInfo(std::string key, std::string body) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto self = shared_from_this();
    auto s = streams_->Load(key);
    if (!s || !s->Resp) co_return std::unexpected(ErrStreamNotFound);
    auto d = db_->Load(s->DeviceID);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    co_return co_await infoInDialog(d, s, std::move(body));
  });
}

// ---- playback control ----

std::string MansrtspBody(const std::string& method, const std::string& cseq, const std::string& line) {
  return method + " RTSP/1.0\r\nCSeq: " + cseq + "\r\n" + line + "\r\n";
}

std::string ScaleLine(float speed) {
  if (!(speed > 0) || !std::isfinite(speed)) speed = 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "Scale: %0.2f", static_cast<double>(speed));
  return buf;
}

// An INFO in the playback's dialog: To the invited channel with the device's tag, From our id
// with our tag, the dialog's Call-ID, the device's own URI with the channel as user. Every
// command waits for the device's final answer, so a refusal reaches the caller.
asio::awaitable<Result> Server::playbackInfo(std::string device, std::string name, std::string body) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto self = shared_from_this();
    auto d = db_->Load(device);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    auto s = streams_->Load(PlaybackKey(name, device));
    if (!s || !s->Resp) co_return std::unexpected(ErrStreamNotFound);
    co_return co_await infoInDialog(d, s, std::move(body));
  });
}

asio::awaitable<Result> Server::infoInDialog(std::shared_ptr<IPC> d, std::shared_ptr<Stream> s, std::string body) {
  if (!d->device.addr || !d->device.addr->Uri || !d->device.conn) co_return std::unexpected(ErrDeviceNotOnline);
  const std::string device = d->device.DeviceID, name = s->VAZStreamName;
  const StoreResp& dialog = *s->Resp;
  auto b = sip::NewHeaderBuilder();
  b.SetMethod("INFO").SetCallID(dialog.CallID);
  b.SetTransport(d->device.ConnNetwork.empty() ? "UDP" : d->device.ConnNetwork);
  sip::ViaHop hop;
  hop.Host = cfg_->Host;
  b.AddVia2(hop);
  auto party = [&](const std::string& user, const std::string& tag) {
    sip::Address a;
    a.Uri = std::make_shared<sip::URI>();
    a.Uri->FUser = user;
    a.Uri->FHost = cfg_->Domain;
    a.Params.Add("tag", tag);
    return a;
  };
  b.SetTo(party(s->ChannelID, dialog.ToTag));
  b.SetFrom(party(cfg_->ID, dialog.FromTag));
  b.SetContentType(std::string(sip::ContentTypeMANSRTSP));
  // a copy: the device's stored address keeps its own user
  auto target = std::make_shared<sip::URI>(*d->device.addr->Uri);
  target->FUser = s->ChannelID;
  auto req = sip::Request::New("", "INFO", target, "SIP/2.0", b.Build(), "");
  req->SetBody(std::move(body), true);
  IntoDialog(*req, *s, addr_, true);
  req->SetDestination(d->device.source);
  req->SetConnection(d->device.conn);
  auto tx = sip_->Request(req);
  if (!tx) {
    slog::Error("playbackInfo", "err", tx.error(), "deviceID", device, "stream", name);
    co_return std::unexpected(tx.error());
  }
  auto r = co_await SipResponseWithin(*tx, opts_.inviteLimit);
  if (!r) {
    slog::Error("playbackInfo response", "err", r.error(), "deviceID", device, "stream", name);
    co_return std::unexpected(r.error());
  }
  co_return Result{};
}

asio::awaitable<Result> Server::PlaybackSpeed(std::string device, std::string channel, std::string name, float scale) {
  // the dialog names the channel it was opened for
  (void)channel;
  co_return co_await playbackInfo(device, name, MansrtspBody("PLAY", "1.0", ScaleLine(scale)));
}

asio::awaitable<Result> Server::PlaybackPause(std::string device, std::string name) {
  co_return co_await playbackInfo(device, name, MansrtspBody("PAUSE", util::GenerateRandomString(32), "PauseTime: now"));
}

asio::awaitable<Result> Server::PlaybackResume(std::string device, std::string name) {
  co_return co_await playbackInfo(device, name, MansrtspBody("PLAY", util::GenerateRandomString(32), "Range: npt=now-"));
}

asio::awaitable<Result> Server::PlaybackSeek(std::string device, std::string name, int64_t seconds) {
  if (seconds < 0) co_return std::unexpected(std::string("拖动参数错误"));
  co_return co_await playbackInfo(device, name,
                                  MansrtspBody("PLAY", util::GenerateRandomString(32),
                                               "Range: npt=" + std::to_string(seconds) + "-"));
}

// ---- snapshot ----

asio::awaitable<void> Server::streamSnapshotLoop() {
  auto self = shared_from_this();
  while (co_await tick(streams_->Len() >= 300 ? opts_.streamSnapshotEvery * 10 : opts_.streamSnapshotEvery)) {
    if (!streams_->Dirty()) continue;
    auto bytes = streams_->Snapshot();
    if (bytes) {
      if (auto w = WriteFileAtomic(streams_->File(), *bytes); w) continue;
      else slog::Error("WriteFile", slog::Err(w.error()));
    }
    streams_->Touch();
  }
}

}  // namespace gosip
