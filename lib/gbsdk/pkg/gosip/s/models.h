// The in-memory form of a SIP message: parameters, URIs, typed headers, the ordered header
// collection and the two message kinds. No I/O here; the transport writes String().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sip {

using MaybeString = std::optional<std::string>;
using Port = std::optional<uint16_t>;
using RequestMethod = std::string;
using MessageID = std::string;

inline constexpr std::string_view DefaultSipVersion = "SIP/2.0";
inline constexpr std::string_view FallbackTransport = "udp";
inline constexpr std::string_view ContentTypeSDP = "APPLICATION/SDP";
inline constexpr std::string_view ContentTypeMANSCDP = "Application/MANSCDP+xml";
inline constexpr std::string_view ContentTypeMANSRTSP = "Application/MANSRTSP";

// Ordered key/value list; the first Add of a key wins.
class Params {
 public:
  Params& Add(std::string key, MaybeString value);
  Params& Clear() { entries_.clear(); return *this; }
  bool Equals(const Params& o) const { return entries_ == o.entries_; }
  std::optional<MaybeString> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  std::vector<std::string> Keys() const;
  size_t Length() const { return entries_.size(); }
  std::string String() const { return ToString('&'); }
  std::string ToString(char sep) const;

 private:
  std::vector<std::pair<std::string, MaybeString>> entries_;
};

struct URI {
  bool FIsEncrypted = false;
  MaybeString FUser;
  MaybeString FPassword;
  std::string FHost;
  Port FPort;
  Params FUriParams;
  Params FHeaders;

  std::string User() const { return FUser.value_or(""); }
  const std::string& Host() const { return FHost; }
  void SetHost(std::string h) { FHost = std::move(h); }
  std::string String() const;
  bool Equals(const URI& o) const;
};
using URIPtr = std::shared_ptr<URI>;

struct Address {
  MaybeString DisplayName;
  URIPtr Uri;
  sip::Params Params;
  Address Clone() const;
};

class Header {
 public:
  virtual ~Header() = default;
  virtual std::unique_ptr<Header> Clone() const = 0;
  virtual bool Equals(const Header& o) const = 0;
  virtual std::string Name() const = 0;
  virtual std::string String() const = 0;
};
using HeaderPtr = std::unique_ptr<Header>;

struct ViaHop {
  std::string ProtocolName = "SIP";
  std::string ProtocolVersion = "2.0";
  std::string Transport = "UDP";
  std::string Host;
  sip::Port Port;
  std::optional<sip::Params> Params;  // absent: no list at all (the transport adds a branch)
  std::string String() const;
  bool operator==(const ViaHop& o) const;
};

struct ViaHeader : Header {
  std::vector<ViaHop> Hops;
  HeaderPtr Clone() const override { return std::make_unique<ViaHeader>(*this); }
  bool Equals(const Header& o) const override;
  std::string Name() const override { return "Via"; }
  std::string String() const override;
};

// From, To and Contact share one shape.
struct AddressHeader : Header {
  MaybeString DisplayName;
  URIPtr Address;
  sip::Params Params;
  std::string String() const override;
  bool Equals(const Header& o) const override;
 protected:
  void CopyInto(AddressHeader& to) const;
};
struct FromHeader : AddressHeader {
  HeaderPtr Clone() const override { auto h = std::make_unique<FromHeader>(); CopyInto(*h); return h; }
  std::string Name() const override { return "From"; }
};
struct ToHeader : AddressHeader {
  HeaderPtr Clone() const override { auto h = std::make_unique<ToHeader>(); CopyInto(*h); return h; }
  std::string Name() const override { return "To"; }
};
struct ContactHeader : AddressHeader {
  HeaderPtr Clone() const override { auto h = std::make_unique<ContactHeader>(); CopyInto(*h); return h; }
  std::string Name() const override { return "Contact"; }
};

