#include "internal/core/lookupd/core.h"

#include <stdexcept>

namespace lookupd {

std::expected<std::string, std::string> Core::CMSIDToIP(const std::string&) const { return std::string(); }

data::KvStatus Core::ChangeService(const std::string& device_id, const std::string&,
                                   const std::string& service_id) const {
  return cache_->SetDeviceWithService(device_id, "", service_id);
}

std::expected<void, web::Error> Core::Save(const std::string& device_id, const std::string& service_id) const {
  if (auto st = cache_->SetDeviceWithService(device_id, "", service_id); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.cache.SetDeviceWithService", st.error().message));
  return {};
}

std::expected<std::vector<FindCMSOutput>, std::string> Core::FindService(const std::string&, const std::string&) const {
  return std::vector<FindCMSOutput>{};
}

std::expected<std::string, std::string> Core::DistributeService(const std::string&, const std::string&) const {
  throw std::logic_error("待实现");
}

Core NewCore(std::shared_ptr<Storer> storer, slog::Logger log, std::shared_ptr<data::KvClient> client,
             const LoadBalancer::List& vaz) {
  return Core(std::move(storer), std::move(log), NewLoadBalancer(vaz), std::make_shared<data::Cache>(std::move(client)));
}

}  // namespace lookupd
