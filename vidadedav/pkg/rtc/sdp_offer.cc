#include "vidadedav/pkg/rtc/sdp_offer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <strings.h>

namespace rtc {

const Error ErrSdpOffer = Error::New("rtc: invalid sdp offer");

namespace {

bool ToInt(std::string_view s, int& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t p = s.find(sep);
    std::string_view part = s.substr(0, p);
    if (!part.empty()) out.push_back(part);
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

OfferCodec* CodecOf(OfferMedia& m, std::string_view ptText) {
  int pt = 0;
  if (!ToInt(ptText, pt)) return nullptr;
  for (auto& c : m.codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

// "a=rtpmap:96 H264/90000[/2]"
bool ParseRtpmap(OfferMedia& m, std::string_view v) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return false;
  OfferCodec* c = CodecOf(m, v.substr(0, sp));
  if (!c) return true;  // a map for a format not on the m-line is ignored
  auto parts = Split(v.substr(sp + 1), '/');
  if (parts.size() < 2) return false;
  c->name = std::string(parts[0]);
  if (!ToInt(parts[1], c->clockRate) || c->clockRate < 0) return false;
  if (parts.size() > 2 && !ToInt(parts[2], c->channels)) return false;
  return true;
}

void ParseAttr(SdpOffer& o, OfferMedia* m, std::string_view a, bool& ok) {
  size_t colon = a.find(':');
  std::string_view name = a.substr(0, colon);
  std::string_view v = colon == std::string_view::npos ? std::string_view{} : a.substr(colon + 1);
  if (name == "ice-ufrag") {
    if (o.iceUfrag.empty()) o.iceUfrag = std::string(v);
  } else if (name == "ice-pwd") {
    if (o.icePwd.empty()) o.icePwd = std::string(v);
  } else if (name == "fingerprint") {
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) {
      ok = false;
      return;
    }
    if (o.fingerprint.empty()) {
      o.fingerprintAlgo = std::string(v.substr(0, sp));
      std::transform(o.fingerprintAlgo.begin(), o.fingerprintAlgo.end(), o.fingerprintAlgo.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      o.fingerprint = std::string(v.substr(sp + 1));
      std::transform(o.fingerprint.begin(), o.fingerprint.end(), o.fingerprint.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    }
  } else if (name == "setup") {
    if (o.setup.empty()) o.setup = std::string(v);
  } else if (!m) {
    return;
  } else if (name == "mid") {
    m->mid = std::string(v);
  } else if (name == "sendrecv") {
    m->direction = Direction::kSendRecv;
  } else if (name == "sendonly") {
    m->direction = Direction::kSendOnly;
  } else if (name == "recvonly") {
    m->direction = Direction::kRecvOnly;
  } else if (name == "inactive") {
    m->direction = Direction::kInactive;
  } else if (name == "rtpmap") {
    if (!ParseRtpmap(*m, v)) ok = false;
  } else if (name == "fmtp" || name == "rtcp-fb") {
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) return;
    OfferCodec* c = CodecOf(*m, v.substr(0, sp));
    if (!c) return;
    if (name == "fmtp") {
      c->fmtp = std::string(v.substr(sp + 1));
    } else if (c->rtcpFb.size() < 16) {
      c->rtcpFb.emplace_back(v.substr(sp + 1));
    }
  } else if (name == "ssrc") {
    size_t sp = v.find(' ');
    uint32_t ssrc = 0;
    auto sv = v.substr(0, sp);
    auto r = std::from_chars(sv.data(), sv.data() + sv.size(), ssrc);
    if (r.ec == std::errc() && m->ssrcs.size() < 16 &&
        std::find(m->ssrcs.begin(), m->ssrcs.end(), ssrc) == m->ssrcs.end())
      m->ssrcs.push_back(ssrc);
  } else if (name == "sctp-port") {
    if (!ToInt(v, m->sctpPort)) ok = false;
  }
}

// "m=video 9 UDP/TLS/RTP/SAVPF 96 97"
bool ParseMLine(OfferMedia& m, std::string_view v) {
  auto parts = Split(v, ' ');
  if (parts.size() < 3) return false;
  m.kind = std::string(parts[0]);
  m.proto = std::string(parts[2]);
  if (m.kind == "application") {
    // The older form names the SCTP port in place of a format: "DTLS/SCTP 5000".
    if (m.proto == "DTLS/SCTP" && parts.size() > 3 && (!ToInt(parts[3], m.sctpPort) || m.sctpPort <= 0 || m.sctpPort > 0xFFFF))
      return false;
    return true;
  }
  for (size_t i = 3; i < parts.size(); i++) {
    OfferCodec c;
    if (!ToInt(parts[i], c.pt) || c.pt < 0 || c.pt > 127) return false;
    if (m.codecs.size() >= kSdpOfferMaxCodecs) return false;
    // Static types need no rtpmap (RFC 3551); an rtpmap line that follows still wins.
    if (m.kind == "audio" && (c.pt == 0 || c.pt == 8)) {
      c.name = c.pt == 0 ? "PCMU" : "PCMA";
      c.clockRate = 8000;
    }
    m.codecs.push_back(std::move(c));
  }
  return true;
}

}  // namespace

const OfferCodec* OfferMedia::FindCodec(std::string_view name, int clockRate) const {
  for (const auto& c : codecs)
    if (IEq(c.name, name) && c.clockRate == clockRate) return &c;
  return nullptr;
}

namespace {

std::unexpected<Error> Invalid(std::string_view why) {
  return std::unexpected(Error::WithCause(fmt::format("{}: {}", ErrSdpOffer.Text(), why), ErrSdpOffer));
}

// The line as the reason names it, cut short.
std::string Shown(std::string_view line) {
  std::string s(line.substr(0, 80));
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return s;
}

}  // namespace

std::expected<SdpOffer, Error> ParseSdpOffer(std::string_view text) {
  if (text.size() > kSdpOfferMaxSize) return Invalid(fmt::format("longer than {} bytes", kSdpOfferMaxSize));
  SdpOffer o;
  bool sawVersion = false;
  bool ok = true;
  std::string_view bad;
  while (!text.empty() && ok) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return Invalid(fmt::format("not an sdp line \"{}\"", Shown(line)));
    std::string_view v = line.substr(2);
    bad = line;
    switch (line[0]) {
      case 'v':
        sawVersion = v == "0";
        break;
      case 'm':
        if (o.media.size() >= kSdpOfferMaxMedia) return Invalid(fmt::format("more than {} media sections", kSdpOfferMaxMedia));
        o.media.emplace_back();
        ok = ParseMLine(o.media.back(), v);
        break;
      case 'a':
        ParseAttr(o, o.media.empty() ? nullptr : &o.media.back(), v, ok);
        break;
      default:
        break;
    }
  }
  if (!ok) return Invalid(fmt::format("bad line \"{}\"", Shown(bad)));
  if (!sawVersion) return Invalid("no \"v=0\" line");
  if (o.media.empty()) return Invalid("no media section");
  if (o.iceUfrag.empty() || o.icePwd.empty()) return Invalid("no ice-ufrag or ice-pwd");
  if (o.fingerprint.empty()) return Invalid("no fingerprint");
  // ICE-lite answers need both credentials inside STUN's limits (RFC 8445 section 5.3).
  if (o.iceUfrag.size() > 256 || o.icePwd.size() > 256) return Invalid("ice-ufrag or ice-pwd longer than 256 bytes");
  return o;
}

namespace {

std::string_view DirectionText(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
  }
  return "inactive";
}

}  // namespace

std::string WriteSdpAnswer(const AnswerParams& p) {
  std::string s;
  s += fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-lite\r\n", p.sessionId);
  // A section without a format of its own cannot be answered but with port 0.
  auto formatless = [](const AnswerMedia& m) { return m.offer->kind != "application" && m.offer->codecs.empty(); };
  std::string bundle = "a=group:BUNDLE";
  for (const auto& m : p.media)
    if (!formatless(m)) bundle += " " + m.offer->mid;
  s += bundle + "\r\na=msid-semantic: WMS *\r\n";
  for (const auto& m : p.media) {
    const OfferMedia& om = *m.offer;
    bool app = om.kind == "application";
    if (formatless(m)) {
      s += fmt::format("m={} 0 {} 0\r\nc=IN IP4 0.0.0.0\r\na=mid:{}\r\na=inactive\r\n", om.kind, om.proto, om.mid);
      continue;
    }
    // Nothing flows: the offer's first format, inactive.
    int pt = app || m.pt >= 0 ? m.pt : om.codecs[0].pt;
    Direction dir = app || m.pt >= 0 ? m.direction : Direction::kInactive;
    if (app) {
      // Answered in the form offered: the older one names the port on the m-line.
      if (om.proto == "DTLS/SCTP")
        s += fmt::format("m=application 9 DTLS/SCTP {}\r\n", kSctpAnswerPort);
      else
        s += fmt::format("m=application 9 {} webrtc-datachannel\r\n", om.proto);
    } else {
      s += fmt::format("m={} 9 {} {}\r\n", om.kind, om.proto, pt);
    }
    s += "c=IN IP4 0.0.0.0\r\n";
    s += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", p.iceUfrag, p.icePwd);
    s += fmt::format("a=fingerprint:sha-256 {}\r\na=setup:passive\r\na=mid:{}\r\n", p.fingerprint, om.mid);
    uint32_t prio = 2130706431;
    int foundation = 1;
    for (const auto& c : p.candidates) {
      if (c.tcp)
        s += fmt::format("a=candidate:{} 1 tcp {} {} {} typ host tcptype passive\r\n", foundation, prio, c.ip, c.port);
      else
        s += fmt::format("a=candidate:{} 1 udp {} {} {} typ host\r\n", foundation, prio, c.ip, c.port);
      foundation++;
      prio--;
    }
    s += "a=end-of-candidates\r\n";
    if (app) {
      if (om.proto == "DTLS/SCTP")
        s += fmt::format("a=sctpmap:{} webrtc-datachannel 1024\r\n", kSctpAnswerPort);
      else
        s += fmt::format("a=sctp-port:{}\r\n", kSctpAnswerPort);
      s += "a=max-message-size:262144\r\n";
      continue;
    }
    s += fmt::format("a={}\r\na=rtcp-mux\r\n", DirectionText(dir));
    for (const auto& c : om.codecs) {
      if (c.pt != pt || c.name.empty()) continue;
      s += c.channels > 0 ? fmt::format("a=rtpmap:{} {}/{}/{}\r\n", c.pt, c.name, c.clockRate, c.channels)
                          : fmt::format("a=rtpmap:{} {}/{}\r\n", c.pt, c.name, c.clockRate);
      const std::string& fmtp = m.pt >= 0 && m.fmtp ? *m.fmtp : c.fmtp;
      if (!fmtp.empty()) s += fmt::format("a=fmtp:{} {}\r\n", c.pt, fmtp);
      if (om.kind == "video" && m.pt >= 0) s += fmt::format("a=rtcp-fb:{} nack\r\na=rtcp-fb:{} nack pli\r\n", c.pt, c.pt);
    }
    if (m.ssrc != 0) {
      s += fmt::format("a=msid:{}\r\na=ssrc:{} cname:ombrino\r\na=ssrc:{} msid:{}\r\n", m.msid, m.ssrc, m.ssrc,
                       m.msid);
    }
  }
  return s;
}

}  // namespace rtc
