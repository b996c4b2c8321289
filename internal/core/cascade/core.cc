#include "internal/core/cascade/core.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "lib/gbsdk/pkg/cascade/cascade.h"
#include "lib/gbsdk/pkg/gosip/s/server.h"

namespace cascade::app {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

std::int64_t Atoi(const std::string& s) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

std::string LocalText(std::chrono::system_clock::time_point tp) { return orm::Time::FromSys(tp).DateTime(); }

// The inputs as the error details name them.
std::string Show(const EditChannelByCascadeInput& in) {
  return fmt::format("{{ChannelIDs:[{}]}}", fmt::join(in.ChannelIDs, " "));
}
std::string Show(const FindChannelsByCascadeInput& in) {
  const auto& p = in.PagerFilter;
  return fmt::format("{{PagerFilter:{{Page:{} Size:{} Sort:{}}} CascadeID:{} Protocol:{}}}", p.Page, p.Size, p.Sort,
                     in.CascadeID, in.Protocol);
}
std::string Show(const EditCustomIDForChannelInput& in) {
  return fmt::format("{{CascadeID:{} ChannelID:{} CustomID:{} Enable:{}}}", in.CascadeID, in.ChannelID, in.CustomID,
                     in.Enable);
}
std::string Show(const std::vector<std::shared_ptr<::cascade::ShareChannel>>& list) {
  std::vector<std::string> items;
  for (const auto& s : list)
    items.push_back(fmt::format("{{PlatformChannelID:{} DeviceID:{} ChannelID:{} CustomID:{} Enabled:{}}}",
                                s->PlatformChannelID, s->DeviceID, s->ChannelID, s->CustomID, s->Enabled));
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::vector<std::shared_ptr<::cascade::ShareChannel>> SharesOf(const std::vector<CascadeWithChannels>& rows) {
  std::vector<std::shared_ptr<::cascade::ShareChannel>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(std::make_shared<::cascade::ShareChannel>(ShareOf(r)));
  return out;
}

const web::Error kEmptyID = web::ErrBadRequest.Msg("级联 ID 不能为空");

// The client cuts the catalog into slices of this many items: zero or less never sends one.
std::optional<web::Error> CheckDirectorySize(const Cascade& in) {
  if (in.DirectorySize >= 1) return std::nullopt;
  return web::ErrBadRequest.Msg("目录大小不能小于 1").Withf("directory_size[{}]", in.DirectorySize);
}

// A superior's catalog and its INVITEs reach only the channels of GB28181 devices: a pulled,
// pushed or ONVIF channel would be stored as shared and never be offered, so it is refused,
// naming the first few.
constexpr std::size_t kNamedNonGB = 5;
std::optional<web::Error> RefuseNonGB(Storer& storer, const std::vector<std::string>& ids) {
  std::vector<ChannelKind> found;
  if (auto st = storer.FindNonGBChannels(ids, found); !st)
    return web::ErrStore.Withf("err[{}] := c.storer.FindNonGBChannels(ids)", st.error().message());
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end(), [](const ChannelKind& a, const ChannelKind& b) { return a.ID < b.ID; });
  auto e = web::ErrBadRequest.Msg("只有国标（GB28181）通道可以共享给上级平台");
  for (std::size_t i = 0; i < found.size() && i < kNamedNonGB; ++i)
    e = e.Withf("通道 {} 是 {} 通道，没有上级平台可点播的国标编码", found[i].ID, found[i].Protocol);
  if (found.size() > kNamedNonGB) e = e.Withf("另有 {} 个非国标通道", found.size() - kNamedNonGB);
  return e;
}

}  // namespace

std::shared_ptr<::cascade::Cascade> Cascade2cms(const Cascade& in) {
  auto c = std::make_shared<::cascade::Cascade>();
  c->ID = in.ServerID;
  c->Name = in.Name;
  c->Domain = in.ServerDomain;
  c->RHost = in.ServerHost;
  c->RPort = in.ServerPort;
  c->LocalIP = in.LocalIP;
  c->LocalPort = Atoi(in.LocalPort);
  c->UserName = in.Username;
  c->Password = in.Password;
  c->KeepaliveTimeSec = in.Heartbeat;
  c->RegisterExpire = in.Register;
  c->IsTCP = Lower(in.Transport) == "tcp";
  c->Enable = in.Enabled;
  c->EnableRecord = in.EnabledRecord;
  c->EnablePTZ = in.EnabledPTZ;
  c->DirectorySize = in.DirectorySize;
  c->SetStatus(in.Status);
  c->WithSelection([&](std::vector<::cascade::ShareChannel>&, bool& all) { all = in.AllShareChannels; });
  c->CreateAt = std::chrono::system_clock::now();
  return c;
}

