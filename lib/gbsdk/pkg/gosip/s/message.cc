#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lib/gbsdk/pkg/gosip/s/models.h"

namespace sip {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  return out;
}

// Message IDs never leave the process, so a per-thread generator seeded once from the secure
// source serves (a draw from OpenSSL per message cost more than parsing it).
std::string NewUUID() {
  thread_local uint64_t state = [] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) throw std::runtime_error("random source failed");
    return seed;
  }();
  auto next = [] {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  unsigned char b[16];
  uint64_t hi = next(), lo = next();
  std::memcpy(b, &hi, 8);
  std::memcpy(b + 8, &lo, 8);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// ---- Params

Params& Params::Add(std::string key, MaybeString value) {
  for (auto& e : entries_)
    if (e.first == key) return *this;
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::optional<MaybeString> Params::Get(std::string_view key) const {
  for (auto& e : entries_)
    if (e.first == key) return e.second;
  return std::nullopt;
}

std::vector<std::string> Params::Keys() const {
  std::vector<std::string> k;
  for (auto& e : entries_) k.push_back(e.first);
  return k;
}

std::string Params::ToString(char sep) const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += sep;
    out += entries_[i].first;
    if (auto& v = entries_[i].second) {
      out += '=';
      // Quoted when a blank or a separator inside would change how the text reads back.
      if (v->find_first_of(" \t;,?&\"<>=") != std::string::npos) {
        out += '"';
        for (size_t k = 0; k < v->size(); ++k) {
          char c = (*v)[k];
          if (c == '\\' && k + 1 < v->size()) {  // an escape pair read from quotes stays as it was
            out += c;
            out += (*v)[++k];
            continue;
          }
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += '"';
      } else {
        out += *v;
      }
    }
  }
  return out;
}

// ---- URI, Address

std::string URI::String() const {
  std::string out = FIsEncrypted ? "sips:" : "sip:";
  if (FUser && !FUser->empty()) {
    out += *FUser;
    if (FPassword && !FPassword->empty()) out += ":" + *FPassword;
    out += "@";
  }
  out += FHost;
  if (FPort) out += ":" + std::to_string(*FPort);
  if (FUriParams.Length()) out += ";" + FUriParams.ToString(';');
  if (FHeaders.Length()) out += "?" + FHeaders.ToString('&');
  return out;
}

bool URI::Equals(const URI& o) const {
  return FIsEncrypted == o.FIsEncrypted && FUser == o.FUser && FPassword == o.FPassword && FHost == o.FHost &&
         FPort == o.FPort && FUriParams.Equals(o.FUriParams) && FHeaders.Equals(o.FHeaders);
}

static bool UriEq(const URIPtr& a, const URIPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}
static URIPtr UriClone(const URIPtr& u) { return u ? std::make_shared<URI>(*u) : nullptr; }

Address Address::Clone() const { return Address{DisplayName, UriClone(Uri), Params}; }

std::string NetAddr::String() const {
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// ---- headers

std::string ViaHop::String() const {
  std::string out = ProtocolName + "/" + ProtocolVersion + "/" + Transport + " " + Host;
  if (Port) out += ":" + std::to_string(*Port);
  if (Params && Params->Length()) out += ";" + Params->ToString(';');
  return out;
}

bool ViaHop::operator==(const ViaHop& o) const {
  if (ProtocolName != o.ProtocolName || ProtocolVersion != o.ProtocolVersion || Transport != o.Transport ||
      Host != o.Host || Port != o.Port)
    return false;
  if (Params.has_value() != o.Params.has_value()) return false;
  return !Params || Params->Equals(*o.Params);
}

bool ViaHeader::Equals(const Header& o) const {
  auto* p = dynamic_cast<const ViaHeader*>(&o);
  return p && p->Hops == Hops;
}

std::string ViaHeader::String() const {
  std::string out = "Via: ";
  for (size_t i = 0; i < Hops.size(); ++i) {
    if (i) out += ", ";
    out += Hops[i].String();
  }
  return out;
}

std::string AddressHeader::String() const {
  std::string out = Name() + ": ";
  if (DisplayName && !DisplayName->empty()) {
    out += '"';
    for (char c : *DisplayName) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\" ";
  }
  out += "<" + (Address ? Address->String() : std::string()) + ">";
  if (Params.Length()) out += ";" + Params.ToString(';');
  return out;
}

bool AddressHeader::Equals(const Header& o) const {
  auto* p = dynamic_cast<const AddressHeader*>(&o);
  return p && p->Name() == Name() && p->DisplayName == DisplayName && UriEq(p->Address, Address) &&
         p->Params.Equals(Params);
}

void AddressHeader::CopyInto(AddressHeader& to) const {
  to.DisplayName = DisplayName;
  to.Address = UriClone(Address);
  to.Params = Params;
}

bool CSeq::Equals(const Header& o) const {
  auto* p = dynamic_cast<const CSeq*>(&o);
  return p && p->SeqNo == SeqNo && p->MethodName == MethodName;
}

bool ListHeader::Equals(const Header& o) const {
  auto* p = dynamic_cast<const ListHeader*>(&o);
  return p && p->Name() == Name() && p->Items == Items;
}

static std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string AllowHeader::String() const { return "Allow: " + Join(Items, ", "); }
std::string SupportedHeader::String() const { return "Supported: " + Join(Items, ", "); }

HeaderPtr RouteHeader::Clone() const {
  auto h = std::make_unique<RouteHeader>();
  h->record = record;
  for (auto& a : Addresses) h->Addresses.push_back(UriClone(a));
  return h;
}

bool RouteHeader::Equals(const Header& o) const {
  auto* p = dynamic_cast<const RouteHeader*>(&o);
  if (!p || p->record != record || p->Addresses.size() != Addresses.size()) return false;
  for (size_t i = 0; i < Addresses.size(); ++i)
    if (!UriEq(Addresses[i], p->Addresses[i])) return false;
  return true;
}

std::string RouteHeader::String() const {
  std::vector<std::string> parts;
  for (auto& a : Addresses) parts.push_back("<" + (a ? a->String() : std::string()) + ">");
  return Name() + ": " + Join(parts, ", ");
}

bool GenericHeader::Equals(const Header& o) const {
  auto* p = dynamic_cast<const GenericHeader*>(&o);
  return p && p->HeaderName == HeaderName && p->Contents == Contents;
}

// ---- message

Message::Message(MessageID id, std::string version)
    : messID_(id.empty() ? NewUUID() : std::move(id)), sipVersion_(std::move(version)) {}

void Message::AppendHeader(HeaderPtr h) {
  auto key = ToLower(h->Name());
  for (auto& [name, list] : headers_)
    if (name == key) {
      list.push_back(std::move(h));
      return;
    }
  headers_.emplace_back(std::move(key), std::vector<HeaderPtr>{});
  headers_.back().second.push_back(std::move(h));
}

std::vector<Header*> Message::GetHeaders(std::string_view name) const {
  std::vector<Header*> out;
  auto key = ToLower(name);
  for (auto& [n, list] : headers_)
    if (n == key)
      for (auto& h : list) out.push_back(h.get());
  return out;
}

std::vector<Header*> Message::Headers() const {
  std::vector<Header*> out;
  for (auto& [n, list] : headers_)
    for (auto& h : list) out.push_back(h.get());
  return out;
}

void Message::RemoveHeader(std::string_view name) {
  auto key = ToLower(name);
  std::erase_if(headers_, [&](auto& e) { return e.first == key; });
}

std::vector<HeaderPtr> Message::CloneHeaders() const {
  std::vector<HeaderPtr> out;
  for (auto* h : Headers()) out.push_back(h->Clone());
  return out;
}

std::string Message::HeadersString() const {
  std::string out;
  for (auto* h : Headers()) out += h->String() + "\r\n";
  return out;
}

std::vector<ViaHop>* Message::Via() const {
  auto* v = First<ViaHeader>("via");
  return v ? &v->Hops : nullptr;
}

ViaHop* Message::GetViaHop() const {
  auto* v = Via();
  return v && !v->empty() ? &v->front() : nullptr;
}

void Message::SetBody(std::string body, bool setLength) {
  body_ = std::move(body);
  if (!setLength) return;
  auto len = static_cast<uint32_t>(body_.size());
  for (auto& [n, list] : headers_)
    if (n == "content-length" && !list.empty()) {
      list.front() = std::make_unique<ContentLength>(len);
      return;
    }
  AppendHeader(std::make_unique<ContentLength>(len));
}

std::string Message::Transport() const {
  auto* hop = GetViaHop();
  return hop ? hop->Transport : std::string(FallbackTransport);
}

std::string Message::String() const { return StartLine() + "\r\n" + HeadersString() + "\r\n" + body_; }

std::string Message::RedactedString() const {
  std::string out = StartLine() + "\r\n";
  for (auto* h : Headers()) {
    const std::string name = ToLower(h->Name());
    out += name == "authorization" || name == "proxy-authorization" ? h->Name() + ": <redacted>" : h->String();
    out += "\r\n";
  }
  return out + "\r\n" + body_;
}

void CopyHeaders(std::string_view name, const Message& from, Message& to) {
  for (auto* h : from.GetHeaders(name)) to.AppendHeader(h->Clone());
}

// ---- Request / Response

RequestPtr Request::New(MessageID id, RequestMethod method, URIPtr recipient, std::string version,
                        std::vector<HeaderPtr> headers, std::string body) {
  RequestPtr r(new Request(std::move(id), std::move(version)));
  r->method_ = std::move(method);
  r->recipient_ = std::move(recipient);
  for (auto& h : headers) r->AppendHeader(std::move(h));
  if (!body.empty()) r->SetBody(std::move(body), true);
  return r;
}

std::pair<std::string, bool> Request::GetViaBranch() const {
  auto* hop = GetViaHop();
  if (!hop || !hop->Params) return {"", false};
  auto v = hop->Params->Get("branch");
  if (!v) return {"", false};
  return {v->value_or(""), true};
}

std::string Request::StartLine() const {
  return method_ + " " + (recipient_ ? recipient_->String() : std::string()) + " " + sipVersion_;
}

RequestPtr Request::Clone() const {
  return New("", method_, UriClone(recipient_), sipVersion_, CloneHeaders(), body_);
}

ResponsePtr Response::New(MessageID id, std::string version, int statusCode, std::string reason,
                          std::vector<HeaderPtr> headers, std::string body) {
  ResponsePtr r(new Response(std::move(id), std::move(version)));
  r->statusCode_ = statusCode;
  r->reason_ = std::move(reason);
  for (auto& h : headers) r->AppendHeader(std::move(h));
  if (!body.empty()) r->SetBody(std::move(body), true);
  return r;
}

bool Response::IsAck() const {
  auto* c = GetCSeq();
  return c && c->MethodName == "ACK";
}
bool Response::IsCancel() const {
  auto* c = GetCSeq();
  return c && c->MethodName == "CANCEL";
}

std::string Response::StartLine() const {
  return sipVersion_ + " " + std::to_string(statusCode_) + " " + reason_;
}

ResponsePtr Response::Clone() const { return New("", sipVersion_, statusCode_, reason_, CloneHeaders(), body_); }

}  // namespace sip
