// Playing a channel (receiver, INVITE with SSRC, ACK), ending calls from either side, and the
// PTZ commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

#include <fmt/format.h>

#include "lib/gbsdk/pkg/gosip/s/parser.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "vidadedav/pkg/gb28181/sip/gb_internal.h"
#include "vidadedav/pkg/httpapi/api/response.h"

namespace gbsip {

namespace asio = boost::asio;

namespace {

// Two lowercase digits a byte, so the leading zeros stay and eight bytes give a string of exactly
// 16 characters.
std::string Hex8(const uint8_t (&b)[8]) {
  std::string out;
  for (auto v : b) out += fmt::format("{:02x}", v);
  return out;
}

// Frames a command: three fixed bytes, four payload bytes, then a checksum, which is the sum of
// the first seven bytes modulo 256. For preset command 0x81 at point 5 the sum is
// 165+15+0+129+0+5+0 = 314, so the last byte is 58 (0x3a) and the result is "a50f00810005003a".
std::string PackBytes(uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6) {
  uint8_t b[8] = {0xA5, 0x0F, 0x00, b3, b4, b5, b6, 0};
  unsigned sum = 0;
  for (int i = 0; i < 7; ++i) sum += b[i];
  b[7] = static_cast<uint8_t>(sum % 256);
  return Hex8(b);
}

}  // namespace

// One bit per movement, so a diagonal is two bits set together: Up with Left gives 0x0a. Opposite
// directions are not excluded here; if both are set, both bits go out.
std::string Ptz::Pack() const {
  uint8_t f = (ZoomOut ? 0x20 : 0) | (ZoomIn ? 0x10 : 0) | (Up ? 0x08 : 0) | (Down ? 0x04 : 0) | (Left ? 0x02 : 0) |
              (Right ? 0x01 : 0);
  // The last payload byte keeps the low four bits of Speed, moved to its upper half. Up at Speed
  // 100 gives 0x08, 0x64, 0x64 and 1600 % 256 = 0x40, and the whole command is "a50f0008646440c4".
  return PackBytes(f, Speed, Speed, static_cast<uint8_t>((Speed * 16) % 256));
}

// The 0x40 bit is set whatever the flags are and keeps these commands apart from those of
// Ptz::Pack, which does not use it. FocusNear at Speed 50 gives 0x42 and the command
// "a50f00423232005a".
std::string Fi::Pack() const {
  uint8_t f = 0x40 | (IrisIn ? 0x08 : 0) | (IrisOut ? 0x04 : 0) | (FocusNear ? 0x02 : 0) | (FocusFar ? 0x01 : 0);
  return PackBytes(f, Speed, Speed, 0);
}

std::string Preset::Pack() const { return PackBytes(Cmd, 0, Point, 0); }

std::string InviteOptions::String() const { return fmt::format("t={} {}", Start, End); }

// Sets both forms of the number: ssrc as text for the SDP and the Subject header, SSRC as an
// integer. With a serial of six digits the text has ten, such as "0123456007" for serial 123456
// and number 7, and the integer is 123456007. The leading 0 keeps the value below 1000000000, so
// it fits in 32 bits.
void InviteOptions::CreateSSRC(const std::string& serial, uint16_t number) {
  ssrc = fmt::format("{}{}{:03d}", 0, serial, number);
  uint64_t v = 0;
  std::from_chars(ssrc.data(), ssrc.data() + ssrc.size(), v);
  SSRC = static_cast<uint32_t>(v);
}

// Offers to receive PS video on o.MediaPort at mediaIP. The y line carries the SSRC as text, so
// its leading zero survives. CreateSSRC must have run on the options first, or that line goes out
// without a number.
std::string BuildOffer(const std::string& channelId, const std::string& mediaIP, const InviteOptions& o,
                       const std::string& network) {
  const bool tcp = network == "tcp";
  std::string s = "v=0\r\n";
  s += fmt::format("o={} 0 0 IN IP4 {}\r\n", channelId, mediaIP);
  s += "s=Play\r\n";
  s += "c=IN IP4 " + mediaIP + "\r\n";
  s += o.String() + "\r\n";
  s += fmt::format("m=video {} {}RTP/AVP 96\r\n", o.MediaPort, tcp ? "TCP/" : "");
  s += "a=recvonly\r\n";
  s += "a=rtpmap:96 PS/90000\r\n";
  s += "y=" + o.ssrc + "\r\n";
  // Passive means this side waits on the offered port and the device opens the TCP connection,
  // which is why the receiver has to be listening before the INVITE goes out.
  if (tcp) s += "a=setup:passive\r\na=connection:new\r\n";
  return s;
}

// Characters 11 to 13 of the id hold its type, and 131 and 132 are the ones accepted. The length
// test comes first because the indexing below relies on 20 characters. A Status other than "OFF",
// even an empty one, passes.
bool CanInvite(const ChannelInfo& c) {
  if (c.ChannelId.size() != 20 || c.Status == "OFF") {
    Log().Infof("return false,  channel.DeviceID:{} channel.Status:{}", c.ChannelId.size(), c.Status);
    return false;
  }
  if (c.Parental != 0) return false;
  return c.ChannelId.substr(10, 2) == "13" && (c.ChannelId[12] == '1' || c.ChannelId[12] == '2');
}

// Picks the host part of the channel's URI in three steps: the realm when it has nine characters
// and the id begins with it, otherwise the device's IP with the channel's own port, otherwise the
// address the device is known by. Port is 0 when the catalog item gave none, which leads to the
// last case.
sip::Address GB28181Server::channelAddress(const Device& d, const Channel& c) const {
  const auto& id = c.info.ChannelId;
  const auto& realm = c.conf.Realm;
  std::string host;
  if (realm.size() == 9 && id.size() >= 9 && id.compare(0, 9, realm) == 0) {
    host = realm;
  } else if (c.info.Port != 0) {
    host = d.NetAddr.ip + ":" + std::to_string(c.info.Port);
  } else {
    host = d.NetAddr.String();
  }
  sip::Address a;
  a.Uri = std::make_shared<sip::URI>();
  (void)sip::ParseSipURI("sip:" + id + "@" + host, *a.Uri);
  return a;
}

// ---------------------------------------------------------------- invite

// The receiver is opened by the caller, on its own thread: plays asked at once open theirs side by
// side, and the SIP loop only sends the INVITEs and takes the answers.
asio::awaitable<std::expected<bool, std::string>> GB28181Server::Invite(std::string deviceId, std::string channelId,
                                                                        PlayInfo play, uint16_t mediaPort) {
  // Keeps the server alive while the coroutine is suspended. The parameters are taken by value for
  // the same reason: the caller's strings may be gone by the time an answer arrives.
  auto self = shared_from_this();
  const std::string network = play.NetWork;
  // A failed invitation closes the receiver it opened.
  auto fail = [&](std::expected<bool, std::string> r) {
    obServer_->StopRtpPub("", play.StreamName);
    return r;
  };
  InviteOptions o;
  o.MediaPort = mediaPort;
  sip::RequestPtr req;
  {
    // mu_ covers building the request and is released before the co_await. Held across the wait,
    // it would block the handlers that need it and could be released on another thread.
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceId);
    if (it == devices_.end() || !it->second->channelMap.count(channelId))
      co_return fail(std::unexpected(std::string("device or channel gone")));
    auto& d = *it->second;
    auto& c = d.channelMap[channelId];
    // The number runs from 1 to 999 and then starts again at 1, so it fits the three digits
    // CreateSSRC gives it and successive plays of a channel differ in their SSRC.
    if (++c->number > 999) c->number = 1;
    // The serial is drawn once and kept in info. A catalog update replaces info with a record that
    // has no serial, so the play after it draws a new one.
    if (c->info.serial.empty()) c->info.serial = Digits(6);
    o.CreateSSRC(c->info.serial, c->number);
    req = CreateRequest(d, "INVITE", "VidadeDav", channelAddress(d, *c));
    req->AppendHeader(std::make_unique<sip::ContentType>("application/sdp"));
    req->SetBody(BuildOffer(channelId, d.mediaIP, o, network), true);
    req->AppendHeader(std::make_unique<sip::Subject>(fmt::format("{}:{},{}:0", channelId, o.ssrc, c->conf.Serial)));
  }
  // Three outcomes have to be told apart: an error from sending, a null response when nothing came
  // back, and a response whose status may still be a refusal.
  auto r = co_await requestAnswer(req);
  if (!r) {
    Log().Errorf("invite failed, err:{} invite msg:{}", r.error(), req->String());
    co_return fail(std::unexpected(r.error()));
  }
  if (!*r) co_return fail(std::unexpected(std::string("no answer from the device to the invite")));
  if ((*r)->StatusCode() != 200)
    co_return fail(std::unexpected(fmt::format("device answered the invite with {} {}", (*r)->StatusCode(), (*r)->Reason())));
  const auto& res = **r;
  const std::string& body = res.Body();
  // Walks the SDP answer line by line. A last line without CRLF is still read, and lines with no
  // '=' or nothing after it are skipped.
  for (size_t pos = 0; pos < body.size();) {
    auto end = body.find("\r\n", pos);
    std::string line = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? body.size() : end + 2;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq + 1 >= line.size()) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "y") {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character that is not a digit, so the end pointer is
      // compared as well: "123abc" is refused instead of being read as 123. Values above 32 bits
      // fail too.
      if (ec != std::errc() || p != value.data() + value.size() || v > UINT32_MAX) {
        const std::string err = fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", value);
        Log().Errorf("parse invite response y failed, err:{}", err);
        co_return fail(std::unexpected(err));
      }
      o.SSRC = static_cast<uint32_t>(v);
    } else if (key == "m") {
      auto f = sip::SplitByWhitespace(value);
      if (f.size() < 3) continue;
      Log().Info(sip::ToLower(f[2]) == "tcp/rtp/avp" ? "channel support tcp" : "channel support udp");
    }
  }
  auto ack = sip::NewRequestFromResponse("ACK", res);
  if (!ack) co_return fail(std::unexpected(std::string("invite answer without Contact")));
  {
    // The record is looked up again because the device may have been removed while the lock was
    // free; references from the first block must not be carried across the wait.
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceId);
    if (it == devices_.end()) co_return fail(std::unexpected(std::string("device gone")));
    auto& d = *it->second;
    // The ACK (and the BYE made from it) goes where the device registered, whatever its
    // answer names.
    ack->SetDestination(d.NetAddr);
    ack->SetConnection(d.network == "tcp" && d.conn ? d.conn : sip_->UDPConnection());
    if (auto c = d.channelMap.find(channelId); c != d.channelMap.end()) {
      // The stored ACK marks the call as open and is what StopPlay turns into a BYE. The stored
      // PlayInfo tells OnBye which stream to end.
      c->second->ackReq = ack;
      c->second->playInfo = play;
    }
  }
  if (auto sent = sip_->Request(ack); !sent) co_return fail(std::unexpected(sent.error()));
  co_return true;
}