::cascade::ShareChannel ShareOf(const CascadeWithChannels& row) {
  return ::cascade::ShareChannel{row.ChannelID, row.DeviceID, row.BID, row.CustomID, row.Enable};
}

FindCascadesOutput CascadeOutput(const ::cascade::Cascade& c) {
  FindCascadesOutput o;
  o.Name = c.Name;
  o.ServerID = c.ID;
  o.ServerDomain = c.Domain;
  o.ServerIP = c.RHost;
  o.ServerPort = c.RPort;
  // What the platform's connection uses: the port chosen on the first connection when none
  // was set, the address its socket is bound to; the settings until it connects.
  const auto link = c.GetLink();
  const auto local = link.conn ? link.conn->LocalAddr() : sip::NetAddr{};
  o.LocalIP = !local.ip.empty() && local.ip != "0.0.0.0" && local.ip != "::" ? local.ip
              : !c.LocalIP.empty()                                          ? c.LocalIP
                                                                             : link.localIP;
  o.LocalPort = std::to_string(link.localPort != 0 ? link.localPort : c.LocalPort);
  o.Username = c.UserName;
  o.Password = c.Password;
  o.Heartbeat = static_cast<std::int32_t>(c.KeepaliveTimeSec);
  o.Register = static_cast<std::int32_t>(c.RegisterExpire);
  o.Transport = c.IsTCP ? "TCP" : "UDP";
  o.Enabled = c.Enable;
  o.EnabledRecord = c.EnableRecord;
  o.EnabledPTZ = c.EnablePTZ;
  o.DirectorySize = c.DirectorySize;
  o.Status = c.GetStatus();
  o.AllShareChannels = c.GetAllIn();
  o.CreatedAt = LocalText(c.CreateAt);
  o.UpdatedAt = orm::Time::Unix(c.LastKeepAliveTime.load()).DateTime();
  return o;
}

std::vector<FindCascadesOutput> Core::FindCascades() {
  std::vector<FindCascadesOutput> out;
  for (const auto& c : GB28181->GetCascades())
    if (c) out.push_back(CascadeOutput(*c));
  return out;
}

void Core::loadShares(const std::string& cascadeID, bool allIn) {
  std::vector<CascadeWithChannels> rows;
  if (auto st = storer_->FindAllChannelsByCascadeID(rows, cascadeID); !st) {
    log_.Error("FindAllChannelsByCascadeID", slog::Err(st.error().message()), slog::String("cascadeID", cascadeID));
    return;
  }
  if (auto r = GB28181->SetChannelWithCascade(cascadeID, SharesOf(rows), allIn); !r)
    log_.Error("SetChannelWithCascade", slog::Err(r.error()), slog::String("cascadeID", cascadeID));
}

Status Core::AddCascades(Cascade& in) {
  if (auto e = CheckDirectorySize(in)) return std::unexpected(*e);
  in.CreatedAt = in.UpdatedAt = orm::Now();
  if (auto st = storer_->AddCascade(in); !st) {
    if (st.error() == orm::ErrDuplicatedKey) return std::unexpected(web::ErrBadRequest.Msg("上级平台已存在，禁止重复添加"));
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.AddCascade(in)", st.error().message()));
  }
  if (auto r = GB28181->NewCascade(Cascade2cms(in)); !r)
    return std::unexpected(web::ErrBadRequest.Withf("cas, err[{}] := cascader.NewCascade()", r.error()));
  // Shares made before the platform existed reach the client now, not at the next start.
  loadShares(in.ServerID, in.AllShareChannels);
  return {};
}

Status Core::EditCascades(Cascade in, const std::string& id) {
  if (auto e = CheckDirectorySize(in)) return std::unexpected(*e);
  const bool keepPassword = in.Password == kMaskedPassword;
  Cascade stored;
  auto st = storer_->UpdateCascade(stored, id, [&](Cascade& c) {
    c.AllShareChannels = in.AllShareChannels;
    c.Name = in.Name;
    c.ServerDomain = in.ServerDomain;
    c.ServerHost = in.ServerHost;
    c.ServerPort = in.ServerPort;
    c.LocalIP = in.LocalIP;
    c.LocalPort = in.LocalPort;
    c.Username = in.Username;
    if (!keepPassword) c.Password = in.Password;
    c.Heartbeat = in.Heartbeat;
    c.Register = in.Register;
    c.Transport = in.Transport;
    c.Enabled = in.Enabled;
    c.EnabledRecord = in.EnabledRecord;
    c.EnabledPTZ = in.EnabledPTZ;
    c.DirectorySize = in.DirectorySize;
    c.Status = in.Status;
    c.UpdatedAt = orm::Now();
  });
  if (!st) {
    if (st.error() == orm::ErrRecordNotFound) return std::unexpected(web::ErrNotFound);
    return std::unexpected(web::ErrStore.Withf("err[{}] UpdateCascade", st.error().message()));
  }
  // The client holds the platform under the stored id, with the stored password.
  in.ServerID = id;
  in.Password = stored.Password;
  if (auto r = GB28181->NewCascade(Cascade2cms(in)); !r)
    return std::unexpected(web::ErrBadRequest.Withf("cas, err[{}] := cascader.NewCascade()", r.error()));
  // The restarted platform starts without share entries: its stored ones go with it.
  loadShares(id, in.AllShareChannels);
  return {};
}

