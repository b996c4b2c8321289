#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/core/media/core_internal.h"
#include "lib/pkg/conc/go.h"

namespace media {

namespace {

// The host of "host:port" ("[v6]:port" too); empty without a port.
std::string HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find("]:");
    return end == std::string_view::npos ? std::string() : std::string(addr.substr(1, end - 1));
  }
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) return {};
  return std::string(addr.substr(0, colon));
}

bool PrivateOrLoopback(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    uint32_t h = ntohl(a4.s_addr);
    return (h >> 24) == 127 || (h >> 24) == 10 || (h >> 20) == (172u << 4 | 1) || (h >> 16) == (192u << 8 | 168);
  }
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&a6) || (a6.s6_addr[0] & 0xFE) == 0xFC;
  return false;
}


}  // namespace

// Location of a device's host. Private and loopback hosts are answered at once (no request
// leaves the process); a public host is looked up on the blocking pool, a few at a time, and
// its location stored when it comes, so the status task never waits on the network.
std::optional<std::string> Core::lookupLocation(const DeviceStatus& s, const std::string& host) {
  auto log = [lg = log_, addr = s.Addr, host](const std::expected<void, std::string>& r, const sys::Info& info) {
    if (!r)
      lg.Error("onStatusChange", slog::Err(r.error()), slog::String("infoErr", r.error()), slog::String("host", host),
                 slog::String("addr", addr));
    else if (!info.Addr.empty())
      lg.Debug("onStatusChange", slog::String("addr", addr), slog::String("host", host),
                 slog::String("addr", info.Addr));
  };
  if (PrivateOrLoopback(host)) {
    sys::Info info;
    auto r = shared_->ip2info(host, info);
    log(r, info);
    if (r && !info.Addr.empty()) return info.Addr;
    return std::nullopt;
  }
  {
    std::lock_guard l(shared_->mu);
    if (shared_->lookups.size() >= Shared::kMaxLookups || !shared_->lookups.insert(s.DeviceID).second)
      return std::nullopt;  // the next status event asks again
  }
  Core self = *this;
  conc::Go(
      [self, id = s.DeviceID, host, log] {
        sys::Info info;
        auto r = self.shared_->ip2info(host, info);
        log(r, info);
        if (r && !info.Addr.empty()) {
          Device dev;
          auto u = self.store_->UpdateDevice(dev, id, [&](Device& d) {
            if (d.IP == host) d.Addr = info.Addr;  // unless the device moved meanwhile
          });
          if (!u) self.log_.Error("onStatusChange", slog::Err(Text(u.error())));
        }
        std::lock_guard l(self.shared_->mu);
        self.shared_->lookups.erase(id);
        self.shared_->done.notify_all();
      },
      "IP2Info");
  return std::nullopt;
}

// Device part of a status event: state, host and location (looked up before the store
// transaction, so the row is never held while a lookup runs).
void Core::updateDeviceStatus(const DeviceStatus& s, const std::string& host) {
  std::optional<std::string> location;
  Device stored;
  if (!host.empty() && store_->GetDevice(stored, s.DeviceID) && (host != stored.IP || stored.Addr.empty()))
    location = lookupLocation(s, host);
  auto change = [&](Device& d) {
    d.UpdatedAt = orm::Time::FromSys(s.UpdatedAt);
    d.Status = s.IsOnline;
    if (location) d.Addr = *location;
    if (!host.empty()) d.IP = host;
  };
  Device dev;
  auto r = store_->UpdateDevice(dev, s.DeviceID, change);
  if (r) return;
  if (NotFound(r.error()) && s.IsOnline) {
    if (shared_->sipPassword().empty()) {
      // Without a SIP password anyone could register under any id: unknown devices stay out.
      log_.Warn("onStatusChange: unknown device not added, no SIP password is configured",
                slog::String("device_id", s.DeviceID));
      dropParked(s.DeviceID, "not added");
      return;
    }
    CreateDeviceInput in;
    in.SN = in.Username = in.Code = s.DeviceID;
    in.Protocol = "GB28181";
    in.Network = PrivateOrLoopback(host) ? "LAN" : "WAN";
    if (addDeviceStored(in, 222)) {
      updateDeviceStatus(s, host);
      unparkCatalog(s.DeviceID);
      unparkDeviceInfo(s.DeviceID);
      return;
    }
    dropParked(s.DeviceID, "not added");
  }
  log_.Error("onStatusChange", slog::Err(Text(r.error())));
}

