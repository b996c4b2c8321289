// Building outgoing requests and responses: the header builder, responses to requests and
// requests inside the dialog of a response (ACK, BYE).
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "lib/gbsdk/pkg/gosip/s/models.h"

namespace sip {

// Set once by the device server before any builder runs.
extern std::string LocalUserAgent;
// Serial number of MANSCDP request bodies; each body takes the next value (first 10001).
extern std::atomic<int32_t> bodySN;

// RFC 3261 magic cookie and 24 random letters and digits (31 characters).
std::string GenerateBranch();

class HeadersBuilder {
 public:
  HeadersBuilder();
  HeadersBuilder& SetFrom(const Address& a);
  HeadersBuilder& SetTo(const Address& a);
  HeadersBuilder& SetContact(const Address& a);
  HeadersBuilder& AddVia(ViaHop hop);
  HeadersBuilder& AddVia2(ViaHop hop);
  HeadersBuilder& SetMethod(RequestMethod m);
  HeadersBuilder& SetCallID(std::optional<std::string> id);
  HeadersBuilder& SetContentType(std::optional<std::string> ct);
  HeadersBuilder& SetSubject(std::string s);
  HeadersBuilder& SetXGBVer(std::string v);
  HeadersBuilder& SetTransport(std::string t);
  std::vector<HeaderPtr> Build() const;
  void Release() {}
  uint32_t SeqNo() const { return cseq_.SeqNo; }
  const std::string& CallIDValue() const { return callID_; }

 private:
  ViaHop Complete(ViaHop hop) const;
  std::string protocol_ = "SIP", protocolVersion_ = "2.0", host_ = "localhost", transport_ = "UDP";
  std::optional<std::string> contentType_, subject_;
  std::unique_ptr<FromHeader> from_;
  std::unique_ptr<ToHeader> to_;
  std::unique_ptr<ContactHeader> contact_;
  std::vector<ViaHop> via_;
  CSeq cseq_;
  std::string callID_, userAgent_, xgbver_ = "3.0";
  uint32_t maxForwards_ = 70;
};

inline HeadersBuilder NewHeaderBuilder() { return HeadersBuilder(); }

ResponsePtr NewResponseFromRequest(MessageID id, const Request& req, int statusCode, std::string reason,
                                   std::string body);
// nullptr when the response has no Contact or no CSeq.
RequestPtr NewRequestFromResponse(RequestMethod method, const Response& res);

}  // namespace sip
