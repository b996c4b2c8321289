// The writer: RFC 4566 order, the media sections, then y= and f=.
#include <algorithm>

#include "lib/gbsdk/pkg/sdp/sdp.h"

namespace sdp {

namespace {

constexpr int64_t kNtpOffset = 2208988800;

// Compact interval: d, h or m when one divides the span, else plain seconds.
std::string Interval(int64_t s) {
  if (s == 0) return "0";
  for (auto [unit, letter] : {std::pair<int64_t, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}})
    if (s % unit == 0) return std::to_string(s / unit) + letter;
  return std::to_string(s);
}

// Times go out as NTP seconds, as the decoder reads them (0 stays 0).
std::string Time(int64_t unix) { return unix == 0 ? "0" : std::to_string(static_cast<uint64_t>(unix + kNtpOffset)); }

std::string AddrType(const std::string& set, const std::string& addr) {
  if (!set.empty()) return set;
  auto p = addr.find_first_of(":.");
  return p != std::string::npos && addr[p] == ':' ? "IP6" : "IP4";
}

std::string ConnectionText(const ConnectionData& c) {
  std::string type = c.AddressType.empty() ? (!c.HasIP || c.IsV4() ? "IP4" : "IP6") : c.AddressType;
  std::string ip = c.IPString();
  if (c.HasIP && !c.IsV4()) std::transform(ip.begin(), ip.end(), ip.begin(), ::toupper);
  std::string out = (c.NetworkType.empty() ? "IN" : c.NetworkType) + " " + type + " " + ip;
  if (c.TTL) out += "/" + std::to_string(c.TTL);
  if (c.Addresses) out += "/" + std::to_string(c.Addresses);
  return out;
}

void Line(std::string& out, char t, const std::string& v) {
  out += t;
  out += '=';
  out += v;
  out += "\r\n";
}

void Attrs(std::string& out, const Attributes& as) {
  for (auto& a : as) Line(out, 'a', a.Value.empty() ? a.Key : a.Key + ":" + a.Value);
}

void Bands(std::string& out, const Bandwidths& bs) {
  for (auto& [k, v] : bs) Line(out, 'b', k + ":" + std::to_string(v));
}

}  // namespace

std::string Encode(const Message& m) {
  std::string out;
  Line(out, 'v', std::to_string(m.Version));
  const auto& o = m.Origin;
  Line(out, 'o', o.Username + " " + std::to_string(o.SessionID) + " " + std::to_string(o.SessionVersion) + " " +
                     (o.NetworkType.empty() ? "IN" : o.NetworkType) + " " + AddrType(o.AddressType, o.Address) + " " +
                     o.Address);
  Line(out, 's', m.Name);
  if (!m.Info.empty()) Line(out, 'i', m.Info);
  if (!m.URI.empty()) Line(out, 'u', m.URI);
  if (!m.Email.empty()) Line(out, 'e', m.Email);
  if (!m.Phone.empty()) Line(out, 'p', m.Phone);
  if (!m.Connection.Blank()) Line(out, 'c', ConnectionText(m.Connection));
  Bands(out, m.Bandwidths);
  for (auto& t : m.Timing) {
    Line(out, 't', Time(t.Start) + " " + Time(t.End));
    if (!t.Offsets.empty()) {
      std::string r = Interval(t.Repeat) + " " + Interval(t.Active);
      for (auto off : t.Offsets) r += " " + Interval(off);
      Line(out, 'r', r);
    }
  }
  if (!m.TZAdjustments.empty()) {
    std::string z;
    for (size_t i = 0; i < m.TZAdjustments.size(); ++i)
      z += (i ? " " : "") + Time(m.TZAdjustments[i].Start) + " " + Interval(m.TZAdjustments[i].Offset);
    Line(out, 'z', z);
  }
  if (!m.Encryption.Blank())
    Line(out, 'k', m.Encryption.Key.empty() ? m.Encryption.Method : m.Encryption.Method + ":" + m.Encryption.Key);
  Attrs(out, m.Attributes);
  for (auto& md : m.Medias) {
    auto& d = md.Description;
    std::string v = d.Type + " " + std::to_string(d.Port);
    if (d.PortsNumber) v += "/" + std::to_string(d.PortsNumber);
    v += " " + d.Protocol + " ";
    for (size_t i = 0; i < d.Formats.size(); ++i) v += (i ? " " : "") + d.Formats[i];
    Line(out, 'm', v);
    if (!md.Title.empty()) Line(out, 'i', md.Title);
    if (!md.Connection.Blank()) Line(out, 'c', ConnectionText(md.Connection));
    Bands(out, md.Bandwidths);
    if (!md.Encryption.Blank())
      Line(out, 'k', md.Encryption.Key.empty() ? md.Encryption.Method : md.Encryption.Method + ":" + md.Encryption.Key);
    Attrs(out, md.Attributes);
  }
  Line(out, 'y', m.SSRC);
  if (!m.Medias.empty())
    if (auto f = Value(m.Medias.back().Attributes, "f"); !f.empty()) Line(out, 'f', f);
  return out;
}

}  // namespace sdp
