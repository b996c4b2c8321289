// MESSAGE and NOTIFY from devices: who sent it, the body's command type, and the answers that
// fill the device record (catalog, device information and status, records, alarms, positions,
// presets, home position, configuration).
#include <boost/asio/co_spawn.hpp>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"

namespace gosip {

namespace {

// Only the first 512 bytes are turned into hex, so a log entry holds at most 1024 digits however
// long the body is. The loop variable is unsigned: byte 0xC4 gives the indexes 12 and 4, hence
// "c4", where a signed char could give a negative index.
std::string HexOf(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 512)) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Folds the status words of a catalog item, so "OK" and "ONLINE" are both stored as "ON". The
// match is exact, case included, and sipMessageCatalog keeps a word that is not in the table as it
// came.
const std::map<std::string, std::string> kStatusWords = {
    {"ON", "ON"}, {"OK", "ON"}, {"ONLINE", "ON"}, {"OFFILE", "OFF"}, {"OFF", "OFF"}};

constexpr std::chrono::milliseconds kMediaStatusByeDelay{3000};

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// non-ASCII bytes are where char is signed. handlerCatalogNotify relies on this to take "Add" and
// "ADD" as the same event.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The checks run in a fixed order: sender, body length, XML, registration; after them CmdType
// picks the branch. An empty body is therefore answered 200 before the device record is looked up.
// Query answers are stored in the record d, and the observer of that kind is then notified with
// the sender's id, the key under which the query methods add their waiters.
asio::awaitable<void> Server::handlerMessage(sip::RequestPtr req, sip::TransactionPtr tx) {
  // Keeps the server alive while the coroutine is suspended in one of the branches that await.
  auto self = shared_from_this();
  Device sender;
  if (!parseDevicesFromReqeust(*req, sender)) {
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  if (!IsDeviceID(sender.DeviceID)) {
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  if (!req->GetContentLength()) {
    respond(req, tx, 200, "OK");
    co_return;
  }
  pugi::xml_document doc;
  if (auto r = DecodeBody(req->Body(), doc); !r) {
    // Logged as hex because a body that failed to decode may not be printable text.
    slog::Error("Message Unmarshal xml after gbktoutf8 ", slog::Err(r.error()), "body", HexOf(req->Body()));
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  auto root = doc.document_element();
  std::string cmd = Child(root, "CmdType");
  std::string bodyID = Child(root, "DeviceID");
  slog::Debug("handlerMessage", "CmdType", cmd, "u.DeviceID", sender.DeviceID, "msg.DeviceID", bodyID);
  auto d = db_->Load(sender.DeviceID);
  // Only a registered device, over the connection or from the address it registered with;
  // a keep-alive of anyone else registers nothing.
  if (!d || !fromRegisteredPeer(*d, *req)) {
    respond(req, tx, 401, "设备需要重新注册");
    co_return;
  }
  // A reference into the record; the local d keeps that record alive across the awaits below.
  const std::string& id = d->device.DeviceID;
  // The hook sees the message before the branches do. When it returns true nothing is answered
  // here, so a hook that claims a message has to answer through tx itself.
  if (ScanUacTask && ScanUacTask(sender.DeviceID, bodyID, cmd, req, tx)) {
    slog::Info("ScanUacTask>>>>>>>>>>>>>>>>>>>", "CMDtype", cmd);
    co_return;
  }
  if (cmd == "Keepalive") {
    co_await sipMessageKeepalive(req, tx, d, sender);
  } else if (cmd == "Catalog") {
    // The 200 goes out before the items are worked through, so the device's transaction does not
    // wait for that.
    respond(req, tx, 200, "OK");
    sipMessageCatalog(d, req->Body());
  } else if (cmd == "DeviceInfo") {
    respond(req, tx, 200, "OK");
    d->LastDeviceInfoSIP = req->String();
    // Info is replaced whole, unlike Config, which mergeConfig fills entry by entry. It is set
    // before the notify so that a woken waiter finds the new data.
    d->Info = ToJSON(root);
    slog::Debug("sipMessageDeviceInfo", "deviceID", id);
    if (opts_.onDeviceChange) opts_.onDeviceChange(*d);
    db_->Touch();
    deviceInfoObserver_.Notify(id);
  } else if (cmd == "DeviceStatus") {
    respond(req, tx, 200, "OK");
    if (!Child(root, "Status").empty()) {
      d->Status = ToJSON(root);
      db_->Touch();
    } else {
      slog::Error(" deviceStatus err ", "deviceID", bodyID);
    }
    // Notified even when Status was empty: the waiter in sipDeviceStatus is released and the
    // record keeps its former status.
    deviceStatusObserver_.Notify(id);
  } else if (cmd == "RecordInfo") {
    // Runs once for each MESSAGE of a longer list; recordInfo_ holds the parts in between, and the
    // waiter is woken only when the list is delivered.
    handlerRecord(d, req->Body());
    respond(req, tx, 200, "OK");
  } else if (cmd == "Alarm") {
    alarmHandler(d, req, tx);
  } else if (cmd == "PresetQuery") {
    auto list = root.child("PresetList");
    // Built aside and moved in whole, so presets from an earlier answer do not linger.
    std::vector<Preset> presets;
    for (auto it : list.children("Item")) presets.push_back({ChildInt(it, "PresetID"), Child(it, "PresetName")});
    d->Presets = std::move(presets);
    db_->Touch();
    if (list.attribute("Num").as_llong() > 0) presetObserver_.Notify(id);
    respond(req, tx, 200, "OK");
    // a channel's answer releases waiters of the device it belongs to only
    if (bodyID == id) presetObserver_.Notify(id);
  } else if (cmd == "HomePositionQuery") {
    auto hp = root.child("HomePosition");
    // ChildInt gives 0 for an absent element, so an answer without HomePosition stores a position
    // of three zeros rather than none.
    d->Home = HomePosition{static_cast<int32_t>(ChildInt(hp, "Enable")), static_cast<int32_t>(ChildInt(hp, "ResetTime")),
                           static_cast<int32_t>(ChildInt(hp, "PresetIndex"))};
    respond(req, tx, 200, "OK");
    homePositionObserver_.Notify(id);
  } else if (cmd == "ConfigDownload") {
    respond(req, tx, 200, "OK");
    // Has to come before the notify, since SipConfigDownloadQuery returns the record's Config as
    // soon as its waiter wakes.
    mergeConfig(d, req->Body());
    configObserver_.Notify(id);
  } else if (cmd == "DeviceConfig") {
    respond(req, tx, 200, "OK");
    // The single argument is an error text, empty for success; SetDeviceCfgBasicParam turns a
    // non-empty one into its own failure.
    deviceConfigObserver_.Notify(id, {Child(root, "Result") == "ERROR" ? "设备不支持此功能" : ""});
  } else if (cmd == "DeviceControl") {
    respond(req, tx, 200, "OK");
    if (Child(root, "Result") == "ERROR") slog::Error("message DeviceControl 控制失败", "deviceID", id);
  } else if (cmd == "Broadcast") {
    slog::Debug("Broadcast", "body", req->Body(), "channelID", bodyID);
    // Only an ERROR notifies from this branch. The device's own Reason is passed on, and the fixed
    // text stands in when that is empty.
    if (Child(root, "Result") == "ERROR") {
      std::string reason = Child(root.child("Info"), "Reason");
      broadcastObserver_.Notify(id, {"tcp", reason.empty() ? "设备语音繁忙，请稍后再试" : reason});
    }
    respond(req, tx, 200, "OK");
  } else if (cmd == "MediaStatus") {
    respond(req, tx, 200, "OK");
    slog::Info("MediaStatus", "body", req->Body());
    // Comes after the 200 because it can take the 3 s pause and then up to inviteLimit for the
    // answer to the BYE.
    co_await mediaStatusBye(req);
  } else if (cmd == "MobilePosition") {
    respond(req, tx, 200, "OK");
  } else if (cmd == "UploadSnapShotFinished") {
    respond(req, tx, 200, "OK");
  } else {
    slog::Warn("未知类型", "type", cmd);
    respond(req, tx, 400, "Bad Request");
  }
}

// The device's media has ended (a download reached its end): after a pause, a BYE back to it
// in the MESSAGE's own dialog, over the connection the MESSAGE came on.
asio::awaitable<void> Server::mediaStatusBye(sip::RequestPtr req) {
  if (!co_await tick(kMediaStatusByeDelay)) co_return;  // the server closed meanwhile
  auto* from = req->From();
  auto* hop = req->GetViaHop();
  if (!from || !hop || !req->Recipient()) co_return;  // the sender check asked for From and Via
  // To may be absent; the server's own addr_ then supplies the name and URI of our side.
  auto* to = req->To();
  auto b = sip::NewHeaderBuilder();
  // the dialog turned round: our side is the MESSAGE's To, with the device's own tag
  sip::Address f{to ? to->DisplayName : addr_.DisplayName, to ? to->Address : addr_.Uri, from->Params};
  sip::Address t{from->DisplayName, from->Address, to ? to->Params : sip::Params()};
  b.SetFrom(f).SetTo(t);
  // The Call-ID of the MESSAGE is what ties the BYE to its dialog.
  if (auto* c = req->GetCallID()) b.SetCallID(c->Value);
  b.SetContact(addr_).SetContentType(std::string(sip::ContentTypeMANSCDP)).SetXGBVer("3.0");
  auto conn = req->GetConnection();
  b.SetTransport(conn ? conn->Network() : hop->Transport);
  b.AddVia2(*hop);
  b.SetMethod("BYE");
  auto bye = sip::Request::New("", "BYE", std::make_shared<sip::URI>(*req->Recipient()), "SIP/2.0", b.Build(), "");
  bye->SetBody("", true);
  // Goes to the address the MESSAGE came from, not to the host named in the request URI, which may
  // differ behind a NAT.
  bye->SetDestination(req->Source());
  bye->SetConnection(conn);
  std::string err;
  // A failed send and a failed answer both end up in err and are only logged. The wait is bounded
  // by inviteLimit, not by the requestLimit that SipResponse applies.
  if (auto tx = sip_->Request(bye); !tx) {
    err = tx.error();
  } else if (auto r = co_await SipResponseWithin(*tx, opts_.inviteLimit); !r) {
    err = r.error();
  }
  // no error logs as a null error
  slog::Warn("MediaStatus", err.empty() ? slog::Json("err", "null") : slog::Err(err));
}

// Passes the same checks as handlerMessage in the same order, but ScanUacTask is not asked. No
// observer is notified from here: a NOTIFY is pushed under a subscription and answers no waiting
// query.
asio::awaitable<void> Server::handlerNotify(sip::RequestPtr req, sip::TransactionPtr tx) {
  auto self = shared_from_this();
  Device sender;
  if (!parseDevicesFromReqeust(*req, sender) || !IsDeviceID(sender.DeviceID)) {
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  if (!req->GetContentLength()) {
    respond(req, tx, 200, "OK");
    co_return;
  }
  pugi::xml_document doc;
  if (auto r = DecodeBody(req->Body(), doc); !r) {
    slog::Error("Message Unmarshal xml after gbktoutf8 ", slog::Err(r.error()), "body:", req->Body());
    respond(req, tx, 400, "Bad Request");
    co_return;
  }
  auto d = db_->Load(sender.DeviceID);
  if (!d || !fromRegisteredPeer(*d, *req)) {
    respond(req, tx, 401, "设备需要重新注册");
    co_return;
  }
  std::string cmd = Child(doc.document_element(), "CmdType");
  if (cmd == "Catalog") {
    handlerCatalogNotify(d, req->Body());
    respond(req, tx, 200, "");
  } else if (cmd == "MobilePosition") {
    storePosition(d, req->Body());
    respond(req, tx, 200, "OK");
  } else if (cmd == "Alarm") {
    alarmHandler(d, req, tx);
  } else {
    // An unknown type is logged and still gets 200, whereas handlerMessage answers one with 400.
    slog::Warn("not supported CmdType", "CmdType", cmd);
    respond(req, tx, 200, "OK");
  }
  co_return;
}

// Feeds the items one by one to catalog_; once SumNum of them are held, Add returns the whole list
// and deliverCatalog stores it. With SumNum 250 sent as 100, 100 and 50 items, the first two calls
// only gather and the third delivers at its last item. Items for an id with no open gathering are
// ignored by Add, so a catalog nobody asked for changes nothing.
void Server::sipMessageCatalog(const std::shared_ptr<IPC>& d, const std::string& body) {
  pugi::xml_document doc;
  if (auto r = DecodeBody(body, doc); !r) {
    slog::Error("Message Unmarshal xml ", slog::Err(r.error()), "device_id", d->device.DeviceID);
    return;
  }
  auto root = doc.document_element();
  int64_t sum = ChildInt(root, "SumNum");
  auto list = root.child("DeviceList");
  // An absent or non-numeric SumNum reads as 0 and leaves here like an empty list: nothing is
  // gathered and no waiter is woken.
  if (sum <= 0 || !list.child("Item")) {
    slog::Warn("Message Unmarshal xml  len(0)", "device_id", d->device.DeviceID);
    return;
  }
  const std::string& id = d->device.DeviceID;  // the sender's, whatever the body names
  auto now = Now();
  for (auto it : list.children("Item")) {
    auto c = std::make_shared<Channel>();
    c->ChannelID = Child(it, "DeviceID");
    c->DeviceID = id;
    c->Name = Child(it, "Name");
    c->Manufacturer = Child(it, "Manufacturer");
    c->Model = Child(it, "Model");
    c->Owner = Child(it, "Owner");
    c->CivilCode = Child(it, "CivilCode");
    c->Address = Child(it, "Address");
    c->Parental = ChildInt(it, "Parental");
    c->ParentID = Child(it, "ParentID");
    c->SafetyWay = ChildInt(it, "SafetyWay");
    c->RegisterWay = ChildInt(it, "RegisterWay");
    c->Secrecy = ChildInt(it, "Secrecy");
    c->PTZType = ChildInt(it.child("Info"), "PTZType");
    std::string st = Child(it, "Status");
    auto w = kStatusWords.find(st);
    c->Status = w == kStatusWords.end() ? st : w->second;
    c->Active = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    c->URIStr = "sip:" + c->ChannelID + "@" + cfg_->Domain;
    // The channel is moved away here, so its fields must be complete by now. Completion erases the
    // key, so further items in the same MESSAGE beyond SumNum are dropped.
    if (auto all = catalog_->Add(id, std::move(c), sum, now)) deliverCatalog(id, std::move(*all));
  }
}

// The list is stored before the notify, so a caller of RefreshCatalog that wakes finds the
// channels in place. The record is looked up again by id, and the list is dropped if the device is
// gone by now.
void Server::deliverCatalog(const std::string& id, std::vector<std::shared_ptr<Channel>> list) {
  if (list.empty()) return;
  slog::Debug("收到完整 catalog", "deviceID", id, "len", static_cast<int64_t>(list.size()));
  auto d = db_->Load(id);
  if (!d) return;
  d->ChannelUpdatedAt = Now();
  SortByChannel(list);
  d->StoreChannel(std::move(list));
  db_->Store(id, d);
  catalogObserver_.Notify(id);
  if (opts_.onChannelUpdated) {
    std::vector<Channel> copy;
    for (auto& c : d->Channels) copy.push_back(*c);
    opts_.onChannelUpdated(copy);
  }
}

// Applies single changes to the channels already held, where sipMessageCatalog gathers a full list
// first. The result of decoding can be ignored: handlerNotify has decoded the same body before,
// and an empty document would just give no items.
void Server::handlerCatalogNotify(const std::shared_ptr<IPC>& d, const std::string& body) {
  pugi::xml_document doc;
  (void)DecodeBody(body, doc);
  auto root = doc.document_element();
  auto now = Now();
  for (auto it : root.child("DeviceList").children("Item")) {
    std::string ev = Upper(Child(it, "Event"));
    std::string cid = Child(it, "DeviceID");
    slog::Debug("handlerCatalog", "event", ev);
    if (ev == "ON" || ev == "OFF" || ev == "VLOST" || ev == "DEFECT") {
      for (auto& c : d->Channels)
        if (c->ChannelID == cid) {
          // The event word itself becomes the status, so a channel can hold VLOST or DEFECT here,
          // not just ON or OFF. An id that is not among the channels is passed over.
          c->Status = ev;
          break;
        }
    } else if (ev == "ADD" || ev == "UPDATE") {
      // ADD and UPDATE share this path. The channel is built from the item alone, so an element
      // left out of an UPDATE is empty or 0 in it rather than carried over.
      auto c = std::make_shared<Channel>();
      c->ChannelID = cid;
      c->DeviceID = d->device.DeviceID;
      c->Name = Child(it, "Name");
      c->Manufacturer = Child(it, "Manufacturer");
      c->Model = Child(it, "Model");
      c->Owner = Child(it, "Owner");
      c->CivilCode = Child(it, "CivilCode");
      c->Address = Child(it, "Address");
      c->Parental = ChildInt(it, "Parental");
      c->Secrecy = ChildInt(it, "Secrecy");
      c->RegisterWay = ChildInt(it, "RegisterWay");
      c->Status = Child(it, "Status");
      c->Active = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      c->URIStr = "sip:" + cid + "@" + cfg_->Domain;
      d->ReplaceChannel(std::move(c));
    } else if (ev == "DEL") {
      d->DelChannel(cid);
    }
  }
  db_->Touch();
  // Called once after the loop, so a NOTIFY with several events gives the hook one list with all
  // of them applied.
  if (opts_.onChannelUpdated) {
    std::vector<Channel> copy;
    for (auto& c : d->Channels) copy.push_back(*c);
    opts_.onChannelUpdated(copy);
  }
}

// Gathers like sipMessageCatalog, in recordInfo_, which DeviceRecordQuery opens under the device's
// id. A SumNum of 3 sent as two items and then one delivers on the second MESSAGE.
void Server::handlerRecord(const std::shared_ptr<IPC>& d, const std::string& body) {
  pugi::xml_document doc;
  if (auto r = DecodeBody(body, doc); !r) {
    slog::Error("handlerRecord XMLDecode", slog::Err(r.error()));
    return;
  }
  auto root = doc.document_element();
  int64_t sum = ChildInt(root, "SumNum");
  const std::string& id = d->device.DeviceID;
  for (auto it : root.child("RecordList").children("Item")) {
    Record r;
    r.DeviceID = Child(it, "DeviceID");
    r.Name = Child(it, "Name");
    r.FilePath = Child(it, "FilePath");
    r.Address = Child(it, "Address");
    r.StartTime = Child(it, "StartTime");
    r.EndTime = Child(it, "EndTime");
    r.Secrecy = ChildInt(it, "Secrecy");
    r.Type = Child(it, "Type");
    r.FileSize = std::strtoull(Child(it, "FileSize").c_str(), nullptr, 10);
    if (auto all = recordInfo_->Add(id, std::move(r), sum, Now())) deliverRecords(id, std::move(*all));
  }
  // "no records" is an answer too: the asker need not wait out its time
  if (sum == 0 && recordInfo_->data.erase(id) > 0) deliverRecords(id, {});
}

// An empty list is valid and overwrites the former records, whereas deliverCatalog returns on one.
// Sorting and storing come before the notify because DeviceRecordQuery takes the list out of the
// record once it wakes.
void Server::deliverRecords(const std::string& id, std::vector<Record> list) {
  auto d = db_->Load(id);
  if (!d) return;
  SortRecords(list);
  d->Records = std::move(list);
  recordObserver_.Notify(id);
}

// Serves both MESSAGE and NOTIFY. The device gets its answer first, whatever becomes of the alarm;
// the hooks run only while AlarmStatus is set, which subscribe does after the device accepted an
// alarm subscription.
void Server::alarmHandler(const std::shared_ptr<IPC>& d, sip::RequestPtr req, sip::TransactionPtr tx) {
  pugi::xml_document doc;
  (void)DecodeBody(req->Body(), doc);
  auto root = doc.document_element();
  // Values from the device are pasted into hand-built XML, so the characters that would be read as
  // markup there are replaced. Quotes can stay, since the values stand between tags and not in
  // attributes.
  auto esc = [](const std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else out += c;
    }
    return out;
  };
  // SN passes through ChildInt, so the answer carries a number in any case: an absent or
  // non-numeric SN comes back as 0.
  std::string body = "<Response><CmdType>" + esc(Child(root, "CmdType")) + "</CmdType><SN>" +
                     std::to_string(ChildInt(root, "SN")) + "</SN><DeviceID>" + esc(Child(root, "DeviceID")) +
                     "</DeviceID><Result>OK</Result></Response>";
  auto res = sip::NewResponseFromRequest("", *req, 200, "", body);
  if (auto r = tx->Respond(res); !r) slog::Warn("respond", slog::Err(r.error()));
  slog::Info("alarmHander", "deviceID", d->device.DeviceID, ">>>>>>>>> ", "[Recivce]");
  if (!d->device.AlarmStatus) {
    slog::Warn("alarmHander", "device", d->device.DeviceID, ">>>>>>>>>", "[Abort]");
    return;
  }
  if (NotifyCasacdes) {
    // Child on a missing node gives an empty string, so an alarm without Info is still passed on,
    // with those two fields blank.
    auto info = root.child("Info");
    NotifyCasacdes(AlarmNotify{Child(root, "CmdType"), Child(root, "SN"), Child(root, "DeviceID"),
                               Child(root, "AlarmPriority"), Child(root, "AlarmMethod"), Child(root, "AlarmTime"),
                               Child(root, "AlarmDescription"), Child(root, "Longitude"), Child(root, "Latitude"),
                               Child(info, "AlarmType"), Child(info.child("AlarmTypeParam"), "EventType")});
  }
  // For a null root ToJSON would give an empty string, hence the explicit empty object. The first
  // id is the sender's and the second the body's; they differ when the alarm names a channel.
  if (opts_.onAlarm) opts_.onAlarm(NotifyObject{root ? ToJSON(root) : nlohmann::ordered_json::object(),
                                                d->device.DeviceID, Child(root, "DeviceID")});
}

// One position is held for each device: a report that names one of its channels also lands in the
// device's own longitude and latitude, kept as the text sent.
void Server::storePosition(const std::shared_ptr<IPC>& d, const std::string& body) {
  pugi::xml_document doc;
  if (!DecodeBody(body, doc)) return;
  auto root = doc.document_element();
  std::string target = Child(root, "DeviceID");
  // the sender's own record only: a position naming another device is dropped
  if (target != d->device.DeviceID && !d->GetChannel(target)) return;
  d->device.Longitude = Child(root, "Longitude");
  d->device.Latitude = Child(root, "Latitude");
  d->device.GPSLastUpdatedAt = Now();
  db_->Touch();
}

// Sets one Config entry for each element, so answers of different types add up: BasicParam
// arriving now leaves an OSDConfig from before in place. The four names skipped belong to the
// message, not to the settings.
void Server::mergeConfig(const std::shared_ptr<IPC>& d, const std::string& body) {
  pugi::xml_document doc;
  if (auto r = DecodeBody(body, doc); !r) {
    slog::Error("Message Unmarshal xml ", slog::Err(r.error()), "body:", body);
    return;
  }
  for (auto c = doc.document_element().first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string n = c.name();
    if (n == "CmdType" || n == "SN" || n == "DeviceID" || n == "Result") continue;
    // An assignment, so a later element of the same name replaces the earlier one, within a body
    // as well as between answers.
    d->Config[n] = ToJSON(c);
  }
  db_->Touch();
}

}  // namespace gosip