// Checks come before the receiver is opened, so an early return has nothing to clean up. From
// there on Invite closes the receiver on the failures it reports, and the catch below covers
// exceptions.
std::pair<RespPlay, ResCode> GB28181Server::StartPlay(ReqPlay req) {
  auto& p = req.PlayInfo;
  auto failed = [](std::string why) {
    RespPlay r;
    r.Reason = std::move(why);
    return std::pair{std::move(r), api::kCodeGbPlayErr};
  };
  auto ch = FindChannel(p.DeviceId, p.ChannelId);
  if (!ch) return {{}, api::kCodeDeviceNotRegistered};
  // StopPlay falls back to the channel id in the same way, so a play and a stop that both leave
  // the name empty mean the same stream.
  if (p.StreamName.empty()) p.StreamName = p.ChannelId;
  if (p.NetWork != "udp" && p.NetWork != "tcp") p.NetWork = "udp";
  if (!obServer_) return failed("no media server to receive the stream");
  if (!CanInvite(ch->info)) return failed("channel cannot be invited (offline, parental or not a camera)");
  base::ApiCtrlStartRtpPubReq rp;
  rp.StreamName = p.StreamName;
  // Port 0 leaves the choice to the receiver; the port it reports back is the one written into the
  // offer.
  rp.Port = 0;
  rp.TimeoutMs = 10000;
  rp.IsWaitKeyFrame = 0;
  rp.DebugDumpPacket = p.DumpFileName;
  rp.Network = p.NetWork;
  rp.IsTcpFlag = p.NetWork == "tcp" ? 1 : 0;
  auto opened = obServer_->StartRtpPub(rp);
  if (opened.ApiRespBasic.ErrorCode != 0) return failed("open rtp receiver failed: " + opened.ApiRespBasic.Desp);
  std::expected<bool, std::string> r = false;
  try {
    r = await(Invite(p.DeviceId, p.ChannelId, p, static_cast<uint16_t>(opened.Data.Port)));
  } catch (...) {
    // An exception leaves Invite without passing through its fail helper, so the receiver is
    // closed here before the exception goes on.
    obServer_->StopRtpPub("", p.StreamName);
    throw;
  }
  if (!r) return failed(r.error());
  if (!*r) return failed("invite failed");
  return {RespPlay{p.StreamName}, api::kCodeSuccess};
}

