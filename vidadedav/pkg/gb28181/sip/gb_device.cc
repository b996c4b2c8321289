// MESSAGE and NOTIFY from registered devices, catalog queries and the channel records they
// fill, positions, and the device listing and catalog refresh of the HTTP routes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pugixml.hpp>

#include <cstdlib>

#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/gosip/s/tx.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"
#include "vidadedav/pkg/base/safe.h"
#include "vidadedav/pkg/gb28181/sip/gb_internal.h"
#include "vidadedav/pkg/httpapi/api/response.h"

namespace gbsip {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A missing element reads as an empty string, since pugixml lets null nodes be queried. The
// handlers rely on this when a body could not be decoded and the root is empty.
std::string Text(const pugi::xml_node& n, const char* name) { return n.child(name).text().get(); }
// Missing or non-numeric text gives 0, and trailing text is ignored, so "12ab" reads as 12. A
// missing Port therefore sends channelAddress to the device's own address, and a missing Parental
// does not stop CanInvite.
int64_t Int(const pugi::xml_node& n, const char* name) { return std::strtoll(n.child(name).text().get(), nullptr, 10); }

ChannelInfo ItemInfo(const pugi::xml_node& it) {
  ChannelInfo c;
  c.ChannelId = Text(it, "DeviceID");
  c.ParentId = Text(it, "ParentID");
  c.Name = Text(it, "Name");
  c.Manufacturer = Text(it, "Manufacturer");
  c.Model = Text(it, "Model");
  c.Owner = Text(it, "Owner");
  c.CivilCode = Text(it, "CivilCode");
  c.Address = Text(it, "Address");
  c.Port = Int(it, "Port");
  c.Parental = Int(it, "Parental");
  c.SafetyWay = Int(it, "SafetyWay");
  c.RegisterWay = Int(it, "RegisterWay");
  c.Secrecy = Int(it, "Secrecy");
  c.Status = Text(it, "Status");
  c.Longitude = Text(it, "Longitude");
  c.Latitude = Text(it, "Latitude");
  return c;
}

// The root element of a body (GB2312 and GBK bodies are converted by the codec); an empty
// node when the body cannot be read, after logging why.
pugi::xml_node Decode(pugi::xml_document& doc, const std::string& body, const char* errLog) {
  if (auto r = utils::XMLDecode(body, doc); !r) {
    Log().Errorf("{}{}", errLog, r.error());
    return {};
  }
  return doc.document_element();
}

}  // namespace

// ---------------------------------------------------------------- MESSAGE and NOTIFY

void GB28181Server::OnMessage(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto* from = req->From();
  if (!from || !from->Address) {
    respond(req, tx, 400, "Bad Request");
    return;
  }
  const std::string id = from->Address->User();
  Log().Infof("SIP<-OnMessage, id:{} source:{} req:{}", id, req->Source().String(), Redacted(*req));
  // The document owns the tree that root points into, so it has to live as long as root is read.
  // After a failed decode cmd is empty: an unknown device is refused, and a known one ends in the
  // unsupported branch with a 400.
  pugi::xml_document doc;
  auto root = Decode(doc, req->Body(), "decode catelog err:");
  const std::string cmd = Text(root, "CmdType");
  bool sync = false;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) {
      // A keep-alive registers only where registration itself asks for nothing.
      if (!(conf_.QuickLogin && !authOn() && cmd == "Keepalive" && ValidId(id, 20))) {
        respond(req, tx, 400, "device not found");
        return;
      }
      StoreDevice(id, *req)->LastKeepaliveAt = Now();
      // A device registered this way has not been asked for its channels yet, so a catalog query
      // follows the reply.
      sync = true;
    } else {
      auto& d = *it->second;
      if (!sip::FromRegisteredPeer(d.conn, d.NetAddr, *req)) {
        Log().Warnf("message from an address the device did not register from, id:{} source:{}", id,
                    req->Source().String());
        respond(req, tx, 403, "Forbidden");
        return;
      }
      // A message proves the device is reachable, whatever it contains. Status and UpdateTime are
      // therefore brought up to date before the command is looked at, even if that command is then
      // refused.
      if (d.Status == "OFFLINE") RecoverDevice(d, *req);
      else if (d.Status == "REGISTER") d.Status = "ONLINE";
      d.UpdateTime = Now();
      if (cmd == "Keepalive") {
        d.LastKeepaliveAt = Now();
      } else if (cmd == "Catalog") {
        std::vector<ChannelInfo> items;
        for (auto item : root.child("DeviceList").children("Item")) items.push_back(ItemInfo(item));
        UpdateChannels(d, items);
      } else if (cmd == "DeviceInfo") {
        d.Name = Text(root, "DeviceName");
        d.Manufacturer = Text(root, "Manufacturer");
        d.Model = Text(root, "Model");
      } else if (cmd != "Alarm") {
        Log().Warnf("Not supported CmdType, CmdType:{} body:{}", cmd, req->Body());
        respond(req, tx, 400, "");
        return;
      }
    }
  }
  respond(req, tx, 200, "OK");
  // syncChannels takes mu_ itself, so it is started outside the locked block. It runs detached,
  // and its exceptions go to the completion handler.
  if (sync) asio::co_spawn(ex_, syncChannels(id), [](std::exception_ptr e) { base::RecoverFrom(e); });
}