void Core::dropParked(const std::string& deviceID, std::string_view why) {
  uint64_t n = 0, total = 0;
  {
    auto& s = *shared_;
    std::lock_guard l(s.parkedMu);
    n = s.parked.erase(deviceID) + s.parkedInfo.erase(deviceID);
    total = s.parkedDropped += n;
  }
  if (n)
    log_.Warn("onStatusChange: what waited for the device is dropped", slog::String("device_id", deviceID),
              slog::String("why", std::string(why)), slog::Uint("dropped", total));
}

void Core::applyStatus(const DeviceStatus& s) {
  if (s.DeviceID.empty()) return;
  log_.Debug("onStatusChange", slog::Bool("status", s.IsOnline), slog::String("DeviceID", s.DeviceID),
             slog::String("channelID", s.ChannelID));
  if (!s.ChannelID.empty()) {
    Channel ch;
    if (auto r = store_->UpdateChannel(ch, s.ChannelID, [&](Channel& c) { c.Status = s.IsOnline; }); !r)
      log_.Error("c.store.UpdateGroup", slog::Err(Text(r.error())));
    return;
  }
  if (!s.IsOnline) {
    std::lock_guard stripe(shared_->StripeOf(s.DeviceID));
    if (catalogSeenAfter(s.DeviceID, s.UpdatedAt)) {
      log_.Debug("onStatusChange: the device's catalog is newer, its channels keep their status",
                 slog::String("DeviceID", s.DeviceID));
    } else if (auto r = store_->UpdateChannelsStatus(s.DeviceID, false); !r) {
      log_.Error("c.store.UpdateGroup", slog::Err(Text(r.error())));
    }
  }
  updateDeviceStatus(s, HostOf(s.Addr));
  RecordLog(s.DeviceID, s.IsOnline ? kLogOn : kLogOff, {WithLogRemark(s.Reason)});
}

void Core::parkCatalog(const std::string& deviceID, const std::vector<std::shared_ptr<Channel>>& batch) {
  if (deviceID.empty()) return;
  std::lock_guard l(shared_->parkedMu);
  shared_->parked.insert_or_assign(deviceID, batch);  // the latest per device
}

void Core::unparkCatalog(const std::string& deviceID) {
  {
    auto& s = *shared_;
    std::lock_guard l(s.parkedMu);
    auto it = s.parked.find(deviceID);
    if (it == s.parked.end()) return;
    s.unparked.push_back(std::move(it->second));
    s.parked.erase(it);
  }
  // Back to the catalog task, which alone applies catalogs. An empty batch only wakes it; a
  // full queue needs no wake-up, the task takes the catalog after its next batch.
  ChannelCh->TrySend({});
}

void Core::applyUnparked() {
  for (;;) {
    std::vector<std::shared_ptr<Channel>> batch;
    {
      std::lock_guard l(shared_->parkedMu);
      if (shared_->unparked.empty()) return;
      batch = std::move(shared_->unparked.front());
      shared_->unparked.pop_front();
    }
    applyCatalog(batch);
  }
}

void Core::applyDeviceInfo(DeviceChInfo& info, bool handedBack) {
  Device dev;
  auto r = store_->UpdateDevice(dev, info.DeviceID, [&](Device& d) {
    if (info.Fn) info.Fn(d);
  });
  if (r) {
    // what was kept for this device is older than what was just applied
    std::lock_guard l(shared_->parkedMu);
    shared_->parkedInfo.erase(info.DeviceID);
    std::erase_if(shared_->unparkedInfo, [&](const DeviceChInfo& u) { return u.DeviceID == info.DeviceID; });
    return;
  }
  if (!NotFound(r.error())) {
    log_.Error("onDeviceChange", slog::Err(Text(r.error())));
    return;
  }
  // A new GB28181 device's details can come before the status task has added it.
  log_.Debug("onDeviceChange: device not stored yet, its details wait for it", slog::String("deviceID", info.DeviceID));
  parkDeviceInfo(info);
  // added meanwhile: the status task found nothing to hand back (once: a store that finds the
  // device but cannot update it would hand it back for ever)
  Device stored;
  if (!handedBack && store_->GetDevice(stored, info.DeviceID)) unparkDeviceInfo(info.DeviceID);
}

