// The superior's media requests: an INVITE (Play, Playback or Download) for a shared channel
// makes the channel's stream exist in the stream server through the device server, has the
// stream server copy its RTP to the superior, and is answered with an SDP. Each relay is kept
// under the INVITE's Call-ID; a download ends with a MediaStatus notice.
#include <nlohmann/json.hpp>

#include <sstream>

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/gosip/http_async.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/sdp/sdp.h"
#include "lib/gbsdk/pkg/util/genneral.h"
#include "lib/pkg/system/system.h"
#include "pkg/brisal/h2client.h"
#include "vidadedav/pkg/base/httpsub/http_client.h"

namespace cascade {

namespace {

enum Kind { kLive = 0, kPlayback = 1, kDownload = 2 };

constexpr std::string_view kErrAnswerWithoutSdp = "device answered without sdp";

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct SDPInfo {
  std::string RTPIP;
  int64_t RTPPORT = 0;
  std::string Protocl;  // "UDP", "TCP" or "TCPA"
  int64_t StartTime = 0, EndTime = 0;  // Unix seconds of the first t= line
};

// The two numbers of the first t= line.
std::expected<std::pair<int64_t, int64_t>, Error> scanTime(const std::string& body) {
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) return std::unexpected(std::string("bufio.Scanner: token too long"));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("t=")) continue;
    std::vector<std::string> parts;
    for (size_t start = 2;;) {
      auto sp = line.find(' ', start);
      parts.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    if (parts.size() != 2) return std::unexpected(std::string("解析时间出错"));
    std::pair<int64_t, int64_t> out;
    for (int i = 0; i < 2; ++i) {
      try {
        size_t used = 0;
        const int64_t v = std::stoll(parts[i], &used);
        if (used != parts[i].size()) throw std::invalid_argument(parts[i]);
        (i == 0 ? out.first : out.second) = v;
      } catch (const std::exception&) {
        return std::unexpected("strconv.ParseInt: parsing \"" + parts[i] + "\": invalid syntax");
      }
    }
    return out;
  }
  return std::unexpected(std::string("未找到时间信息"));
}

std::expected<SDPInfo, Error> getInfoFromSdpMessage(const std::string& body) {
  auto m = sdp::Decode(body);
  if (!m) return std::unexpected(m.error());
  if (m->Medias.empty()) return std::unexpected(std::string("sdp error"));
  const auto& media = m->Medias.front();
  SDPInfo info;
  info.RTPIP = m->Origin.Address;
  info.RTPPORT = media.Description.Port;
  info.Protocl = "UDP";
  if (IEquals(media.Description.Protocol, "TCP/RTP/AVP")) {
    const std::string setup = sdp::Value(media.Attributes, "setup");
    slog::Info("getInfoFromSdpMessage", "setup", setup);
    info.Protocl = IEquals(setup, "active") ? "TCPA" : "TCP";
  }
  if (auto t = scanTime(body)) {
    info.StartTime = t->first;
    info.EndTime = t->second;
  }
  return info;
}

// The SDP with the first medium's port replaced (unchanged when it does not decode).
std::string WithMediaPort(const std::string& body, int64_t port) {
  auto m = sdp::Decode(body);
  if (!m || m->Medias.empty()) return body;
  m->Medias.front().Description.Port = port;
  return sdp::Encode(*m);
}

void SetSetupPassive(sdp::Media& m) {
  for (auto& a : m.Attributes)
    if (a.Key == "setup") {
      a.Value = "passive";
      return;
    }
  m.Attributes.push_back({"setup", "passive"});
}

// A copy of the device server's record under the key (on its strand).
asio::awaitable<std::optional<gosip::Stream>> StreamCopy(std::shared_ptr<gosip::Server> ss, std::string key) {
  auto s = ss->Streams().Load(key);
  if (!s) co_return std::nullopt;
  co_return *s;
}

struct PlayRequest {
  int64_t kind = 0;
  int64_t start = 0, end = 0;
  std::string transport;
  std::string callID, fromTag;
};

struct Played {
  std::string sdp;
  std::string vazAddr;
};

std::string Tag(const sip::Request& req, bool from) {
  const sip::AddressHeader* h = from ? static_cast<const sip::AddressHeader*>(req.From()) : req.To();
  if (!h) return {};
  auto t = h->Params.Get("tag");
  return t && *t ? **t : std::string();
}

}  // namespace