// Applies what a registered device reports about its channels and its position. mu_ is held
// through the whole handler, replies included, so code called from here must not lock it again.
// Unlike OnMessage, it neither registers a device nor changes its Status.
void GB28181Server::OnNotify(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto* from = req->From();
  const std::string id = from && from->Address ? from->Address->User() : std::string();
  std::lock_guard l(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) {
    respond(req, tx, 400, "device not found");
    return;
  }
  auto& d = *it->second;
  if (!sip::FromRegisteredPeer(d.conn, d.NetAddr, *req)) {
    respond(req, tx, 403, "Forbidden");
    return;
  }
  d.UpdateTime = Now();
  pugi::xml_document doc;
  auto root = Decode(doc, req->Body(), "decode catelog failed, err:");
  const std::string cmd = Text(root, "CmdType");
  if (cmd == "Catalog") {
    for (auto item : root.child("DeviceList").children("Item")) {
      const auto info = ItemInfo(item);
      const std::string ev = Text(item, "Event");
      // Changes Status alone and leaves the rest of the channel's info as it was, because a status
      // event need not carry the full item. An id that is not known is logged and does not create
      // a channel.
      auto status = [&](const char* line, const char* to) {
        Log().Debug(line);
        auto c = d.channelMap.find(info.ChannelId);
        if (c == d.channelMap.end()) {
          Log().Debugf("update channel status failed, not found, channelId: {}", info.ChannelId);
          return;
        }
        c->second->info.Status = to;
        Log().Debugf("{}{}", std::string(to) == "ON" ? "channel online, channelId: " : "channel offline, channelId: ",
                     info.ChannelId);
      };
      if (ev == "ON") status("receive channel online notify", "ON");
      else if (ev == "OFF") status("receive channel offline notify", "OFF");
      else if (ev == "VLOST") status("receive channel video lost notify", "OFF");
      else if (ev == "DEFECT") status("receive channel video defect notify", "OFF");
      else if (ev == "ADD") {
        Log().Debug("receive channel add notify");
        addOrUpdateChannel(d, info);
      } else if (ev == "DEL") {
        Log().Debug("receive channel delete notify");
        // The channel's saved ACK and PlayInfo go from the map with it, so StopPlay answers that
        // the channel is not registered.
        d.channelMap.erase(info.ChannelId);
      } else if (ev == "UPDATE") {
        Log().Debug("receive channel update notify");
        // An update for a channel not seen before creates it, since this ends in the same
        // insert-or-replace as ADD. An Event that matches no branch is ignored and still gets 200.
        UpdateChannels(d, {info});
      }
    }
  } else if (cmd == "MobilePosition") {
    const std::string target = Text(root, "DeviceID");
    // A position whose DeviceID names one of the channels belongs to that channel. Any other id,
    // the device's own included, sets the position of the device.
    if (auto c = d.channelMap.find(target); c != d.channelMap.end()) {
      c->second->GpsTime = Now();
      c->second->info.Longitude = Text(root, "Longitude");
      c->second->info.Latitude = Text(root, "Latitude");
      Log().Debug("update channel position success");
    } else {
      d.GpsTime = Now();
      d.Longitude = Text(root, "Longitude");
      d.Latitude = Text(root, "Latitude");
      Log().Debugf("update device position success, channelId:{}", target);
    }
  } else {
    Log().Warnf("Not supported CmdType, cmdType:{} body:{}", cmd, req->Body());
    respond(req, tx, 400, "");
    return;
  }
  respond(req, tx, 200, "OK");
}

// ---------------------------------------------------------------- channels

void GB28181Server::UpdateChannels(Device& d, const std::vector<ChannelInfo>& items) {
  for (auto item : items) {
    // A body edits only its sender's channels: a ParentID naming another device is not
    // followed there.
    item.ParentId = d.Id;
    addOrUpdateChannel(d, item);
  }
}

