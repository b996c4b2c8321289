// The shared catalog and the superior's MESSAGE queries: the catalog built from the device
// server's channels and the platform's selection, sent in slices of its directory size as the
// answer to a Catalog query (MESSAGE) or as a push (NOTIFY); DeviceInfo; the record and preset
// queries and device control relayed to the device of the shared channel.
#include <pugixml.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/cascade/uac.h"
#include "lib/gbsdk/pkg/gosip/s/manscdp.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"
#include "lib/gbsdk/pkg/util/genneral.h"
#include "lib/pkg/fn/slices.h"

namespace cascade {

namespace {

// On the device server's strand: its records change only there.
asio::awaitable<std::vector<CascadeChannel>> Collect(std::shared_ptr<gosip::Server> ss) {
  std::vector<CascadeChannel> out;
  for (const auto& d : ss->Store().All()) {
    const bool online = d->IsOnline();
    for (const auto& ch : d->Channels) {
      if (!ch) continue;
      CascadeChannel c{*ch, "", online};
      if (!online) c.Channel.Status = "offline";
      out.push_back(std::move(c));
    }
  }
  co_return out;
}

struct PairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>()(p.first);
    return a ^ (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

Item ItemOf(const CascadeChannel& c) {
  const auto& ch = c.Channel;
  return Item{c.CustomID,     ch.Name,     ch.Manufacturer, ch.Model,       ch.Owner, ch.CivilCode,
              ch.Address,     ch.Parental, ch.ParentID,     ch.Secrecy,     ch.RegisterWay, "",
              c.DeviceOnline ? ch.Status : "OFF", ch.ChannelID};
}

// One catalog message: Response to a query, Notify for a push.
std::string CatalogBody(const std::string& root, int64_t sn, const std::string& user, size_t sum,
                        const std::vector<Item>& items, size_t from, size_t n) {
  pugi::xml_document doc;
  auto r = doc.append_child(root.c_str());
  r.append_child("CmdType").text().set("Catalog");
  r.append_child("SN").text().set(std::to_string(sn).c_str());
  r.append_child("DeviceID").text().set(user.c_str());
  r.append_child("SumNum").text().set(std::to_string(sum).c_str());
  auto list = r.append_child("DeviceList");
  list.append_attribute("Num").set_value(std::to_string(n).c_str());
  for (size_t i = from; i < from + n; ++i) {
    const Item& it = items[i];
    auto x = list.append_child("Item");
    auto put = [&](const char* name, const std::string& v) { x.append_child(name).text().set(v.c_str()); };
    put("DeviceID", it.DeviceID);
    put("Name", it.Name);
    put("Manufacturer", it.Manufacturer);
    put("Model", it.Model);
    put("Owner", it.Owner);
    put("CivilCode", it.CivilCode);
    put("Address", it.Address);
    put("Parental", std::to_string(it.Parental));
    put("ParentID", it.ParentID);
    put("Secrecy", std::to_string(it.Secrecy));
    put("RegisterWay", std::to_string(it.RegisterWay));
    put("Event", it.Event);
    put("Status", it.Status);
  }
  auto out = utils::XMLEncode(r);
  if (!out) {
    slog::Error("MarshalIndent", slog::Err(out.error()));
    return {};
  }
  return *out;
}

}  // namespace

asio::awaitable<std::vector<CascadeChannel>> CascadeServer::getDeviceAndChannel() {
  if (!ss_) co_return std::vector<CascadeChannel>{};
  co_return co_await On(ss_->Executor(), Collect(ss_));
}

asio::awaitable<std::expected<std::vector<CascadeChannel>, Error>> CascadeServer::SyncCascadeCatalog(
    std::shared_ptr<Cascade> c) {
  auto self = shared_from_this();
  auto all = co_await getDeviceAndChannel();
  if (!c->Online) co_return std::unexpected(ErrPlatformOffline);
  std::vector<CascadeChannel> kept;
  bool allIn = false;
  c->WithSelection([&](std::vector<ShareChannel>& sel, bool& in) {
    allIn = in;
    // the first entry of each device and channel: one look-up per channel, not a scan of the
    // selection (10,000 shares would hold the loop for a quarter of a second)
    std::unordered_map<std::pair<std::string_view, std::string_view>, const ShareChannel*, PairHash> first;
    first.reserve(sel.size());
    for (const auto& s : sel) first.try_emplace({s.DeviceID, s.ChannelID}, &s);
    for (auto& ch : all) {
      bool enabled = false;
      if (auto it = first.find({ch.Channel.DeviceID, ch.Channel.ChannelID}); it != first.end()) {
        ch.CustomID = it->second->CustomID;
        enabled = it->second->Enabled;
      }
      if (allIn || enabled) kept.push_back(std::move(ch));
    }
  });
  slog::Info("获取共享通道数量成功", "cascadeID", c->ID, "channelsNum", static_cast<int64_t>(kept.size()), "AllIn",
             allIn);
  for (auto& ch : kept) {
    if (ch.CustomID.empty()) ch.CustomID = ch.Channel.ChannelID;
    if (ch.Channel.Name.empty()) ch.Channel.Name = ch.Channel.ChannelID;
  }
  kept = fn::DeduplicationFunc(kept, [](const CascadeChannel& ch) { return ch.CustomID; });
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.CustomID < b.CustomID; });
  slog::Info("去重和排序成功", "cascadeID", c->ID, "channelsNum", static_cast<int64_t>(kept.size()), "AllIn", allIn);
  c->SetShareChannels(kept);
  co_return kept;
}

