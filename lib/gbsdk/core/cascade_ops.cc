// The facade's side toward superior platforms: the cascade server built beside the device
// server, and its operations handed through unchanged.
#include "lib/gbsdk/core/core.h"
#include "lib/gbsdk/pkg/cascade/cascade.h"

namespace core {

// Builds the cascade server from the device server's configuration and passes the facade's
// platform calls on to it. NewCascadeSide is called from Core::NewCore once the SIP server exists,
// because both sides share that gosip::Server. Its result becomes csip_, which the Core methods
// here dereference without a null check. Their results come back to the caller as the cascade
// server gave them.
std::shared_ptr<cascade::CascadeServer> NewCascadeSide(asio::any_io_executor ex, const gosip::Config& cfg,
                                                       std::shared_ptr<gosip::Server> sip, const CoreOptions& o) {
  cascade::store::SetWithRedis(false);
  auto platforms = std::make_shared<cascade::CascadeDB>();
  auto pushers = std::make_shared<cascade::PusherDB>();
  auto cache = std::make_shared<cascade::pushercache::Cache>(pushers, nullptr);
  // What the cache loads goes back into the store the cache was built over, so the store is filled
  // before the server gets the cache.
  pushers->StoreAll(cache->LoadAll());
  // device alarms for subscribed superiors; the device server itself sends none
  auto alarms = std::make_shared<cascade::AlarmChan>(512);
  // Filled by value: a later change to the shared configuration does not reach this record.
  cascade::Config cc;
  cc.IP = cfg.Host;
  cc.Domain = cfg.Domain;
  cc.ID = cfg.ID;
  cc.Port = cfg.CascadePort;
  cc.Start = cfg.PortStart;
  cc.End = cfg.PortEnd;
  cc.UserAgent = cfg.UserAgent;
  cascade::SipTrace trace;
  // The lambda shares ownership of the channel; a failed TrySend just loses the text.
  if (auto ch = o.traceCh) trace = [ch](const std::string& text) { (void)ch->TrySend(text); };
  cascade::Options co = o.cascade ? *o.cascade : cascade::Options{};
  // o.cascade points to const options, so the device server's clock is filled into the copy.
  if (!co.clock) co.clock = o.server.clock;
  return cascade::NewCascadeServer(std::move(ex), std::move(cc), std::move(sip), nullptr, std::move(platforms), cache,
                                   std::move(alarms), o.getVazApi, std::move(trace), std::move(co));
}

std::expected<std::shared_ptr<cascade::Cascade>, Error> Core::NewCascade(std::shared_ptr<cascade::Cascade> c) {
  return csip_->NewCascade(std::move(c));
}

std::vector<std::shared_ptr<cascade::Cascade>> Core::GetCascades() { return csip_->GetCascades(); }

std::pair<std::shared_ptr<cascade::Cascade>, bool> Core::GetCascade(const std::string& id) {
  return csip_->GetCascade(id);
}

void Core::DelCascade(const std::string& id) { csip_->DelCascade(id); }

Result Core::AddChannelWithCascade(const std::string& id, const cascade::ShareChannel& ch) {
  return csip_->AddChannelWithCascade(id, ch);
}

Result Core::DelChannelWithCascade(const std::string& id, const std::string& channel) {
  return csip_->DelChannelWithCascade(id, channel);
}

Result Core::EditCustomIDWithCascade(const std::string& id, const std::string& channel, const std::string& customID) {
  return csip_->EditCustomIDWithCascade(id, channel, customID);
}

Result Core::SetChannelWithCascade(const std::string& id, std::vector<std::shared_ptr<cascade::ShareChannel>> list,
                                   bool all) {
  return csip_->SetChannelWithCascade(id, std::move(list), all);
}

Result Core::PushChannelsWithCascade(const std::string& id) { return csip_->PushChannelsWithCascade(id); }

}  // namespace core