void Core::parkDeviceInfo(DeviceChInfo& info) {
  std::lock_guard l(shared_->parkedMu);
  shared_->parkedInfo.insert_or_assign(info.DeviceID, info.Fn);  // the latest per device
}

void Core::unparkDeviceInfo(const std::string& deviceID) {
  {
    auto& s = *shared_;
    std::lock_guard l(s.parkedMu);
    auto it = s.parkedInfo.find(deviceID);
    if (it == s.parkedInfo.end()) return;
    s.unparkedInfo.push_back({deviceID, std::move(it->second)});
    s.parkedInfo.erase(it);
  }
  // Back to the device task, which alone applies details; a full queue needs no wake-up.
  DeviceCh->TrySend({});
}

void Core::applyUnparkedInfo() {
  for (;;) {
    DeviceChInfo info;
    {
      std::lock_guard l(shared_->parkedMu);
      if (shared_->unparkedInfo.empty()) return;
      info = std::move(shared_->unparkedInfo.front());
      shared_->unparkedInfo.pop_front();
    }
    applyDeviceInfo(info, true);
  }
}

void Core::applyCatalog(std::vector<std::shared_ptr<Channel>>& batch) {
  std::vector<Channel> taken;
  std::vector<std::string> ids;
  std::optional<Device> dev;
  std::optional<std::chrono::system_clock::time_point> seenAt;
  for (auto& p : batch) {
    if (!p) continue;
    Channel& ch = *p;
    if (ch.BID.empty()) {
      log_.Error("_, ch := range rep.GetChannels()", slog::Err("发现通道没有 ID"), slog::String("deviceID", ch.DeviceID));
      continue;
    }
    if (!dev) {
      auto d = GetDevice(ch.DeviceID);
      if (!d) {
        log_.Error("onChannelChange", slog::Err(d.error().Text()));
        break;
      }
      if (!d->second) {
        log_.Error("onChannelChange", slog::Err("设备不存在"), slog::String("deviceID", ch.DeviceID));
        parkCatalog(ch.DeviceID, batch);
        break;
      }
      dev = std::move(d->first);
    }
    ch.Protocol = dev->Protocol;
    ch.ID = dev->ID + "_" + ch.GetID();
    ch.CreatedAt = dev->CreatedAt;
    // a GB28181 catalog carries when its device reported it
    if (!ch.UpdatedAt.IsZero() && !seenAt) seenAt = ch.UpdatedAt.ToSys();
    ch.UpdatedAt = orm::Time::FromSys(std::chrono::system_clock::now());
    ch.Enabled = true;
    ch.Transport = dev->MediaTransport;
    ids.push_back(ch.ID);
    taken.push_back(ch);
  }
  if (taken.empty()) return;
  BuildTreeWithGroups(taken);
  const std::string& did = taken.front().DeviceID;
  {
    std::lock_guard stripe(shared_->StripeOf(did));
    // One transaction for the whole catalog; a failing row undoes it.
    if (auto r = store_->SaveChannels(taken); !r) log_.Error("SaveChannel", slog::Err(Text(r.error())));
    else if (seenAt) noteCatalogSeen(did, *seenAt);
  }
  if (auto r = store_->DeleteChannel(did, ids); !r) log_.Error("DeleteChannel", slog::Err(Text(r.error())));
  int64_t n = 0;
  if (auto c = store_->GetCountForChannel(did); c) n = *c;
  Device out;
  if (auto r = store_->UpdateDevice(out, did, [n](Device& d) { d.ChannelCount = n; }); !r)
    log_.Error("UpdateDevice", slog::Err(Text(r.error())));
}

bool Core::catalogSeenAfter(const std::string& deviceID, std::chrono::system_clock::time_point t) {
  std::lock_guard l(shared_->seenMu);
  auto it = shared_->catalogSeen.find(deviceID);
  return it != shared_->catalogSeen.end() && it->second > t;
}