// The stream for the relay: a running live stream of the channel is shared, anything else is
// a new device session whose device leg runs over TCP.
static asio::awaitable<std::expected<Played, Error>> cascadePlay(std::shared_ptr<gosip::Server> ss, GetVazApi getVaz,
                                                                 CascadeChannel ch, std::string name, std::string key,
                                                                 PlayRequest pr) {
  if (!ss || !getVaz) co_return std::unexpected(std::string("没有可用的流媒体服务"));
  auto [vazAddr, rtpip, verr] = getVaz();
  if (verr) co_return std::unexpected(*verr);
  slog::Info("cascadePlay", "vazAddr", vazAddr, "rtpip", rtpip);
  const bool tcpa = pr.transport == "TCPA";
  auto rewrite = [&](sdp::Message& m, bool reused) {
    auto& media = m.Medias.front();
    if (reused) media.Description.Protocol = pr.transport == "UDP" ? "RTP/AVP" : "TCP/RTP/AVP";
    if (tcpa) SetSetupPassive(media);  // the port is the relay's, chosen afterwards
    if (reused || tcpa) {
      m.Origin.Address = rtpip;
      m.Connection.SetIP(rtpip);
    }
  };
  if (pr.kind == kLive) {
    auto running = co_await On(ss->Executor(), StreamCopy(ss, key));
    if (running) {
      if (!running->Resp) co_return std::unexpected(std::string("stream respon is nil"));
      const std::string body = running->Resp->Body;
      auto m = sdp::Decode(body);
      // Nothing to answer the superior with; the stream stays for those who watch it.
      if (!m) {
        slog::Warn("cascadePlay", slog::Err(m.error()));
        co_return std::unexpected(std::string(kErrAnswerWithoutSdp));
      }
      if (m->Medias.empty()) {
        slog::Warn("cascadePlay", "err", "len(message.Medias)");
        co_return std::unexpected(std::string(kErrAnswerWithoutSdp));
      }
      rewrite(*m, true);
      co_return Played{sdp::Encode(*m), running->KeepAliveURL};
    }
  }
  auto port = co_await On(ss->Executor(), ss->SureApplyForLive(vazAddr, name, "TCP"));
  if (!port) co_return std::unexpected(port.error());
  gosip::Server::PlayParams pp;
  pp.RTPIP = rtpip;
  pp.RTPPort = port->Port;
  pp.T = pr.kind;
  pp.StartAt = gosip::Time(std::chrono::seconds(pr.start));
  pp.EndAt = gosip::Time(std::chrono::seconds(pr.end));
  if (pr.start == 0) pp.StartAt = gosip::Time{};
  if (pr.end == 0) pp.EndAt = gosip::Time{};
  pp.MediaTransport = "TCP";
  pp.CallID = pr.callID;
  pp.FromTag = pr.fromTag;
  auto resp =
      co_await On(ss->Executor(), ss->Play(ch.Channel.DeviceID, ch.Channel.ChannelID, vazAddr, name, std::move(pp)));
  if (!resp) co_return std::unexpected(resp.error());
  const std::string body = (*resp)->Body;
  auto m = sdp::Decode(body);
  if (!m || m->Medias.empty()) {
    // A 200 without a usable SDP gives the superior nothing to receive: the device's dialog
    // ends and the superior gets an error, not an empty answer.
    slog::Warn("cascadePlay", "err", m ? std::string("len(message.Medias)") : m.error(), "key", key);
    (void)co_await On(ss->Executor(), ss->SipStopPlay(key));
    co_return std::unexpected(std::string(kErrAnswerWithoutSdp));
  }
  if (!tcpa) co_return Played{body, vazAddr};
  rewrite(*m, false);
  co_return Played{sdp::Encode(*m), vazAddr};
}

