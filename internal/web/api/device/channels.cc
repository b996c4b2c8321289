// Channel routes: listing, user grants, PTZ kind, and the device and channel logs.
#include "internal/web/api/device/device_api.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/token.h"

namespace api {
namespace {

// Bounds of a posted device-log entry.
constexpr std::size_t kMaxLogStatus = 32;
constexpr std::size_t kMaxLogRemark = 1024;

std::optional<web::Error> CheckLogEntry(const AddDeviceLogInput& in) {
  auto text_ok = [](std::string_view s, std::size_t max) {
    if (s.size() > max) return false;
    for (unsigned char ch : s)
      if (ch < 0x20 && ch != '\t') return false;
    return true;
  };
  if (!ValidID(in.DeviceID)) return web::ErrBadRequest.With("device_id");
  if (!in.BID.empty() && !text_ok(in.BID, kMaxIDLen)) return web::ErrBadRequest.With("bid");
  if (!text_ok(in.Status, kMaxLogStatus)) return web::ErrBadRequest.With("status");
  if (!text_ok(in.Remark, kMaxLogRemark)) return web::ErrBadRequest.With("remark");
  return std::nullopt;
}

template <class T>
web::PageOutput<std::vector<T>> Page(std::pair<std::vector<T>, std::int64_t> got) {
  return web::PageOutput<std::vector<T>>{got.second, std::move(got.first)};
}

}  // namespace

Reply<web::PageOutput<std::vector<media::Channel>>> DeviceAPI::findChannels(http::Context& c,
                                                                            media::FindChannelsInput* in) const {
  if (in->PagerFilter.Size <= 0) in->PagerFilter.Size = 20;
  in->UserName = web::GetUsername(c);
  in->Level = web::IntValue(c, "level");
  auto got = core_->FindChannels(conc::Context(), *in);
  if (!got) return std::unexpected(got.error());
  return Page(std::move(*got));
}

Reply<jsonx::Array<std::string>> DeviceAPI::findUserChannels(http::Context& c, Empty*) const {
  std::string username(c.Param("username"));
  if (!ValidUsername(username) || !uc_->User) return std::unexpected(web::ErrStore.Msg("用户不存在"));
  if (auto u = uc_->User->GetUserByUsername(username); !u) return std::unexpected(u.error());
  auto ids = core_->FindUserChannelByUsername(username);
  if (!ids) {
    slog::Error("查询用户通道失败", slog::String("err", ids.error().Text()));
    return std::unexpected(ids.error());
  }
  return jsonx::Array<std::string>(std::move(*ids));
}

Reply<resultOutput> DeviceAPI::setUserChannels(http::Context& c, EditUserChannelInput* in) const {
  if (auto e = CheckIDs(in->ChannelIDs)) return std::unexpected(*e);
  media::Core::EditUserChannelInput e;
  e.Username = std::string(c.Param("username"));
  if (!ValidUsername(e.Username) || !uc_->User) return std::unexpected(web::ErrStore.Msg("用户不存在"));
  auto u = uc_->User->GetUserByUsername(e.Username);
  if (!u) return std::unexpected(u.error());
  e.UserID = u->id;
  e.ChannelIDs = std::move(in->ChannelIDs);
  if (auto st = core_->EditUserChannel(e); !st) return std::unexpected(st.error());
  return resultOutput{"ok"};
}

void DeviceAPI::editChannelPTZType(http::Context& c) const {
  std::string id(c.Param("id")), kind(c.Param("ptztype"));
  slog::Info("editChannel", slog::String("channelID", id), slog::String("PTZType", kind));
  if (!ValidID(id)) return web::Fail(c, web::ErrBadRequest.Msg("ID格式有误"));
  auto [ch, err] = core_->EditChannelPTZType(id, kind);
  if (err) return web::Fail(c, *err);
  web::Success(c, ch);
}

// Binds the channel's device to one of the configured stream servers.
void DeviceAPI::changeService(http::Context& c) const {
  if (auto e = RefuseOrdinaryUser(c)) return web::Fail(c, *e);
  const std::string id(c.Param("id")), sid(c.Param("sid"));
  if (!ValidID(id) || !ValidID(sid)) return web::Fail(c, web::ErrBadRequest.Msg("ID格式有误"));
  auto ch = core_->GetChannel(id);
  if (!ch) return web::Fail(c, ch.error());
  if (!ch->second) return web::Fail(c, web::ErrNotFound.Msg("通道不存在"));
  // Only a configured stream server can be bound.
  if (!uc_->Lookupd) return web::Fail(c, web::ErrServer.Msg("没有可用流媒体"));
  if (auto vaz = uc_->Lookupd.SMSIDToIP(sid); !vaz) return web::Fail(c, web::ErrBadRequest.Msg(vaz.error()));
  if (auto r = core_->ChangeService(conc::Context(), ch->first.DeviceID, "", sid); !r) return web::Fail(c, r.error());
  web::SuccessJSON(c, nlohmann::json{{"channel_id", id}, {"service_id", sid}});
}

Reply<web::PageOutput<std::vector<media::DeviceLog>>> DeviceAPI::findChannelLogs(
    http::Context& c, media::FindChannelLogsInput* in) const {
  in->PagerFilter.Page = 1;
  in->PagerFilter.Size = 99999;
  if (in->StartAt.IsZero() || in->EndAt.IsZero()) return std::unexpected(web::ErrBadRequest.Msg("时间区间有误"));
  in->ChannelID = std::string(c.Param("id"));
  if (!ValidID(in->ChannelID)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  auto got = core_->FindChannelLogs(conc::Context(), *in);
  if (!got) return std::unexpected(got.error());
  return Page(std::move(*got));
}

Reply<web::PageOutput<std::vector<media::DeviceLog>>> DeviceAPI::deviceLogs(http::Context& c,
                                                                            media::FindLogsInput* in) const {
  if (!in->DeviceID.empty() && !ValidID(in->DeviceID)) return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  // The route's grant admits a device held through any channel: the listing still leaves out
  // its other channels' entries, and without a device names only what the user holds.
  if (auto who = web::CallerOf(c); web::NeedsGrants(who)) in->GrantedTo = who.username;
  auto got = core_->FindLogs(conc::Context(), *in);
  if (!got) return std::unexpected(got.error());
  return Page(std::move(*got));
}

Reply<deviceLogsOutput> DeviceAPI::findDeviceLogs(http::Context& c, Empty*) const {
  auto got = core_->FindDeviceLogs(conc::Context(), std::string(c.Param("id")));
  if (!got) return std::unexpected(got.error());
  return deviceLogsOutput{std::move(*got)};
}

Reply<media::DeviceLog> DeviceAPI::addDeviceLog(http::Context&, AddDeviceLogInput* in) const {
  if (auto e = CheckLogEntry(*in)) return std::unexpected(*e);
  media::Core::AddDeviceLogInput a{in->DeviceID, in->BID, in->Status, in->Remark, in->CreatedAt};
  auto got = core_->AddDeviceLog(conc::Context(), a);
  if (!got) return std::unexpected(got.error());
  return got;
}

}  // namespace api