asio::awaitable<void> CascadeServer::SendSliceSCatalogBySize(std::shared_ptr<Cascade> c,
                                                            std::vector<CascadeChannel> items, std::string method,
                                                            int64_t sn) {
  std::vector<Item> list;
  list.reserve(items.size());
  for (const auto& ch : items) list.push_back(ItemOf(ch));
  co_await sendSlices(std::move(c), std::move(list), std::move(method), sn);
}

asio::awaitable<void> CascadeServer::sendSlices(std::shared_ptr<Cascade> c, std::vector<Item> items,
                                                std::string method, int64_t sn) {
  auto self = shared_from_this();
  if (items.empty()) {
    co_await sendCatalogReq(c, method, CatalogBody(method == "NOTIFY" ? "Notify" : "Response",
                                                   method == "NOTIFY" ? 1 + static_cast<int64_t>(util::RandomBelow(100000)) : sn,
                                                   c->UserName, 0, items, 0, 0));
    co_return;
  }
  for (size_t from = 0; from < items.size() && !closed_;) {
    // read again before each slice; a size below 1 sends one item per message
    const size_t size = static_cast<size_t>(std::max<int32_t>(c->DirectorySize, 1));
    const size_t n = std::min(size, items.size() - from);
    const bool notify = method == "NOTIFY";
    const int64_t num = notify ? 1 + static_cast<int64_t>(util::RandomBelow(100000)) : sn;
    co_await sendCatalogReq(c, method,
                            CatalogBody(notify ? "Notify" : "Response", num, c->UserName, items.size(), items, from, n));
    from += n;
  }
}

asio::awaitable<void> CascadeServer::sendCatalogReq(std::shared_ptr<Cascade> c, std::string method, std::string body) {
  const bool notify = method == "NOTIFY";
  auto a = co_await requestAndWait(
      newPlatformRequest(*c, c->GetLink(), method, std::string(sip::ContentTypeMANSCDP), std::move(body)));
  if (!notify) {
    if (a.err) slog::Error("cascadeCatalog2 sendCatalogReq", slog::Err(*a.err), "cascadeID", c->ID);
  } else if (!a.sent) {
    slog::Error("cascadeCatelog sendCatalogReq", slog::Err(*a.err), "cascadeID", c->ID);
  } else if (a.err) {
    slog::Error("notfiyCatalogReq", slog::Err(*a.err), "cascadeID", c->ID);
  }
}

