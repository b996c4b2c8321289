// Group routes: the channel tree, channel links and shares of groups with users.
#include <charconv>

#include "internal/web/api/device/device_api.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/grant_sql.h"
#include "lib/pkg/web/token.h"

namespace api {
namespace {

// The group id of the path: an integer; zero refused where the route needs a group.
std::expected<std::int64_t, web::Error> GroupPathID(const http::Context& c, bool nonZero) {
  std::string_view s = c.Param("id");
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::unexpected(web::ErrBadRequest.Msg("ID格式有误"));
  if (nonZero && n == 0) return std::unexpected(web::ErrBadRequest.Msg("ID不能为空"));
  return n;
}

}  // namespace

Reply<jsonx::Array<media::GetGroupShareOutput>> DeviceAPI::getGroups(http::Context& c,
                                                                     media::GetGroupsInput* in) const {
  in->Username = web::GetUsername(c);
  in->Level = web::IntValue(c, "level");
  if (in->Level == 0) return std::unexpected(web::ErrPermissionDenied);
  auto got = core_->GetGroups(*in);
  if (!got) return std::unexpected(got.error());
  return jsonx::Array<media::GetGroupShareOutput>(std::move(*got));
}

Reply<media::Group> DeviceAPI::addGroup(http::Context&, media::AddGroupsInput* in) const {
  return core_->AddGroup(*in);
}

Reply<jsonx::Array<media::GroupWithChannel>> DeviceAPI::bindChannelWithGroups(
    http::Context& c, media::BindChannelWithGroupsInput* in) const {
  auto id = GroupPathID(c, true);
  if (!id) return std::unexpected(id.error());
  if (auto e = CheckIDs(in->Channels)) return std::unexpected(*e);
  in->ID = *id;
  auto got = core_->BindChannelWithGroups(*in);
  if (!got) return std::unexpected(got.error());
  return jsonx::Array<media::GroupWithChannel>(std::move(*got));
}

Reply<jsonx::Array<std::int64_t>> DeviceAPI::delGroup(http::Context& c, Empty*) const {
  auto id = GroupPathID(c, true);
  if (!id) return std::unexpected(id.error());
  auto got = core_->DelGroup(media::DelGroupInput{*id});
  if (!got) return std::unexpected(got.error());
  return jsonx::Array<std::int64_t>(std::move(*got));
}

Reply<media::Group> DeviceAPI::editGroup(http::Context& c, media::EditGroupInput* in) const {
  auto id = GroupPathID(c, false);
  if (!id) return std::unexpected(id.error());
  in->ID = std::to_string(*id);
  return core_->EditGroup(*in);
}

Reply<media::GroupShare> DeviceAPI::shareGroup(http::Context& c, media::ShareGroupInput* in) const {
  auto id = GroupPathID(c, false);
  if (!id) return std::unexpected(id.error());
  in->GroupID = *id;
  // Sharing always takes the ancestors along; unsharing leaves them.
  in->IncludeParents = in->IsShare;
  if (!ValidUsername(in->Username) || !uc_->User) return std::unexpected(web::ErrBadRequest.Msg("用户不存在"));
  auto u = uc_->User->GetUserByUsername(in->Username);
  if (!u) return std::unexpected(web::ErrBadRequest.Msg("用户不存在"));
  in->UserID = u->id;
  return core_->UpdateGroupShare(*in);
}

Reply<shareUsersOutput> DeviceAPI::findShareGroupUser(http::Context& c, Empty*) const {
  auto id = GroupPathID(c, false);
  if (!id) return std::unexpected(id.error());
  auto got = core_->FindShareGroupUser(media::FindShareGroupUser{*id});
  if (!got) return std::unexpected(got.error());
  return shareUsersOutput{std::move(got->first), got->second};
}

Reply<groupSharesOutput> DeviceAPI::findGroupShares(http::Context& c, media::FindGroupShareInput* in) const {
  // An ordinary user sees only its own shares that are in force; an administrator sees every
  // share with its expiry, so that an expired one can be extended.
  if (auto who = web::CallerOf(c); web::NeedsGrants(who)) {
    in->Username = who.username;
    in->LiveAt = web::ShareNow();
  }
  auto got = core_->FindGroupShares(*in);
  if (!got) return std::unexpected(got.error());
  return groupSharesOutput{std::move(got->first), got->second};
}

// A share is keyed by its group (the path) and its user (the body).
Reply<media::GroupShare> DeviceAPI::editGroupShare(http::Context& c, media::EditGroupShareInput* in) const {
  auto id = GroupPathID(c, true);
  if (!id) return std::unexpected(id.error());
  in->GroupID = *id;
  if (!ValidUsername(in->Username)) return std::unexpected(web::ErrBadRequest.Msg("用户名格式有误"));
  if (in->ExpireTime < 0) return std::unexpected(web::ErrBadRequest.Msg("过期时间有误"));
  return core_->EditGroupShare(*in);
}

}  // namespace api