// ---------------------------------------------------------------- bye

ResCode GB28181Server::StopPlay(ReqStop req) {
  auto& p = req.PlayInfo;
  if (!FindChannel(p.DeviceId, p.ChannelId)) return api::kCodeDeviceNotRegistered;
  const std::string stream = p.StreamName.empty() ? p.ChannelId : p.StreamName;
  if (obServer_) obServer_->StopRtpPub("", stream);
  sip::RequestPtr bye;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(p.DeviceId);
    if (it != devices_.end())
      if (auto ch = it->second->channelMap.find(p.ChannelId); ch != it->second->channelMap.end() && ch->second->ackReq) {
        const auto& ack = ch->second->ackReq;
        bye = ack->Clone();
        bye->SetDestination(ack->Destination());
        bye->SetConnection(ack->GetConnection());
        // Taking the ACK and clearing it happen under one lock, so of two stops at the same time
        // one sends the BYE and the other gets kCodeGbStopErr.
        ch->second->ackReq = nullptr;
      }
  }
  if (!bye) {
    Log().Errorf("stop play failed, deviceId:{} channelId:{} err:channel has been closed", p.DeviceId, p.ChannelId);
    return api::kCodeGbStopErr;
  }
  bye->SetMethod("BYE");
  if (auto* cs = bye->GetCSeq()) {
    // An ACK carries the CSeq number of its INVITE. The BYE is a new request in the same dialog,
    // so its number has to be higher: 5 becomes 6.
    cs->SeqNo += 1;
    cs->MethodName = "BYE";
  }
  if (auto* hop = bye->GetViaHop()) {
    // A BYE is a transaction of its own and needs a fresh branch; with the old one its answer
    // could be matched to the wrong transaction.
    hop->Params = sip::Params();
    hop->Params->Add("branch", sip::GenerateBranch());
  }
  (void)sip_->Request(bye);
  return api::kCodeSuccess;
}