asio::awaitable<Result> CascadeServer::pushCatalog(std::shared_ptr<Cascade> c) {
  auto self = shared_from_this();
  auto items = co_await SyncCascadeCatalog(c);
  if (!items) co_return std::unexpected(items.error());
  co_await SendSliceSCatalogBySize(c, std::move(*items), "NOTIFY", 0);
  co_return Result{};
}

asio::awaitable<void> CascadeServer::notifyCatalogDelete(std::shared_ptr<Cascade> c, std::string deviceID) {
  auto self = shared_from_this();
  Item gone;
  gone.DeviceID = std::move(deviceID);
  gone.Event = "DELETE";
  std::vector<Item> items;
  items.push_back(std::move(gone));
  co_await sendSlices(std::move(c), std::move(items), "NOTIFY", 0);
}

// ---- the superior's MESSAGE ----

asio::awaitable<void> CascadeServer::onMessage(sip::RequestPtr req, TxPtr tx) {
  auto self = shared_from_this();
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Error("handlerCascadeMessage", "Err", c.error());
    co_return;
  }
  if (!req->GetContentLength()) {
    Respond(*req, tx, 400, "Bad Request");
    co_return;
  }
  pugi::xml_document doc;
  if (auto r = utils::XMLDecode(req->Body(), doc); !r) {
    slog::Error("Message Unmarshal xml after gbktoutf8 ", slog::Err(r.error()), "body:", req->Body());
    co_return;
  }
  auto root = doc.document_element();
  const std::string cmd = root.child("CmdType").text().get();
  const int64_t sn = root.child("SN").text().as_llong();
  if (cmd == "Catalog") {
    slog::Info("Catalog");
    co_await cascadeCatalog(req, tx, sn);
  } else if (cmd == "Broadcast") {
    slog::Info("Broadcast");
    co_await handlerBroadcast(req, tx);
  } else if (cmd == "DeviceInfo") {
    slog::Info("DeviceInfo");
    co_await handlerDeviceInfo(req, tx, sn);
  } else if (cmd == "RecordInfo") {
    co_await handlerRecordInfo(req, tx);
  } else if (cmd == "PresetQuery") {
    slog::Info("DeviceControl");
    co_await handlerPresetQuery(req, tx);
  } else if (cmd == "DeviceControl") {
    slog::Info("DeviceControl");
    co_await handlerCasecadeControll(req, tx);
  } else {
    slog::Debug("未知类型", "type", cmd);
    Respond(*req, tx, 200, "Unknow Type");
  }
}

asio::awaitable<void> CascadeServer::cascadeCatalog(sip::RequestPtr req, TxPtr tx, int64_t sn) {
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Warn("cascadeCatalog", "Err", c.error());
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    co_return;
  }
  Respond(*req, tx, 200, "");
  // a superior repeating its query must not start ever more sends
  if ((*c)->catalogSends.fetch_add(1) >= opt_.maxCatalogSends) {
    (*c)->catalogSends.fetch_sub(1);
    slog::Warn("cascadeCatalog", "cascadeID", (*c)->ID, "msg", "catalog sends already running");
    co_return;
  }
  struct Done {
    std::shared_ptr<Cascade> c;
    ~Done() { c->catalogSends.fetch_sub(1); }
  } done{*c};
  auto items = co_await SyncCascadeCatalog(*c);
  if (!items) {
    slog::Error("items, err := s.SyncCascadeCatalog(cascade)", slog::Err(items.error()));
    co_return;
  }
  co_await SendSliceSCatalogBySize(*c, std::move(*items), "MESSAGE", sn);
}

