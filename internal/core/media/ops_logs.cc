// Listings and intake of device and channel logs.
#include "internal/core/media/core_internal.h"
#include "lib/pkg/web/grant_sql.h"

namespace media {
namespace {

// A bound left at the zero time does not limit the listing on its side.
void AddTimeRange(orm::Options& opts, const orm::Time& start, const orm::Time& end) {
  if (!start.IsZero()) opts.push_back(orm::Where("created_at >= ?", start));
  if (!end.IsZero()) opts.push_back(orm::Where("created_at <= ?", end));
}

// One page of the matching logs, each remark as it is shown.
Res<std::pair<std::vector<DeviceLog>, int64_t>> FindLogPage(Storer& store, const conc::Context& ctx,
                                                            const web::PagerFilter& pager, const orm::Options& opts) {
  std::vector<DeviceLog> out;
  auto total = store.FindLogs2(ctx, out, pager, opts);
  if (!total)
    return std::unexpected(web::ErrStore.Withf("total, err[{}] := c.store.FindLogs(out, in)", Text(total.error())));
  for (auto& l : out) l.Remark = l.GetRemark();
  return std::pair{std::move(out), *total};
}

}  // namespace

Res<std::pair<std::vector<DeviceLog>, int64_t>> Core::FindLogs(conc::Context ctx, const FindLogsInput& in) {
  orm::Options opts{orm::Order("id DESC")};
  if (!in.DeviceID.empty()) opts.push_back(orm::Where("device_id=?", in.DeviceID));
  if (in.BID) opts.push_back(orm::Where("bid=?", *in.BID));
  // The user's devices' own entries (no channel key) and its channels' entries, whose key is
  // the channel's device-side id (the channel id is "<device>_<key>") or, for pulled and
  // pushed channels, the channel id itself.
  const auto now = web::ShareNow();
  if (in.GrantedTo)
    opts.push_back(orm::Where(
        "device_id IN (" WEB_SQL_GRANTED_DIDS ") AND (bid = '' OR bid IN (" WEB_SQL_GRANTED_CIDS
        ") OR device_id || '_' || bid IN (" WEB_SQL_GRANTED_CIDS "))",
        *in.GrantedTo, now, now, *in.GrantedTo, now, now, *in.GrantedTo, now, now));
  AddTimeRange(opts, in.StartAt, in.EndAt);
  return FindLogPage(*store_, ctx, in.PagerFilter, opts);
}

Res<std::pair<std::vector<DeviceLog>, int64_t>> Core::FindChannelLogs(conc::Context ctx,
                                                                      const FindChannelLogsInput& in) {
  const auto at = in.ChannelID.find('_');
  if (at == std::string::npos)
    return std::unexpected(web::ErrBadRequest.Msg("Channel ID 异常").Withf("channelID={}", in.ChannelID));
  std::string deviceID = in.ChannelID.substr(0, at), key = in.ChannelID.substr(at + 1);
  // The device's own entries and this channel's, not those of the device's other channels.
  orm::Options opts{orm::Where("device_id=? AND (bid='' OR bid=?)", deviceID, key)};
  // The live entries carry the channel's key as its writers form it, and a pulled or pushed
  // channel's key is its whole id: a stored channel is found by that key too.
  if (Channel ch; store_->GetChannel(ch, in.ChannelID) && (ch.DeviceID != deviceID || ch.GetID() != key))
    opts = {orm::Where("device_id=? AND (bid='' OR bid=? OR bid=?)", ch.DeviceID, key, ch.GetID())};
  AddTimeRange(opts, in.StartAt, in.EndAt);
  return FindLogPage(*store_, ctx, in.PagerFilter, opts);
}

Res<std::optional<std::vector<std::string>>> Core::FindDeviceLogs(conc::Context, const std::string&) {
  return std::optional<std::vector<std::string>>{};
}

Res<DeviceLog> Core::AddDeviceLog(conc::Context ctx, const AddDeviceLogInput& in) {
  DeviceLog entry;
  entry.DeviceID = in.DeviceID;
  entry.BID = in.BID;
  entry.Status = in.Status;
  entry.Remark = in.Remark;
  entry.CreatedAt = in.CreatedAt;  // the insert stamps its own time
  if (auto r = store_->DeviceLog()->Add(ctx, entry); !r)
    return std::unexpected(web::ErrStore.Withf("Add err[{}]", Text(r.error())));
  return entry;
}

Res<DeviceLog> Core::GetDeviceLog(conc::Context ctx, int64_t id) {
  DeviceLog entry;
  if (auto r = store_->DeviceLog()->Get(ctx, entry, {orm::Where("id=?", id)}); !r) {
    auto e = NotFound(r.error()) ? web::ErrNotFound : web::ErrStore;
    return std::unexpected(e.Withf("Get err[{}]", Text(r.error())));
  }
  return entry;
}

Res<DeviceLog> Core::EditDeviceLog(conc::Context ctx, const EditDeviceLogInput& in, int64_t id) {
  DeviceLog entry;
  auto r = store_->DeviceLog()->Edit(
      ctx, entry,
      [&](DeviceLog& l) {
        l.DeviceID = in.DeviceID;
        l.BID = in.BID;
        l.Status = in.Status;
        l.Remark = in.Remark;
      },
      {orm::Where("id=?", id)});
  if (!r) return std::unexpected(web::ErrStore.Withf("Edit err[{}]", Text(r.error())));
  return entry;
}

Res<DeviceLog> Core::DelDeviceLog(conc::Context ctx, int64_t id) {
  DeviceLog entry;
  if (auto r = store_->DeviceLog()->Del(ctx, entry, {orm::Where("id=?", id)}); !r)
    return std::unexpected(web::ErrStore.Withf("Del err[{}]", Text(r.error())));
  return entry;
}

}  // namespace media