void Core::noteCatalogSeen(const std::string& deviceID, std::chrono::system_clock::time_point t) {
  std::lock_guard l(shared_->seenMu);
  auto& at = shared_->catalogSeen[deviceID];
  at = std::max(at, t);
}

void BuildTreeWithGroups(std::vector<Channel>& channels) {
  std::unordered_map<std::string_view, size_t> byBID;
  byBID.reserve(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) byBID[channels[i].BID] = i;
  // Each walk ends at the first entry it has already taken: a cycle of parents is walked
  // once, not once per catalog entry, so a walk costs no more than the chain it yields.
  std::vector<size_t> seenIn(channels.size(), SIZE_MAX);
  for (auto& c : channels) {
    const size_t self = static_cast<size_t>(&c - channels.data());
    size_t cur = self;
    for (;;) {
      const std::string& parentID = channels[cur].Ext.ParentID;
      if (parentID.empty()) break;
      auto it = byBID.find(parentID);
      if (it == byBID.end() || it->second == cur || seenIn[it->second] == self) break;
      const Channel& parent = channels[it->second];
      if (parent.Ext.Parental == 0) break;
      c.Groups.push_back(parent.ID);
      seenIn[it->second] = self;
      cur = it->second;
    }
    std::reverse(c.Groups.begin(), c.Groups.end());
    if (!c.Groups.empty()) c.PID = c.Groups.back();
  }
  std::unordered_map<std::string, int64_t> children;
  for (const auto& c : channels)
    if (!c.Ext.ParentID.empty()) ++children[c.Ext.ParentID];
  for (auto& c : channels) {
    if (c.Ext.Parental != 1) {
      c.ChildCount = 0;
      continue;
    }
    auto it = children.find(c.BID);
    int64_t n = it == children.end() ? 0 : it->second;
    if (c.Ext.ParentID == c.BID && n > 0) --n;  // not its own child
    c.ChildCount = n;
  }
}

std::pair<gosip::RegisterOutput, std::optional<gosip::Error>> Core::Register(const gosip::RegisterInput& in) {
  gosip::RegisterOutput out;
  auto d = GetDevice(in.DeviceID);
  if (!d) return {out, d.error().Text()};
  if (!d->second) return {out, std::string("设备不存在")};
  const Device& dev = d->first;
  out.Username = dev.Username;
  out.Password = dev.Password;
  out.CatelogSubscribe = dev.GB.CatelogSubscribe ? 1 : -1;
  out.AlarmSubscribe = dev.GB.AlarmSubscribe ? 1 : -1;
  out.PositionSubscribe = dev.GB.PositionSubscribe ? 1 : -1;
  return {out, std::nullopt};
}

Status Core::PushDeviceStatus(const std::vector<std::string>& ids) {
  auto push = [&](const Device& dev) -> Status {
    if (!cache_) return {};
    if (auto r = cache_->PushDeviceStatus(dev.ID, dev.Status, dev.Model, dev.Version); !r)
      return std::unexpected(web::ErrServer.Withf(
          "err[{}] := c.cache.PushDeviceStatus(dev.ID, dev.Status, dev.Model, dev.Version)", r.error().message));
    return {};
  };
  if (!ids.empty()) {
    for (const auto& id : ids) {
      Device dev;
      if (auto r = store_->GetDevice(dev, id); !r) {
        log_.Error("err := c.store.GetDevice(&dev, did)", slog::String("did", id), slog::Err(Text(r.error())));
        continue;
      }
      if (auto r = push(dev); !r) return r;
    }
    return {};
  }
  for (int page = 1;; ++page) {
    FindDevicesInput in;
    in.PagerFilter.Page = page;
    in.PagerFilter.Size = 100;
    std::vector<Device> devices;
    auto total = store_->FindDevices(devices, in);
    if (!total)
      return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.FindDevices(&devices)", Text(total.error())));
    for (const auto& dev : devices) {
      log_.Debug("推送设备状态", slog::String("device_id", dev.ID), slog::Bool("status", dev.Status));
      if (auto r = push(dev); !r) return r;
    }
    if (static_cast<int64_t>(page) * 100 >= *total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace media