asio::awaitable<void> CascadeServer::handlerDeviceInfo(sip::RequestPtr req, TxPtr tx, int64_t sn) {
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Warn("DeviceInfo ", slog::Err(c.error()));
    Respond(*req, tx, 400, c.error());
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("DeviceInfo cascade not online");
    Respond(*req, tx, 400, gosip::ErrDeviceNotOnline);
    co_return;
  }
  Respond(*req, tx, 200, "");
  const std::string& user = (*c)->UserName;
  auto body = ManscdpBody("Response", {{"CmdType", "DeviceInfo"},
                                       {"SN", std::to_string(sn)},
                                       {"DeviceID", user},
                                       {"DeviceName", ""},
                                       {"Manufacturer", cfg_.UserAgent},
                                       {"Model", cfg_.UserAgent},
                                       {"Firmware", "V0.0.1"},
                                       {"PTZType", "0"},
                                       {"DeviceType", user},
                                       {"Result", "OK"}});
  auto a = co_await requestAndWait(
      newPlatformRequest(**c, (*c)->GetLink(), "MESSAGE", std::string(sip::ContentTypeMANSCDP), std::move(body)));
  if (a.err) slog::Error("DeviceInfo ", slog::Err(*a.err));
}

asio::awaitable<void> CascadeServer::handlerPresetQuery(sip::RequestPtr req, TxPtr tx) {
  pugi::xml_document doc;
  if (auto r = utils::XMLDecode(req->Body(), doc); !r) {
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  auto root = doc.document_element();
  const std::string cmd = root.child("CmdType").text().get();
  const std::string target = root.child("DeviceID").text().get();
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Warn("cascadeCatelog cascade not exit", "cascade", c.error());
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    co_return;
  }
  if (!(*c)->EnablePTZ) {
    Respond(*req, tx, 400, ErrCascadeNotSupport);
    co_return;
  }
  auto ch = FindShared(**c, target);
  if (!ch) {
    Respond(*req, tx, 400, "通道不存在");
    co_return;
  }
  if (auto r = co_await NotifyTransferToDevice(*c, req, cmd, *ch); !r) {
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  Respond(*req, tx, 200, "");
}

asio::awaitable<void> CascadeServer::handlerRecordInfo(sip::RequestPtr req, TxPtr tx) {
  pugi::xml_document doc;
  (void)utils::XMLDecode(req->Body(), doc);  // a body that does not decode leaves the fields empty
  auto root = doc.document_element();
  const std::string cmd = root.child("CmdType").text().get();
  const std::string target = root.child("DeviceID").text().get();
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Error("handlerRecordInfo getCascadeFromReq", slog::Err(c.error()));
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    co_return;
  }
  if (!(*c)->EnableRecord) {
    Respond(*req, tx, 400, ErrCascadeNotSupport);
    co_return;
  }
  auto ch = FindShared(**c, target);
  if (!ch) {
    Respond(*req, tx, 400, gosip::ErrDeviceNotOnline);
    co_return;
  }
  if (auto r = co_await NotifyTransferToDevice(*c, req, cmd, *ch); !r) {
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  Respond(*req, tx, 200, "OK");
}

// One final answer, given once the outcome is known: 200 for guard commands and forwarded
// commands the device took, 404 without such a shared channel, 400 when forwarding failed.
asio::awaitable<void> CascadeServer::handlerCasecadeControll(sip::RequestPtr req, TxPtr tx) {
  auto c = parseCascadeFromRequest(*req);
  if (!c) {
    slog::Warn("handlerCasecadeControll", "Err", c.error());
    co_return;
  }
  if (!co_await Settled(*c)) {
    slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    co_return;
  }
  if (!(*c)->EnablePTZ) {
    Respond(*req, tx, 400, ErrCascadeNotSupport);
    co_return;
  }
  pugi::xml_document doc;
  if (auto r = utils::XMLDecode(req->Body(), doc); !r) {
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  auto root = doc.document_element();
  const std::string guard = root.child("GuardCmd").text().get();
  if (!guard.empty()) {
    Respond(*req, tx, 200, "");
    slog::Debug("handlerCasecadeControll", "CmdType", std::string(root.child("CmdType").text().get()), "GuardType",
                guard);
    co_return;
  }
  auto ch = FindShared(**c, root.child("DeviceID").text().get());
  if (!ch) {
    Respond(*req, tx, 404, ErrCascadeChannelNotExist);
    co_return;
  }
  if (auto r = co_await Uas(ss_, opt_.answerLimit).TransferToDevice(*ch, req); !r) {
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  Respond(*req, tx, 200, "");
}

}  // namespace cascade