asio::awaitable<Result> NotifyVazControl(base::HttpClient& http, asio::any_io_executor ex, const Pusher& p,
                                         bool start) {
  using brisal::EscapePathSegment;
  std::string url = "http://" + p.VazAddr + "/api/ctrl/rtp_relay";
  std::string body;
  if (start) {
    body = p.MarshalBinary();
  } else {
    // values of the superior's are escaped: they must not add keys to the query
    url += "?stream_name=" + EscapePathSegment(p.StreamName) + "&call_id=" + EscapePathSegment(p.CallID) +
           "&network=" + EscapePathSegment(p.Network) + "&addr=" + EscapePathSegment(p.TargetAddr);
  }
  auto r = co_await gosip::HttpDo(http, std::move(ex), start ? base::HttpMethodPost : base::HttpMethodDelete,
                                  std::move(url), std::move(body));
  if (!r) co_return std::unexpected(r.error());
  if (r->status == 200) co_return Result{};
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  std::string msg;
  if (j.is_object())
    if (auto it = j.find("msg"); it != j.end() && it->is_string()) msg = it->get<std::string>();
  co_return std::unexpected(msg);
}

namespace {

// Seconds of media the stream server has handled for the stream (10000 when it cannot say).
asio::awaitable<std::pair<int64_t, std::optional<Error>>> getStreamStatus(base::HttpClient& http,
                                                                          asio::any_io_executor ex, std::string url) {
  auto r = co_await gosip::HttpDo(http, std::move(ex), base::HttpMethodGet, std::move(url), "");
  if (!r) co_return std::pair{int64_t{10000}, std::optional<Error>(r.error())};
  if (r->status != 200) co_return std::pair{int64_t{10000}, std::optional<Error>()};
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object()) co_return std::pair{int64_t{10000}, std::optional<Error>("invalid character in reply")};
  auto num = [](const nlohmann::json& o, const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  const int64_t code = j.contains("error_code") ? num(j, "error_code") : num(j, "code");
  if (code != 0) co_return std::pair{int64_t{10000}, std::optional<Error>("err [" + std::to_string(code) + "]")};
  auto d = j.find("data");
  co_return std::pair{d != j.end() && d->is_object() ? num(*d, "media_status_rate") : int64_t{0},
                      std::optional<Error>()};
}

}  // namespace

asio::awaitable<void> CascadeServer::handlerCascadeInvite(sip::RequestPtr req, TxPtr tx) {
  auto self = shared_from_this();
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Warn("cascade not exit");
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    co_return;
  }
  auto m = sdp::Decode(req->Body());
  if (!m) {
    Respond(*req, tx, 400, m.error());
    co_return;
  }
  if (m->Name == "Play") co_await serveMedia(*c, req, tx, kLive);
  else if (m->Name == "Playback") co_await serveMedia(*c, req, tx, kPlayback);
  else if (m->Name == "Download") co_await serveMedia(*c, req, tx, kDownload);
}

namespace {

// A TCP port of the range that nobody listens on now, for the stream server to wait on.
int64_t FreeRelayPort(const Config& cfg) {
  static std::atomic<uint64_t> next{0};
  if (cfg.End < cfg.Start || cfg.Start <= 0) return 0;
  const uint64_t size = static_cast<uint64_t>(cfg.End - cfg.Start + 1);
  for (uint64_t i = 0; i < size && i < 200; ++i) {
    const int64_t p = cfg.Start + static_cast<int64_t>(next.fetch_add(1) % size);
    if (!sys::PortUsed("tcp", p)) return p;
  }
  return 0;
}

}  // namespace