void GB28181Server::addOrUpdateChannel(Device& d, const ChannelInfo& item) {
  if (!ValidId(item.ChannelId)) {
    Log().Warnf("catalog item with an invalid channel id dropped, device:{}", d.Id);
    return;
  }
  if (auto it = d.channelMap.find(item.ChannelId); it != d.channelMap.end()) {
    // Replaces info as a whole and keeps the rest of the Channel, so a call in progress still has
    // its ACK and PlayInfo after a catalog refresh. The serial kept in info is lost, and the next
    // Invite draws another.
    it->second->info = item;
    return;
  }
  auto c = std::make_shared<Channel>();
  // A plain pointer back to the owner: the channel must not use it after the device record is
  // gone.
  c->device = &d;
  c->info = item;
  c->conf = d.conf;
  d.channelMap[item.ChannelId] = std::move(c);
}

// ---------------------------------------------------------------- catalog

asio::awaitable<void> GB28181Server::syncChannels(std::string id) {
  auto self = shared_from_this();
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) co_return;
    const auto now = Now();
    if (now - it->second->lastSyncTime <= 6s) co_return;
    // Stamped before the query is sent, so calls that arrive while it is under way are skipped. A
    // query that fails also uses up the interval.
    it->second->lastSyncTime = now;
  }
  (void)co_await Catalog(id);
}

// Returns the SIP status of the query, with 408 also standing for a missing device, a send error
// or no answer. A 200 means the query was accepted; the channels come later in a MESSAGE of the
// device's own, which OnMessage handles.
asio::awaitable<int> GB28181Server::Catalog(std::string id) {
  auto self = shared_from_this();
  sip::RequestPtr req;
  {
    std::lock_guard l(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) co_return 408;
    auto& d = *it->second;
    req = CreateRequest(d, "MESSAGE", "vidadedav", d.addr);
    req->AppendHeader(std::make_unique<sip::ContentType>("Application/MANSCDP+xml"));
    req->AppendHeader(std::make_unique<sip::Expires>(3600));
    req->SetBody(XmlEncode("Query", {{"CmdType", "Catalog"}, {"SN", std::to_string(d.sn)}, {"DeviceID", d.Id}}), true);
  }
  auto r = co_await requestAnswer(req);
  if (!r) {
    Log().Errorf("SIP<-Catalog error:{}", r.error());
    co_return 408;
  }
  if (!*r) co_return 408;
  co_return (*r)->StatusCode();
}

// ---------------------------------------------------------------- listing and refresh

DeviceInfos GB28181Server::GetDeviceInfos() {
  DeviceInfos out;
  std::lock_guard l(mu_);
  for (auto& [id, d] : devices_) {
    d->Status = "OFFLINE";
    DeviceItem item;
    item.DeviceId = id;
    for (auto& [cid, c] : d->channelMap) {
      const auto& i = c->info;
      // The values are copied out under mu_, so the caller can go through the list while SIP
      // messages change the channels.
      item.Channels.push_back({cid, i.Name, i.Manufacturer, i.Owner, i.CivilCode, i.Address, i.Status, i.Longitude, i.Latitude});
    }
    out.DeviceItems.push_back(std::move(item));
  }
  return out;
}

ResCode GB28181Server::UpdateAllNotify() {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    // The ids are collected first because syncChannels locks mu_ and waits for the device. A
    // device removed in the meantime is skipped there.
    for (auto& [id, _] : devices_) ids.push_back(id);
  }
  // Devices are queried one after another, so the waits add up. The result is success even when a
  // device does not answer or was queried too recently.
  for (auto& id : ids) await(syncChannels(id));
  return api::kCodeSuccess;
}

ResCode GB28181Server::UpdateNotify(const std::string& deviceId) {
  {
    std::lock_guard l(mu_);
    if (!devices_.count(deviceId)) return api::kCodeDeviceNotRegistered;
  }
  await(syncChannels(deviceId));
  return api::kCodeSuccess;
}

std::optional<Device> GB28181Server::FindDevice(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  Device copy = *it->second;
  // Copying the Device copies pointers to the live channels. Replacing them with new Channel
  // objects lets the caller read the result without mu_.
  for (auto& [k, c] : copy.channelMap) c = std::make_shared<Channel>(*c);
  return copy;
}

// Returns a copy taken under the lock. It can be out of date at once, and changes to it do not
// reach the stored channel.
std::optional<Channel> GB28181Server::FindChannel(const std::string& deviceId, const std::string& channelId) {
  std::lock_guard l(mu_);
  auto it = devices_.find(deviceId);
  if (it == devices_.end()) return std::nullopt;
  auto c = it->second->channelMap.find(channelId);
  if (c == it->second->channelMap.end()) return std::nullopt;
  return *c->second;
}

void GB28181Server::NotifyClose(const std::string&) {}

}  // namespace gbsip