// Ends a call the device hangs up. The sender must be the registered peer, and the Call-ID selects
// the channel. When the device or the call is unknown, no stream is stopped and the answer is
// still 200.
void GB28181Server::OnBye(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto* from = req->From();
  auto* cid = req->GetCallID();
  const std::string id = from && from->Address ? from->Address->User() : std::string();
  std::string stream;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(id);
    if (it != devices_.end() && cid) {
      if (!sip::FromRegisteredPeer(it->second->conn, it->second->NetAddr, *req)) {
        respond(req, tx, 403, "Forbidden");
        return;
      }
      for (auto& [chId, c] : it->second->channelMap) {
        if (c->GetCallId() != cid->Value) continue;
        // The call's own stream ends, also when it was played under another name.
        stream = c->playInfo.StreamName.empty() ? chId : c->playInfo.StreamName;
        // With the ACK cleared, a later StopPlay finds the call closed and sends no BYE for it.
        c->ackReq = nullptr;
        break;
      }
    }
  }
  if (!stream.empty() && obServer_) obServer_->StopRtpPub("", stream);
  respond(req, tx, 200, "OK");
}

// ---------------------------------------------------------------- PTZ

asio::awaitable<std::expected<void, std::string>> GB28181Server::sipMessage(std::string deviceId, std::string channelId,
                                                                            std::string cmd) {
  // As in Invite, the server is held for the duration and mu_ is taken just to build the request.
  // The sequence number counts per channel, and the XML names the channel, not the device, as the
  // target.
  auto self = shared_from_this();
  sip::RequestPtr req;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(deviceId);
    if (it == devices_.end()) co_return std::unexpected(std::string("device not found"));
    auto c = it->second->channelMap.find(channelId);
    if (c == it->second->channelMap.end()) co_return std::unexpected(std::string("channel not found"));
    const uint32_t sn = ++c->second->info.sn;
    req = CreateRequest(*it->second, "MESSAGE", "VidadeDav", channelAddress(*it->second, *c->second));
    req->AppendHeader(std::make_unique<sip::ContentType>("Application/MANSCDP+xml"));
    req->SetBody(XmlEncode("Control", {{"CmdType", "DeviceControl"},
                                       {"SN", std::to_string(sn)},
                                       {"DeviceID", channelId},
                                       {"PTZCmd", cmd}}),
                 true);
  }
  auto r = co_await requestAnswer(req);
  if (!r) co_return std::unexpected(r.error());
  // A null response means no answer came, reported as code 408. Otherwise 200 is the one status
  // that counts as success.
  if (!*r) co_return std::unexpected(std::string("sip message ptz fail,code:408"));
  if ((*r)->StatusCode() != 200) co_return std::unexpected(fmt::format("sip message ptz fail,code:{}", (*r)->StatusCode()));
  co_return std::expected<void, std::string>{};
}