// Headers holding one text or one number; Tag only makes the kinds distinct.
template <class Tag, class V>
struct ValueHeader : Header {
  V Value{};
  ValueHeader() = default;
  explicit ValueHeader(V v) : Value(std::move(v)) {}
  HeaderPtr Clone() const override { return std::make_unique<ValueHeader>(*this); }
  bool Equals(const Header& o) const override {
    auto* p = dynamic_cast<const ValueHeader*>(&o);
    return p && p->Value == Value;
  }
  std::string Name() const override { return std::string(Tag::kName); }
  std::string String() const override {
    if constexpr (std::is_same_v<V, std::string>) return std::string(Tag::kName) + ": " + Value;
    else return std::string(Tag::kName) + ": " + std::to_string(Value);
  }
};
#define SIP_VALUE_HEADER(T, NAME, V) \
  struct T##Tag { static constexpr std::string_view kName = NAME; }; \
  using T = ValueHeader<T##Tag, V>;
SIP_VALUE_HEADER(CallID, "Call-ID", std::string)
SIP_VALUE_HEADER(MaxForwards, "Max-Forwards", uint32_t)
SIP_VALUE_HEADER(Expires, "Expires", uint32_t)
SIP_VALUE_HEADER(ContentLength, "Content-Length", uint32_t)
SIP_VALUE_HEADER(ContentType, "Content-Type", std::string)
SIP_VALUE_HEADER(UserAgentHeader, "User-Agent", std::string)
SIP_VALUE_HEADER(Accept, "Accept", std::string)
SIP_VALUE_HEADER(Subject, "Subject", std::string)
SIP_VALUE_HEADER(XGBVer, "X-GB-Ver", std::string)
#undef SIP_VALUE_HEADER

struct CSeq : Header {
  uint32_t SeqNo = 0;
  RequestMethod MethodName;
  HeaderPtr Clone() const override { return std::make_unique<CSeq>(*this); }
  bool Equals(const Header& o) const override;
  std::string Name() const override { return "CSeq"; }
  std::string String() const override { return "CSeq: " + std::to_string(SeqNo) + " " + MethodName; }
};

struct ListHeader : Header {
  std::vector<std::string> Items;
  bool Equals(const Header& o) const override;
};
struct AllowHeader : ListHeader {
  HeaderPtr Clone() const override { return std::make_unique<AllowHeader>(*this); }
  std::string Name() const override { return "Allow"; }
  std::string String() const override;
};
struct SupportedHeader : ListHeader {
  HeaderPtr Clone() const override { return std::make_unique<SupportedHeader>(*this); }
  std::string Name() const override { return "Supported"; }
  std::string String() const override;
};

struct RouteHeader : Header {
  std::vector<URIPtr> Addresses;
  bool record = false;  // Record-Route
  HeaderPtr Clone() const override;
  bool Equals(const Header& o) const override;
  std::string Name() const override { return record ? "Record-Route" : "Route"; }
  std::string String() const override;
};

struct GenericHeader : Header {
  std::string HeaderName;
  std::string Contents;
  GenericHeader() = default;
  GenericHeader(std::string n, std::string c) : HeaderName(std::move(n)), Contents(std::move(c)) {}
  HeaderPtr Clone() const override { return std::make_unique<GenericHeader>(*this); }
  bool Equals(const Header& o) const override;
  std::string Name() const override { return HeaderName; }
  std::string String() const override { return HeaderName + ": " + Contents; }
};

class Connection;  // the transport's connection (server.h)

// A peer address: IP text and port.
struct NetAddr {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const NetAddr&) const = default;
  std::string String() const;
};

class Message {
 public:
  virtual ~Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  void AppendHeader(HeaderPtr h);
  std::vector<Header*> GetHeaders(std::string_view name) const;
  std::vector<Header*> Headers() const;
  void RemoveHeader(std::string_view name);
  std::vector<HeaderPtr> CloneHeaders() const;
  std::string HeadersString() const;

