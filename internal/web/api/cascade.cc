// The /cascades routes: superior platforms and the channels shared with them. They manage
// what this server hands to outside platforms, so ordinary users (level 3 and above) are
// refused, as for device changes.
#include "internal/web/api/cascade.h"

#include "internal/conf/conf.h"
#include "internal/web/api/device/device_api.h"
#include "lib/pkg/web/validator.h"

namespace api {
namespace {

static_assert(cascade::app::kMaskedPassword == conf::kMasked);

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

template <class T>
void Mask(T& v) {
  if (!v.Password.empty()) v.Password = std::string(conf::kMasked);
}

std::size_t Runes(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

const web::Error kEmptyPathID = web::ErrBadRequest.Msg("级联ID不能为空");

// The core behind the routes (the route table admits levels 1 and 2 only).
std::expected<cascade::app::Core*, web::Error> CoreFor(const http::Context&, const Usecase& uc) {
  if (!uc.Cascade) return std::unexpected(web::ErrServer);
  return uc.Cascade.get();
}

}  // namespace

void DeviceAPI::findCascades(http::Context& c) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return web::Fail(c, core.error());
  cascadeListOutput out;
  out.Items = (*core)->FindCascades();
  for (auto& item : out.Items) Mask(item);
  web::Success(c, out);
}

Reply<cascade::app::Cascade> DeviceAPI::addCascades(http::Context& c, cascade::app::Cascade* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  in->ServerID = Trim(in->ServerID);
  // A platform without an id could never be addressed again, not even to delete it.
  if (in->ServerID.empty()) return std::unexpected(kEmptyPathID);
  if (in->Username.empty()) in->Username = uc_->Conf ? uc_->Conf->Sip.ID : std::string();
  if (auto st = (*core)->AddCascades(*in); !st) return std::unexpected(st.error());
  Mask(*in);
  return *in;
}

Reply<cascade::app::Cascade> DeviceAPI::editCascades(http::Context& c, cascade::app::Cascade* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  if (auto st = (*core)->EditCascades(*in, std::string(c.Param("id"))); !st) return std::unexpected(st.error());
  Mask(*in);
  return *in;
}

Reply<cascadeIDOutput> DeviceAPI::deleteCascadeNode(http::Context& c, Empty*) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  std::string id = Trim(c.Param("id"));
  if (id.empty()) return std::unexpected(kEmptyPathID);
  if (auto st = (*core)->DelCascadeNode(id); !st) return std::unexpected(st.error());
  if (auto st = (*core)->DelChannelByCascadeID(id); !st) return std::unexpected(st.error());
  if (auto st = (*core)->DeleCacheByCascadeID(id); !st)
    uc_->Log.Error("err := d.uc.cascadeCore.DelCascadeCache(did)", slog::Err(st.error().message()),
                   slog::String("cascadeID", id));
  return cascadeIDOutput{id};
}

Reply<web::PageOutput<jsonx::Array<cascade::app::FindChannelsByCascadeOutput>>> DeviceAPI::findChannelsByCascade(
    http::Context& c, cascade::app::FindChannelsByCascadeInput* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  in->CascadeID = std::string(c.Param("id"));
  auto got = (*core)->FindChannelsByCascade(*in);
  if (!got) return std::unexpected(got.error());
  return web::PageOutput<jsonx::Array<cascade::app::FindChannelsByCascadeOutput>>{got->second, std::move(got->first)};
}

Reply<cascade::app::EditChannelByCascadeInput> DeviceAPI::addChannelByCascade(
    http::Context& c, cascade::app::EditChannelByCascadeInput* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  if (auto st = (*core)->AddChannelByCascade(*in, Trim(c.Param("id"))); !st) return std::unexpected(st.error());
  return *in;
}

Reply<cascade::app::EditChannelByCascadeInput> DeviceAPI::delChannelByCascade(
    http::Context& c, cascade::app::EditChannelByCascadeInput* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  if (auto st = (*core)->DelChannelByCascade(*in, Trim(c.Param("id"))); !st) return std::unexpected(st.error());
  return *in;
}

Reply<cascadeStatusOutput> DeviceAPI::pushChannelsWithCascade(http::Context& c, Empty*) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  std::string id = Trim(c.Param("id"));
  if (id.empty()) return std::unexpected(kEmptyPathID);
  if (auto st = (*core)->PushChannelsWithCascade(id); !st) return std::unexpected(st.error());
  return cascadeStatusOutput{"OK"};
}

Reply<cascade::app::SetShareAllByCascadeInput> DeviceAPI::setChannelWithCascade(
    http::Context& c, cascade::app::SetShareAllByCascadeInput* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  in->CascadeID = Trim(c.Param("id"));
  if (auto st = (*core)->SetChannelWithCascade(*in); !st) return std::unexpected(st.error());
  return *in;
}

Reply<editCustomIDForChannelOutput> DeviceAPI::editCustomIDForChannel(
    http::Context& c, cascade::app::EditCustomIDForChannelInput* in) const {
  auto core = CoreFor(c, *uc_);
  if (!core) return std::unexpected(core.error());
  in->CascadeID = std::string(c.Param("id"));
  auto v = web::NewValidator();
  v.Check(Runes(in->ChannelID) >= 20, "ChannelID", "长度不能小于 20");
  v.Check(Runes(in->CustomID) == 20, "CustomID", "长度不能小于 20");
  if (auto e = v.Result()) return std::unexpected(*e);
  auto repeat = (*core)->EditCustomIDForChannel(*in);
  if (!repeat) return std::unexpected(repeat.error());
  return editCustomIDForChannelOutput{in->ChannelID, in->CustomID, in->Enable, *repeat};
}

}  // namespace api