Status Core::DelCascadeNode(const std::string& id) {
  if (auto st = storer_->DelCascade(id); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.store.DelCascade({})", st.error().message(), id));
  GB28181->DelCascade(id);
  return {};
}

void Core::InitCascade() {
  log_.Debug("开始初始化级联列表");
  std::vector<Cascade> cas;
  if (auto n = storer_->FindCascade(cas); !n) {
    log_.Error("初始化级联列表失败，c.store.FindCascade(&cas)", slog::Err(n.error().message()));
  } else {
    for (const auto& v : cas)
      if (auto r = GB28181->NewCascade(Cascade2cms(v)); !r)
        log_.Error("加载级联级联列表失败，cascader.NewCascade(Cascade2cms(v))", slog::Err(r.error()));
  }
  log_.Debug("初始化级联列表结束");
}

Status Core::InitCascadeChannel() {
  log_.Debug("开始初始化级联通道列表");
  std::vector<CascadeWithChannels> channelList;
  if (auto st = storer_->FindAllChannels(channelList); !st) {
    log_.Debug("初始化级联通道列表结束");
    return std::unexpected(web::ErrStore.Withf("c.storer.FindAllChannels(&channelList) err[{}]", st.error().message()));
  }
  log_.Info("InitCascade", slog::Int("total", static_cast<std::int64_t>(channelList.size())));
  for (const auto& row : channelList)
    if (auto r = GB28181->AddChannelWithCascade(row.CascadeID, ShareOf(row)); !r)
      log_.Error("AddChannelWithCascade", slog::Err(r.error()));
  log_.Debug("初始化级联通道列表结束");
  return {};
}

orm::Result<ShareCount> Core::CountCascadeWithChannels(const std::string& cascadeID, const std::string& channelID) {
  return storer_->CountCascadeWithChannels(cascadeID, channelID);
}

Res<std::pair<std::vector<FindChannelsByCascadeOutput>, std::int64_t>> Core::FindChannelsByCascade(
    const FindChannelsByCascadeInput& in) {
  if (in.CascadeID.empty()) return std::unexpected(kEmptyID);
  std::vector<FindChannelsByCascadeOutput> out;
  auto total = storer_->FindChannelsByCascade(out, in);
  if (!total)
    return std::unexpected(web::ErrStore.Withf("_, err[{}] := c.storer.FindChannelsByCascade(&out, in[{}])",
                                               total.error().message(), Show(in)));
  for (auto& row : out)
    if (row.CustomID.empty()) row.CustomID = row.Bid;
  return std::pair{std::move(out), *total};
}

Status Core::AddChannelByCascade(const EditChannelByCascadeInput& in, const std::string& cascadeID) {
  if (cascadeID.empty()) return std::unexpected(kEmptyID);
  if (auto e = RefuseNonGB(*storer_, in.ChannelIDs)) return std::unexpected(*e);
  std::vector<CascadeWithChannels> out;
  if (auto st = storer_->AddChannelByCascade(in, out, cascadeID); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.AddChannelByCascade(in[{}])", st.error().message(), Show(in)));
  for (const auto& row : out)
    if (auto r = GB28181->AddChannelWithCascade(cascadeID, ShareOf(row)); !r)
      log_.Error("AddChannelWithCascade", slog::Err(r.error()));
  return {};
}

Status Core::SetChannelWithCascade(const SetShareAllByCascadeInput& in) {
  Cascade cas;
  if (auto st = storer_->UpdateCascade(cas, in.CascadeID, [&](Cascade& c) { c.AllShareChannels = in.AllShareChannels; });
      !st)
    return std::unexpected(web::ErrStore.Withf(
        "err[{}] := c.store.UpdateCascade(&cas, in.CascadeID, func(c *Cascade)", st.error().message()));
  std::vector<CascadeWithChannels> out;
  if (auto st = storer_->FindAllChannelsByCascadeID(out, in.CascadeID); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.FindAllChannelsByCascadeID(&out, cascadeID[{}])",
                                               st.error().message(), in.CascadeID));
  auto channels = SharesOf(out);
  if (auto r = GB28181->SetChannelWithCascade(in.CascadeID, channels, in.AllShareChannels); !r)
    return std::unexpected(web::ErrDevice.Withf(
        "err[{}] := c.gbcms.SetChannelWithCascade(cascadeID[{}], channels[{}], isShare[{}])", r.error(), in.CascadeID,
        Show(channels), in.AllShareChannels));
  return {};
}

Status Core::DelChannelByCascade(const EditChannelByCascadeInput& in, const std::string& cascadeID) {
  if (cascadeID.empty()) return std::unexpected(kEmptyID);
  if (auto st = storer_->DelChannelByCascade(in, cascadeID); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.DelChannelByCascade(in[{}])", st.error().message(), Show(in)));
  for (const auto& id : in.ChannelIDs)
    if (auto r = GB28181->DelChannelWithCascade(cascadeID, id); !r) log_.Error("DelChannelWithCascade", slog::Err(r.error()));
  return {};
}

Status Core::PushChannelsWithCascade(const std::string& cascadeID) {
  log_.Debug("pushChannelsWithCascade", slog::String("cascadeID", cascadeID));
  if (auto r = GB28181->PushChannelsWithCascade(cascadeID); !r)
    return std::unexpected(web::ErrDevice.Msg("推送通道失败")
                               .Withf("err[{}] := c.gbcms.PushChannelsWithCascade(cascadeID[{}])", r.error(), cascadeID));
  return {};
}

Status Core::DelChannelByDeviceID(const std::string& deviceID) {
  std::vector<CascadeWithChannels> out;
  if (auto st = storer_->DelChannelByDeviceID(out, deviceID); !st)
    return std::unexpected(
        web::ErrStore.Withf("err[{}] := c.storer.DelChannelByDeviceIDs(ids[{}])", st.error().message(), deviceID));
  for (const auto& row : out)
    if (auto r = GB28181->DelChannelWithCascade(row.CascadeID, row.ChannelID); !r)
      log_.Error("DelChannelWithCascade", slog::Err(r.error()));
  return {};
}

Res<bool> Core::EditCustomIDForChannel(const EditCustomIDForChannelInput& in) {
  if (auto e = RefuseNonGB(*storer_, {in.ChannelID})) return std::unexpected(*e);
  const bool existed = static_cast<bool>(storer_->CountCascadeWithChannels(in.CascadeID, in.ChannelID));
  auto num = storer_->EditCustomIDForChannel(in);
  if (!num) {
    if (num.error() == orm::ErrDuplicatedKey) {
      log_.Warn("EditCustomIDForChannel", slog::Err(num.error().message()), slog::String("cascadeID", in.CascadeID),
                slog::String("customID", in.CustomID), slog::String("channelID", in.ChannelID));
      return std::unexpected(web::ErrStore.Msg("自定义 ID 已存在"));
    }
    return std::unexpected(web::ErrStore.Withf("num, err[{}] := c.storer.EditCustomIDForChannel(in[{}])",
                                               num.error().message(), Show(in)));
  }
  if (!existed) {
    // The row made here is shared: the client gets it now, not at the next start.
    std::vector<CascadeWithChannels> rows;
    if (auto st = storer_->FindAllChannelsByCascadeID(rows, in.CascadeID); st) {
      for (const auto& row : rows)
        if (row.ChannelID == in.ChannelID)
          if (auto r = GB28181->AddChannelWithCascade(in.CascadeID, ShareOf(row)); !r)
            log_.Error("AddChannelWithCascade", slog::Err(r.error()));
    } else {
      log_.Error("FindAllChannelsByCascadeID", slog::Err(st.error().message()), slog::String("cascadeID", in.CascadeID));
    }
  }
  if (auto r = GB28181->EditCustomIDWithCascade(in.CascadeID, in.ChannelID, in.CustomID); !r)
    log_.Error("EditCustomIDWithCascade", slog::Err(r.error()));
  return *num > 1;
}

Status Core::DelChannelByCascadeID(const std::string& cascadeID) {
  if (auto st = storer_->DelChannelByCascadeID(cascadeID); !st)
    return std::unexpected(web::ErrStore.Withf("err[{}] := c.storer.DelChannelByCascadeID(cascadeID[{}])",
                                               st.error().message(), cascadeID));
  return {};
}

orm::Status Core::DeleCacheByCascadeID(const std::string& cascadeID) { return storer_->DelCachesByCascade(cascadeID); }

}  // namespace cascade::app