asio::awaitable<void> CascadeServer::serveMedia(std::shared_ptr<Cascade> c, sip::RequestPtr req, TxPtr tx, int kind) {
  auto self = shared_from_this();
  const bool live = kind == kLive;
  const std::string custom = req->Recipient() ? req->Recipient()->User() : "";
  auto ch = FindShared(*c, custom);
  if (!ch) {
    if (live) slog::Warn("Play", "Err", ErrCascadeChannelNotExist, "ChannelID", custom);
    else slog::Error("PlayBack", "Err", ErrCascadeChannelNotExist, "ChannelID", custom);
    Respond(*req, tx, 400, ErrCascadeChannelNotExist);
    co_return;
  }
  auto* call = req->GetCallID();
  if (!call) {
    if (live) slog::Warn("Play", "Err", ErrCascadeCallIDNotExist, "ChannelID", custom);
    Respond(*req, tx, 400, "call_id not exits");
    co_return;
  }
  const std::string callID = call->Value;
  auto [existing, has] = pusherStorer_->Load(callID);
  if (has && existing && existing->CascadeID != c->ID) {
    // another superior's relay: a Call-ID is no key to it
    Respond(*req, tx, 400, ErrCascadeCallIDNotExist);
    co_return;
  }
  const auto link = c->GetLink();
  auto answer = [&](const std::string& body, std::optional<std::string> toTag) {
    auto res = sip::NewResponseFromRequest("", *req, 200, "", "");
    auto contact = std::make_unique<sip::ContactHeader>();
    if (link.fromAddr) {
      contact->DisplayName = link.fromAddr->DisplayName;
      contact->Address = std::make_shared<sip::URI>(*link.fromAddr->Uri);
    }
    res->AppendHeader(std::move(contact));
    res->AppendHeader(std::make_unique<sip::ContentType>(std::string(sip::ContentTypeSDP)));
    if (toTag) {
      auto to = std::make_unique<sip::ToHeader>();
      if (link.fromAddr) to->DisplayName = link.fromAddr->DisplayName;
      to->Address = std::make_shared<sip::URI>();
      to->Address->FUser = custom;
      to->Address->FHost = cfg_.IP;
      to->Address->FPort = port_;
      to->Params.Add("tag", *toTag);
      res->RemoveHeader("To");
      res->AppendHeader(std::move(to));
    }
    res->SetBody(body, true);
    if (auto r = tx->Respond(res); !r) slog::Warn("respond", slog::Err(r.error()));
  };
  auto trying = [&] {
    auto res = sip::NewResponseFromRequest("", *req, 100, "Trying", "");
    res->SetBody("", true);
    auto r = tx->Respond(res);
    if (!r) slog::Error("play Trying Response", "Err", r.error());
    return r.has_value();
  };
  SDPInfo info;
  std::string superiorTag, toTag = util::GenerateRandomString(10);
  if (!live) {
    auto offer = getInfoFromSdpMessage(req->Body());
    if (!offer) {
      Respond(*req, tx, 400, offer.error());
      co_return;
    }
    info = *offer;
    superiorTag = Tag(*req, true);
    if (kind == kPlayback && has) {
      answer(existing->Sdp, std::nullopt);
      co_return;
    }
  }
  if (!trying()) co_return;
  if (live && has) {
    answer(existing->Sdp, std::nullopt);
    co_return;
  }
  const std::string& device = ch->Channel.DeviceID;
  std::string name, key;
  if (live) {
    name = device + "_" + ch->Channel.ChannelID;
    key = gosip::LiveKey(ch->Channel.ChannelID, device);
    slog::Debug("Play", "StreamName", name, "Key", key);
    auto offer = getInfoFromSdpMessage(req->Body());
    if (!offer) {
      slog::Warn("Play failed,getInfoFromSdpMessage(req.Body())", "Err", offer.error());
      Respond(*req, tx, 400, offer.error());
      co_return;
    }
    info = *offer;
  } else {
    std::string uuid = sip::NewUUID();
    std::replace(uuid.begin(), uuid.end(), '-', '_');
    name = device + "_" + custom + uuid;
    key = gosip::PlaybackKey(name, device);
  }
  PlayRequest pr{kind, live ? 0 : info.StartTime, live ? 0 : info.EndTime, info.Protocl, callID,
                 live ? std::string() : superiorTag};
  auto played = co_await cascadePlay(ss_, getVazApi_, *ch, name, key, pr);
  if (!played) {
    if (live) slog::Warn("s.cascadePlay failed", "Err", played.error());
    Respond(*req, tx, 400, played.error());
    co_return;
  }
  // RTP goes to the superior's own host only, whatever address its offer names
  if (info.RTPIP != link.source.ip)
    slog::Warn("cascadePlay", "msg", "offer address is not the superior's", "sdp", info.RTPIP, "superior",
               link.source.ip);
  auto p = std::make_shared<Pusher>();
  p->StreamName = name;
  p->TargetAddr = sip::NetAddr{link.source.ip, static_cast<uint16_t>(info.RTPPORT)}.String();
  p->IsTCP = info.Protocl.starts_with("TCP");
  p->Key = key;
  p->VazAddr = played->vazAddr;
  p->CallID = callID;
  p->CascadeID = c->ID;
  p->Type = live ? 1 : 2;
  p->Network = info.Protocl;
  p->Sdp = played->sdp;
  p->AType = kind == kDownload ? "download" : "";
  if (!ss_) co_return;
  // TCPA: the stream server listens on a port of the range for the superior; chosen once the
  // stream's own port is taken, and again when another listener took it meanwhile
  Result started = std::unexpected(std::string("没有可用的端口"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (info.Protocl == "TCPA") {
      p->TCPAPort = FreeRelayPort(cfg_);
      if (p->TCPAPort == 0) break;
      p->Sdp = WithMediaPort(played->sdp, p->TCPAPort);
    }
    started = co_await NotifyVazControl(ss_->Http(), Executor(), *p, true);
    if (started || info.Protocl != "TCPA") break;
  }
  if (auto r = started; !r) {
    if (!live) {
      (void)co_await On(ss_->Executor(), ss_->SipStopPlay(key));
      slog::Error("notfiyVazControl", "err", r.error());
    } else {
      slog::Error("notifyVazControl", "Err", r.error());
    }
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  // a repeated download gets a relay of its own; the earlier one is not left running untracked
  if (kind == kDownload && has && existing) (void)co_await stopPlay(existing);
  // kept before the answer leaves: the superior's ACK or BYE may come at once
  pusherStorer_->Store(callID, p);
  if (info.Protocl == "TCPA" && !co_await timers_->Sleep(live ? opt_.tcpaWaitLive : opt_.tcpaWaitPlayback)) co_return;
  answer(p->Sdp, toTag);
  if (kind != kDownload) co_return;

  // the download ends with a MediaStatus notice inside the dialog
  auto b = sip::NewHeaderBuilder();
  sip::Address from;
  if (link.fromAddr) from.DisplayName = link.fromAddr->DisplayName;
  from.Uri = std::make_shared<sip::URI>();
  from.Uri->FUser = custom;
  from.Uri->FHost = c->Domain;
  from.Params.Add("tag", toTag);
  b.SetFrom(from);
  if (link.addr) {
    auto to = CloneAddr(*link.addr, false);
    to.Params.Add("tag", superiorTag);
    b.SetTo(to);
  }
  b.SetCallID(callID).SetContact(addr_).SetContentType(std::string(sip::ContentTypeMANSCDP)).SetMethod("MESSAGE");
  b.SetTransport(link.conn ? link.conn->Network() : (c->IsTCP ? "TCP" : "UDP"));
  b.AddVia2(sip::ViaHop{});
  auto status = sip::Request::New("", "MESSAGE", std::make_shared<sip::URI>(*req->Recipient()), "SIP/2.0", b.Build(), "");
  status->SetBody(ManscdpBody("Notify", {{"CmdType", "MediaStatus"},
                                         {"SN", std::to_string(100 + util::RandomBelow(900))},
                                         {"DeviceID", custom},
                                         {"NotifyType", "121"}}),
                  true);
  status->SetConnection(PlatformConn(link));
  status->SetDestination(link.source);

  // KeepToCheckStreamStatus: the poll ends once the media is through, after more than ten
  // polls without progress (failed ones included), or when the relay has ended
  const int64_t total = info.EndTime - info.StartTime;
  const std::string url = "http://" + p->VazAddr + "/api/groups/" + brisal::EscapePathSegment(name);
  int idle = 0;
  int64_t best = 0;
  while (idle <= 10) {
    if (!co_await timers_->Sleep(opt_.progressEvery)) co_return;
    if (pusherStorer_->Load(callID).first != p) co_return;
    slog::Info("KeepToCheckStreamStatus", "VazAddr", p->VazAddr);
    auto [second, err] = co_await getStreamStatus(ss_->Http(), Executor(), url);
    if (err) {
      slog::Error("KeepToCheckStreamStatus", "Err", *err);
      ++idle;
      continue;
    }
    slog::Info("KeepToCheckStreamStatus", "total", total, "second", second, "total-second", total - second);
    if (total - second < 2) break;
    if (second <= 0 || second <= best) ++idle;
    best = std::max(best, second);
    slog::Info("KeepToCheckStreamStatus", "vazAddr", p->VazAddr, "err", "");
  }
  if (auto sent = sip_->Request(status); !sent) slog::Error("KeepToCheckStreamStatus", slog::Err(sent.error()));
}

}  // namespace cascade
