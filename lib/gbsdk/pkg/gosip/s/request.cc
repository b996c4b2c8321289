#include "lib/gbsdk/pkg/gosip/s/request.h"

#include "lib/gbsdk/pkg/util/genneral.h"

namespace sip {

std::string LocalUserAgent;
std::atomic<int32_t> bodySN{10000};
namespace {
std::atomic<uint32_t> cseqCounter{0};
}

std::string GenerateBranch() { return "z9hG4bK" + util::GenerateRandomString(24); }

HeadersBuilder::HeadersBuilder() {
  if (cseqCounter.load() > 65535) cseqCounter.store(0);
  callID_ = util::GenerateRandomString(32);
  userAgent_ = LocalUserAgent;
  cseq_.SeqNo = cseqCounter.fetch_add(1) + 1;
}

namespace {
template <class H>
std::unique_ptr<H> FromAddress(const Address& a, const std::string& host) {
  auto c = a.Clone();
  if (!c.Uri) c.Uri = std::make_shared<URI>();
  if (c.Uri->FHost.empty()) c.Uri->FHost = host;
  auto h = std::make_unique<H>();
  h->DisplayName = c.DisplayName;
  h->Address = c.Uri;
  h->Params = c.Params;
  return h;
}
}  // namespace

HeadersBuilder& HeadersBuilder::SetFrom(const Address& a) {
  from_ = FromAddress<FromHeader>(a, host_);
  if (!from_->Params.Has("tag")) from_->Params.Add("tag", std::to_string(1000000000ull + util::RandomBelow(9000000000ull)));
  return *this;
}
HeadersBuilder& HeadersBuilder::SetTo(const Address& a) {
  to_ = FromAddress<ToHeader>(a, host_);
  return *this;
}
HeadersBuilder& HeadersBuilder::SetContact(const Address& a) {
  contact_ = FromAddress<ContactHeader>(a, host_);
  return *this;
}

ViaHop HeadersBuilder::Complete(ViaHop hop) const {
  if (hop.ProtocolName.empty()) hop.ProtocolName = protocol_;
  if (hop.ProtocolVersion.empty()) hop.ProtocolVersion = protocolVersion_;
  hop.Transport = transport_;
  if (hop.Host.empty()) hop.Host = host_;
  return hop;
}

HeadersBuilder& HeadersBuilder::AddVia(ViaHop hop) {
  hop = Complete(std::move(hop));
  if (!hop.Params) hop.Params = Params();
  via_.push_back(std::move(hop));
  return *this;
}
HeadersBuilder& HeadersBuilder::AddVia2(ViaHop hop) {
  hop = Complete(std::move(hop));
  if (!hop.Params) {
    hop.Params = Params();
    hop.Params->Add("branch", GenerateBranch());
  }
  via_.push_back(std::move(hop));
  return *this;
}
HeadersBuilder& HeadersBuilder::SetMethod(RequestMethod m) {
  cseq_.MethodName = std::move(m);
  return *this;
}
HeadersBuilder& HeadersBuilder::SetCallID(std::optional<std::string> id) {
  if (id) callID_ = std::move(*id);
  return *this;
}
HeadersBuilder& HeadersBuilder::SetContentType(std::optional<std::string> ct) {
  contentType_ = std::move(ct);
  return *this;
}
HeadersBuilder& HeadersBuilder::SetSubject(std::string s) {
  subject_ = std::move(s);
  return *this;
}
HeadersBuilder& HeadersBuilder::SetXGBVer(std::string v) {
  xgbver_ = std::move(v);
  return *this;
}
HeadersBuilder& HeadersBuilder::SetTransport(std::string t) {
  transport_ = std::move(t);
  return *this;
}

std::vector<HeaderPtr> HeadersBuilder::Build() const {
  std::vector<HeaderPtr> out;
  if (!via_.empty()) {
    auto v = std::make_unique<ViaHeader>();
    v->Hops = via_;
    out.push_back(std::move(v));
  }
  if (from_) out.push_back(from_->Clone());
  if (to_) out.push_back(to_->Clone());
  out.push_back(std::make_unique<CallID>(callID_));
  out.push_back(cseq_.Clone());
  if (contentType_) out.push_back(std::make_unique<ContentType>(*contentType_));
  if (contact_) out.push_back(contact_->Clone());
  out.push_back(std::make_unique<MaxForwards>(maxForwards_));
  out.push_back(std::make_unique<UserAgentHeader>(userAgent_));
  if (subject_) out.push_back(std::make_unique<Subject>(*subject_));
  out.push_back(std::make_unique<XGBVer>(xgbver_));
  return out;
}

ResponsePtr NewResponseFromRequest(MessageID id, const Request& req, int statusCode, std::string reason,
                                   std::string body) {
  auto res = Response::New(std::move(id), req.SipVersion(), statusCode, std::move(reason), {}, "");
  for (auto name : {"Record-Route", "Via", "From", "To", "CSeq", "Call-ID", "Expires"}) CopyHeaders(name, req, *res);
  if (statusCode == 100) CopyHeaders("Timestamp", req, *res);
  res->SetSource(req.Destination());
  res->SetDestination(req.Source());
  res->SetConnection(req.GetConnection());
  res->AppendHeader(std::make_unique<GenericHeader>("User-Agent", LocalUserAgent));
  if (!body.empty()) res->SetBody(std::move(body), true);
  return res;
}

RequestPtr NewRequestFromResponse(RequestMethod method, const Response& res) {
  auto* contact = res.Contact();
  auto* cseq = res.GetCSeq();
  if (!contact || !cseq || !contact->Address) return nullptr;
  auto req = Request::New(res.GetMessageID(), method, std::make_shared<URI>(*contact->Address), res.SipVersion(), {}, "");
  req->SetConnection(res.GetConnection());
  CopyHeaders("Via", res, *req);
  if (auto* hop = req->GetViaHop()) {
    if (!hop->Params) hop->Params = Params();
    hop->Params->Add("branch", GenerateBranch());
  }
  if (!res.GetHeaders("Route").empty()) {
    CopyHeaders("Route", res, *req);
  } else {
    for (auto* h : res.GetHeaders("Record-Route")) {
      auto r = h->Clone();
      if (auto* rr = dynamic_cast<RouteHeader*>(r.get())) rr->record = false;
      req->AppendHeader(std::move(r));
    }
  }
  for (auto name : {"From", "To", "Call-ID"}) CopyHeaders(name, res, *req);
  auto c = std::make_unique<CSeq>();
  c->SeqNo = method == "ACK" ? cseq->SeqNo : cseq->SeqNo + 1;
  c->MethodName = method;
  req->AppendHeader(std::move(c));
  req->SetSource(res.Destination());
  req->SetDestination(res.Source());
  return req;
}

}  // namespace sip
