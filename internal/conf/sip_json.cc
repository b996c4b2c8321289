// The database value of the Sip section: its JSON text.
#include "internal/conf/conf_json.h"

namespace conf {

void Sip::SyncKeepalive() const {
  KeepaliveMs->store(MaxKeepaliveDuration ? MaxKeepaliveDuration->Count() / 1000000 : 60000);
}

std::string Sip::Value() const { return jsonx::Marshal(*this); }

std::expected<void, std::string> Sip::Scan(std::optional<std::string_view> stored) {
  if (!stored) return {};
  Sip next = *this;
  if (auto r = jsonx::Unmarshal(*stored, next); !r) return std::unexpected(r.error().Error());
  *this = std::move(next);
  SyncKeepalive();
  return {};
}

}  // namespace conf