ResCode GB28181Server::ptz(const std::string& deviceId, const std::string& channelId, std::string cmd) {
  auto r = await(sipMessage(deviceId, channelId, std::move(cmd)));
  if (!r) {
    Log().Errorf("ptz failed, deviceId:{} channelId:{} err:{}", deviceId, channelId, r.error());
    return api::kCodeGbPtzErr;
  }
  return api::kCodeSuccess;
}

namespace {
// Accepts 1 to 8. Multiplied by 25 that becomes 25 to 200, which fits the byte the commands carry;
// an unchecked 11 would be 275 and wrap to 19.
bool BadSpeed(uint8_t s) { return s == 0 || s > 8; }
}  // namespace

ResCode GB28181Server::PtzDirection(const gbsip::PtzDirection& req) {
  if (BadSpeed(req.Speed)) return api::kCodeParamErr;
  // This lookup gives the caller a distinct code for an unknown channel. It works on a copy, so
  // sipMessage looks the channel up again under the lock before using it.
  if (!FindChannel(req.DeviceId, req.ChannelId)) return api::kCodeDeviceNotRegistered;
  Ptz p;
  p.Up = req.Up;
  p.Down = req.Down;
  p.Left = req.Left;
  p.Right = req.Right;
  p.Speed = static_cast<uint8_t>(req.Speed * 25);
  return ptz(req.DeviceId, req.ChannelId, p.Pack());
}

ResCode GB28181Server::PtzZoom(const gbsip::PtzZoom& req) {
  if (BadSpeed(req.Speed)) return api::kCodeParamErr;
  if (!FindChannel(req.DeviceId, req.ChannelId)) return api::kCodeDeviceNotRegistered;
  Ptz p;
  p.ZoomOut = req.ZoomOut;
  p.ZoomIn = req.ZoomIn;
  p.Speed = static_cast<uint8_t>(req.Speed * 25);
  return ptz(req.DeviceId, req.ChannelId, p.Pack());
}

ResCode GB28181Server::PtzFi(const gbsip::PtzFi& req) {
  if (BadSpeed(req.Speed)) return api::kCodeParamErr;
  if (!FindChannel(req.DeviceId, req.ChannelId)) return api::kCodeDeviceNotRegistered;
  Fi f;
  f.IrisIn = req.IrisIn;
  f.IrisOut = req.IrisOut;
  f.FocusNear = req.FocusNear;
  f.FocusFar = req.FocusFar;
  f.Speed = static_cast<uint8_t>(req.Speed * 25);
  return ptz(req.DeviceId, req.ChannelId, f.Pack());
}

ResCode GB28181Server::PtzPreset(const gbsip::PtzPreset& req) {
  // Points run from 1 to 50; the number goes into the command unscaled.
  if (req.Point == 0 || req.Point > 50) return api::kCodeParamErr;
  if (!FindChannel(req.DeviceId, req.ChannelId)) return api::kCodeDeviceNotRegistered;
  static constexpr uint8_t kCmd[] = {0x81, 0x83, 0x82};
  // Must precede the table access below: Cmd is an index, and 0, 1 and 2 select 0x81, 0x83 and
  // 0x82, which are not in numeric order.
  if (req.Cmd > 2) {
    Log().Errorf("ptz preset cmd error:{}", req.Cmd);
    return api::kCodeGbPtzErr;
  }
  return ptz(req.DeviceId, req.ChannelId, Preset{kCmd[req.Cmd], req.Point}.Pack());
}

ResCode GB28181Server::PtzStop(const gbsip::PtzStop& req) {
  if (!FindChannel(req.DeviceId, req.ChannelId)) return api::kCodeDeviceNotRegistered;
  // A command with no movement requested is what stops the camera, so no separate stop code is
  // needed.
  return ptz(req.DeviceId, req.ChannelId, Ptz{}.Pack());
}

}  // namespace gbsip