  std::vector<ViaHop>* Via() const;
  ViaHop* GetViaHop() const;
  CallID* GetCallID() const { return First<CallID>("call-id"); }
  sip::CSeq* GetCSeq() const { return First<sip::CSeq>("cseq"); }
  ContactHeader* Contact() const { return First<ContactHeader>("contact"); }
  sip::ContentLength* GetContentLength() const { return First<sip::ContentLength>("content-length"); }
  sip::ContentType* GetContentType() const { return First<sip::ContentType>("content-type"); }
  FromHeader* From() const { return First<FromHeader>("from"); }
  ToHeader* To() const { return First<ToHeader>("to"); }

  const std::string& Body() const { return body_; }
  void SetBody(std::string body, bool setLength);
  const NetAddr& Source() const { return source_; }
  void SetSource(NetAddr a) { source_ = std::move(a); }
  const NetAddr& Destination() const { return dest_; }
  void SetDestination(NetAddr a) { dest_ = std::move(a); }
  const std::string& SipVersion() const { return sipVersion_; }
  void SetSipVersion(std::string v) { sipVersion_ = std::move(v); }
  const MessageID& GetMessageID() const { return messID_; }
  const std::shared_ptr<Connection>& GetConnection() const { return conn_; }
  void SetConnection(std::shared_ptr<Connection> c) { conn_ = std::move(c); }
  std::string Transport() const;

  virtual std::string StartLine() const = 0;
  virtual bool IsRequest() const = 0;
  std::string String() const;
  // String() for logs: the values of Authorization and Proxy-Authorization (a digest's user,
  // nonce and response) given as "<redacted>".
  std::string RedactedString() const;

 protected:
  Message(MessageID id, std::string version);
  template <class T>
  T* First(std::string_view lname) const {
    auto hs = GetHeaders(lname);
    return hs.empty() ? nullptr : dynamic_cast<T*>(hs.front());
  }

  std::vector<std::pair<std::string, std::vector<HeaderPtr>>> headers_;  // in headerOrder
  MessageID messID_;
  std::string sipVersion_;
  std::string body_;
  NetAddr source_, dest_;
  std::shared_ptr<Connection> conn_;
};

class Request;
class Response;
using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;
using MessagePtr = std::shared_ptr<Message>;

class Request : public Message {
 public:
  static RequestPtr New(MessageID id, RequestMethod method, URIPtr recipient, std::string version,
                        std::vector<HeaderPtr> headers, std::string body);
  const RequestMethod& Method() const { return method_; }
  void SetMethod(RequestMethod m) { method_ = std::move(m); }
  const URIPtr& Recipient() const { return recipient_; }
  void SetRecipient(URIPtr u) { recipient_ = std::move(u); }
  bool IsInvite() const { return method_ == "INVITE"; }
  bool IsAck() const { return method_ == "ACK"; }
  bool IsCancel() const { return method_ == "CANCEL"; }
  std::pair<std::string, bool> GetViaBranch() const;
  std::string StartLine() const override;
  bool IsRequest() const override { return true; }
  RequestPtr Clone() const;

 private:
  using Message::Message;
  RequestMethod method_;
  URIPtr recipient_;
};

class Response : public Message {
 public:
  static ResponsePtr New(MessageID id, std::string version, int statusCode, std::string reason,
                         std::vector<HeaderPtr> headers, std::string body);
  int StatusCode() const { return statusCode_; }
  void SetStatusCode(int c) { statusCode_ = c; }
  const std::string& Reason() const { return reason_; }
  void SetReason(std::string r) { reason_ = std::move(r); }
  bool IsAck() const;
  bool IsCancel() const;
  std::string StartLine() const override;
  bool IsRequest() const override { return false; }
  ResponsePtr Clone() const;

 private:
  using Message::Message;
  int statusCode_ = 0;
  std::string reason_;
};

// Appends clones of every header of `name` in `from` to `to`.
void CopyHeaders(std::string_view name, const Message& from, Message& to);
std::string ToLower(std::string_view s);
// A version-4 UUID in its canonical text form (secure random source).
std::string NewUUID();

}  // namespace sip
