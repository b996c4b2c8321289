// Requests to devices: queries with their answer waiters, subscriptions and their renewal,
// and the control and configuration commands.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "lib/gbsdk/pkg/gosip/server_internal.h"
#include "lib/gbsdk/pkg/gosip/s/manscdp.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"
#include "lib/gbsdk/pkg/util/strand.h"

namespace gosip {

using namespace std::chrono_literals;

namespace {

// DeviceRecordQuery sends its range in this form: the server's local time in whole seconds, with
// no zone mark.
std::string LocalDateTime(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// SipConfigDownloadQuery refuses a type outside this set before anything is sent. Names must match
// exactly, case included.
const std::set<std::string> kConfigTypes = {"BasicParam",       "VideoParamAttribute", "SVACEncodeConfig",
                                            "SVACDecodeConfig", "VideoRecordPlan",     "VideoAlarmRecord",
                                            "PictureMask",      "FrameMirror",         "AlarmReport",
                                            "OSDConfig",        "SnapShotConfig"};

}  // namespace

// The common way out for MESSAGE and SUBSCRIBE. It returns the transaction without waiting, and
// callers hand that result, error and all, to SipResponse. IsOnline is not asked here; a caller
// that needs the device online tests it first.
std::expected<sip::TransactionPtr, Error> Server::sendTo(const IPC& d, const std::string& method,
                                                         const std::string& body, bool withToTag,
                                                         std::vector<sip::HeaderPtr> extra) {
  if (closed_) return std::unexpected(std::string("server closed"));
  if (!d.device.addr || !d.device.conn) return std::unexpected(ErrDeviceNotOnline);
  auto b = sip::NewHeaderBuilder();
  // A clone, because the next line may clear its parameters while those in the device's record
  // must stay.
  auto to = d.device.addr->Clone();
  // The parameters of the stored address, a tag among them if it has one, stay only when the
  // caller asks for it.
  if (!withToTag) to.Params.Clear();
  b.SetTo(to).SetFrom(addr_);
  b.SetTransport(d.device.ConnNetwork.empty() ? "UDP" : d.device.ConnNetwork);
  sip::ViaHop hop;
  hop.Host = cfg_->Host;
  b.AddVia2(hop);
  b.SetContentType(std::string(sip::ContentTypeMANSCDP)).SetMethod(method);
  // The request gets its own copy of the URI, so it shares none with the device's record.
  auto req = sip::Request::New("", method, std::make_shared<sip::URI>(*d.device.addr->Uri), "SIP/2.0", b.Build(), body);
  for (auto& h : extra) req->AppendHeader(std::move(h));
  // Destination and connection come from the record, so the request takes the device's known path
  // rather than the host in its URI.
  req->SetDestination(d.device.source);
  req->SetConnection(d.device.conn);
  auto tx = sip_->Request(req);
  if (!tx) {
    slog::Error("Request Failed", slog::Err(tx.error()));
    return std::unexpected(tx.error());
  }
  return *tx;
}

// Takes the result of sendTo as it is, so the two calls can be chained; a send error is returned
// at once without a wait.
asio::awaitable<std::expected<sip::ResponsePtr, Error>> Server::SipResponse(
    std::expected<sip::TransactionPtr, Error> tx) {
  if (!tx) co_return std::unexpected(tx.error());
  co_return co_await SipResponseWithin(std::move(*tx), opts_.requestLimit);
}

// Waits for the final answer: codes below 200 are skipped, 200 is success and any other code
// becomes an error with the device's reason. 100 followed by 200 goes round once and returns the
// 200; 100 followed by 403 fails. The limit covers the whole wait and is not restarted by a
// provisional answer.
asio::awaitable<std::expected<sip::ResponsePtr, Error>> Server::SipResponseWithin(sip::TransactionPtr tx,
                                                                                std::chrono::milliseconds limit) {
  // a device that answers 100 Trying and never more must not hold the caller for ever
  auto timer = std::make_shared<asio::steady_timer>(ex_, limit);
  // Closing the transaction is meant to end a pending GetResponse. A cancelled timer calls this
  // with ec set, and the transaction is then left alone. The capture keeps tx alive until the
  // handler has run.
  timer->async_wait([tx](boost::system::error_code ec) {
    if (!ec) tx->Close();
  });
  // Cancels on each way out, an exception included; otherwise the timer would hold tx for the rest
  // of the limit and then close it.
  struct Cancel {
    std::shared_ptr<asio::steady_timer> t;
    ~Cancel() { t->cancel(); }
  } cancel{timer};
  while (true) {
    auto r = co_await tx->GetResponse();
    // An empty response is reported as a timeout, whatever ended the transaction.
    if (!r) co_return std::unexpected(ErrDeviceResponseTimeout);
    if (r->StatusCode() < 200) continue;
    if (r->StatusCode() != 200) co_return std::unexpected("设备响应失败(" + r->Reason() + ")");
    co_return r;
  }
}

// For requests where only the acceptance counts. The 200 says the device took the MESSAGE; the
// data asked for arrives later in a MESSAGE of the device's own, through handlerMessage.
asio::awaitable<Result> Server::wrapDefaultReq(const IPC& d, const std::string& body) {
  auto r = co_await SipResponse(sendTo(d, "MESSAGE", body));
  if (!r) co_return std::unexpected(r.error());
  co_return Result{};
}

// ---- queries ----

asio::awaitable<Result> Server::sipCatalog(std::shared_ptr<IPC> d) {
  const std::string id = d->device.DeviceID;
  // Starts an empty list in place of any unfinished one. Without it the collector would ignore the
  // items, as it takes them only for an open key.
  catalog_->Open(id, Now());
  // Added before sending: the answer may be handled while this coroutine still awaits the 200, and
  // a later waiter would miss the notify.
  auto w = catalogObserver_.Add(id, ex_);
  auto r = co_await wrapDefaultReq(*d, sip::GetCatalogXML(id));
  if (!r) {
    slog::Error("Get SIP Catalog Failed", slog::Err(r.error()), "deviceID", id);
    // No Wait follows on this path, so the waiter has to be taken out by hand.
    catalogObserver_.Remove(w);
    co_return r;
  }
  // The outcome of the wait is not looked at: success means that the device accepted the query,
  // not that a full catalog came in.
  co_await catalogObserver_.Wait(w, opts_.answerWait);
  slog::Debug("sipCatalog", "deviceID", id);
  co_return Result{};
}

// The steps of sipCatalog without the gathering, since one MESSAGE carries the whole answer.
// onDeviceChange is called on failure too, so the hook hears of a refused query here and of an
// answer from handlerMessage.
asio::awaitable<Result> Server::sipDeviceInfo(std::shared_ptr<IPC> d) {
  const std::string id = d->device.DeviceID;
  auto w = deviceInfoObserver_.Add(id, ex_);
  auto r = co_await wrapDefaultReq(*d, sip::GetDeviceInfoXML(id));
  if (!r) {
    slog::Error("sipDeviceInfo failed", slog::Err(r.error()), "deviceID", id);
    deviceInfoObserver_.Remove(w);
    if (opts_.onDeviceChange) opts_.onDeviceChange(*d);
    co_return r;
  }
  co_await deviceInfoObserver_.Wait(w, opts_.answerWait);
  co_return Result{};
}

// A DeviceStatus MESSAGE without a Status also ends the wait, so after success the record may
// still hold its former value.
asio::awaitable<Result> Server::sipDeviceStatus(std::shared_ptr<IPC> d) {
  const std::string id = d->device.DeviceID;
  auto w = deviceStatusObserver_.Add(id, ex_);
  auto r = co_await wrapDefaultReq(*d, sip::GetDeviceStatusXML(id));
  if (!r) {
    slog::Error("sipDeviceStatus", slog::Err(r.error()), "deviceID", id);
    deviceStatusObserver_.Remove(w);
    co_return r;
  }
  co_await deviceStatusObserver_.Wait(w, opts_.answerWait);
  co_return Result{};
}

// Runs on ex_, where the record and the observers are used. The lambda may take id by reference
// because this coroutine's frame, which holds id, lasts until the awaited call ends. An unknown
// device and one that is offline give different errors.
asio::awaitable<Result> Server::RefreshCatalog(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    if (!d->IsOnline()) co_return std::unexpected(ErrDeviceNotOnline);
    co_return co_await sipCatalog(d);
  });
}

// Returns no data of its own: the status is to be read from the record, where handlerMessage puts
// it.
asio::awaitable<Result> Server::GetDeviceStatus(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    if (!d->IsOnline()) co_return std::unexpected(ErrDeviceNotOnline);
    co_return co_await sipDeviceStatus(d);
  });
}

asio::awaitable<Result> Server::DeviceInfoQuery(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    if (!d->IsOnline()) co_return std::unexpected(ErrDeviceNotOnline);
    co_return co_await sipDeviceInfo(d);
  });
}

// The list travels through the record: deliverRecords stores it there and wakes the waiter, and
// this method takes it out. A wait that ends without a delivery is not an error; the caller then
// gets what the record holds. IsOnline is not tested, but sendTo refuses a device without an
// address or connection.
asio::awaitable<std::expected<std::vector<Record>, Error>> Server::DeviceRecordQuery(std::string id,
                                                                                     std::string channel, Time start,
                                                                                     Time end) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<std::vector<Record>, Error>> {
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    // gathering and the waiter exist before the request leaves: a quick device is not missed
    recordInfo_->Open(id, Now());
    auto w = recordObserver_.Add(id, ex_);
    auto r = co_await wrapDefaultReq(*d, sip::GetRecordInfoXML(channel, LocalDateTime(start), LocalDateTime(end)));
    if (!r) {
      slog::Error("DeviceRecordQuery", slog::Err(r.error()));
      recordObserver_.Remove(w);
      d->Records.clear();
      co_return std::unexpected(r.error());
    }
    co_await recordObserver_.Wait(w, opts_.answerWait);
    // Moved out and cleared, so no later query can hand these records out as its own.
    auto out = std::move(d->Records);
    d->Records.clear();
    co_return out;
  });
}

// An unknown id counts as success, so the call can be repeated. The status change comes first and
// the removal of the record last, with the sessions ended in between.
asio::awaitable<Result> Server::DeleteDevice(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = db_->Load(id);
    if (!d) co_return Result{};
    statusChange(d, false, "用户删除设备");
    // its sessions end first, while the record still tells where their BYEs go
    std::vector<std::string> keys;
    // The keys are collected first and the streams stopped after the walk, so streams_ is not
    // changed while Range goes through it.
    streams_->Range([&](const std::string& k, const std::shared_ptr<Stream>& s) {
      if (s->DeviceID == id) keys.push_back(k);
      return true;
    });
    co_await stopStreams(std::move(keys));
    db_->DeleteByID(id);
    co_return Result{};
  });
}

// ---- subscriptions ----

asio::awaitable<Result> Server::subscribe(std::string id, std::string kind, bool on) {
  // kind selects both the body and the fields updated at the end; a value other than "alarm" or
  // "catalog" is taken as a position subscription. The record changes only after the device has
  // answered 200, so a refusal leaves the former state.
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = db_->Load(id);
    if (!d) co_return std::unexpected(ErrDeviceOfflineOrUnregistered);
    if (!d->IsOnline()) co_return std::unexpected(ErrDeviceNotOnline);
    std::string body;
    std::vector<sip::HeaderPtr> extra;
    // Makes a new header for each request, with a copy of the URI, since the header is given away
    // and must not share addr_'s.
    auto contact = [&] {
      auto c = std::make_unique<sip::ContactHeader>();
      c->Address = std::make_shared<sip::URI>(*addr_.Uri);
      return c;
    };
    // 3600 asks for an hour and 0 ends the subscription, so subscribing and cancelling use the
    // same request.
    auto expires = [&] { return std::make_unique<sip::Expires>(on ? 3600u : 0u); };
    auto event = [](std::string v) { return std::make_unique<sip::GenericHeader>("Event", std::move(v)); };
    if (kind == "alarm") {
      pugi::xml_document doc;
      auto q = doc.append_child("Query");
      q.append_child("CmdType").text().set("Alarm");
      q.append_child("SN").text().set(sip::RandomSN().c_str());
      q.append_child("DeviceID").text().set(id.c_str());
      q.append_child("StartAlarmPriority").text().set("0");
      q.append_child("EndAlarmPriority").text().set("0");
      q.append_child("AlarmMethod").text().set("0");
      auto enc = utils::XMLEncode(q);
      body = enc ? *enc : std::string();
      extra.push_back(event("presence"));
      extra.push_back(contact());
      extra.push_back(expires());
    } else if (kind == "catalog") {
      body = "<Query><CmdType>Catalog</CmdType><SN>" + sip::RandomSN() + "</SN><DeviceID>" + id + "</DeviceID></Query>";
      extra.push_back(expires());
      extra.push_back(contact());
      extra.push_back(event("Catalog;id=" + sip::RandomSN()));
    } else {
      body = "<Query><CmdType>MobilePosition</CmdType><SN>" + sip::RandomSN() + "</SN><DeviceID>" + id +
             "</DeviceID><Interval>5</Interval></Query>";
      extra.push_back(expires());
      extra.push_back(event("presence"));
      extra.push_back(contact());
    }
    // withToTag is false, so a renewal too goes out with a bare To, as a new request and not as
    // one inside the earlier dialog.
    auto r = co_await SipResponse(sendTo(*d, "SUBSCRIBE", body, false, std::move(extra)));
    if (!r) {
      slog::Warn(kind == "position" ? "Subscribe" : "Subscrite", slog::Err(r.error()), "deviceID", id);
      co_return std::unexpected(r.error());
    }
    // Counted from the answer with the same 3600 s that Expires asked for; the two must change
    // together, because renewSubscriptions goes by this time. After a cancellation it is set as
    // well but not used, as the status is then false.
    auto due = Now() + 3600s;
    if (kind == "alarm") {
      // Also the gate in alarmHandler: while it is false, alarms are answered but not passed on.
      d->device.AlarmStatus = on;
      d->device.AlarmSubscribeTime = due;
    } else if (kind == "catalog") {
      d->device.CatalogStatus = on;
      d->device.CatalogSubscribeExpireTime = due;
    } else {
      d->device.HomePositionStatus = on;
      d->device.PositinoSubscribeExpireTime = due;
    }
    db_->Touch();
    co_return Result{};
  });
}

// Arms or disarms the guard before the subscription changes. A failed guard command is only
// logged, and the result is that of the subscription. Renewals come through here as well, so each
// of them arms the guard again.
asio::awaitable<Result> Server::SubscriteAlarm(std::string id, std::string channel, bool on) {
  if (auto g = co_await GuardControl(id, channel, on); !g) slog::Error("SubscriteAlarm", slog::Err(g.error()));
  co_return co_await subscribe(id, "alarm", on);
}
// Not a coroutine itself: it hands on the awaitable of subscribe, which takes its arguments by
// value and so does not depend on this call's locals.
asio::awaitable<Result> Server::SubscribeCatalog(std::string id, bool on) { return subscribe(id, "catalog", on); }
asio::awaitable<Result> Server::SubscribePosition(std::string id, bool on) { return subscribe(id, "position", on); }

// Runs until tick returns false, which it does once the server closes. The next tick starts only
// after a pass has ended, so passes do not overlap, however long the devices take.
asio::awaitable<void> Server::subscribeLoop() {
  auto self = shared_from_this();
  while (co_await tick(opts_.subscribeEvery)) co_await flushSubscribe();
}

// Makes one renewal pass over a snapshot of the online devices; a device that comes online
// meanwhile waits for the next pass.
asio::awaitable<void> Server::flushSubscribe() {
  co_await util::OnStrand(ex_, [&]() -> asio::awaitable<void> {
    auto self = shared_from_this();
    std::vector<std::shared_ptr<IPC>> due;
    for (auto& d : db_->All())
      if (d->IsOnline()) due.push_back(d);
    // Devices are renewed side by side, a few at a time: one that never answers holds up only
    // its own renewals, for the request limit.
    auto list = std::make_shared<std::vector<std::shared_ptr<IPC>>>(std::move(due));
    // The index the workers share: each takes the next device when done with its last. No lock is
    // needed, as they run on ex_ and nothing suspends between the size test and the increment.
    auto next = std::make_shared<size_t>(0);
    // Captures nothing on purpose: captures live in the lambda object, which a suspended coroutine
    // could outlive, while parameters are copied into its frame.
    auto worker = [](std::shared_ptr<Server> s, std::shared_ptr<std::vector<std::shared_ptr<IPC>>> list,
                     std::shared_ptr<size_t> next) -> asio::awaitable<void> {
      while (*next < list->size()) co_await s->renewSubscriptions((*list)[(*next)++]);
    };
    std::vector<asio::awaitable<void>> workers;
    // Starts no more workers than there are devices, and at least one if there are any, even with
    // subscribeParallel at 0. With 3 devices and a limit of 8, three start.
    for (size_t i = 0; i < std::min(list->size(), std::max<size_t>(1, opts_.subscribeParallel)); ++i)
      workers.push_back(worker(self, list, next));
    co_await AllOf(ex_, std::move(workers), "flushSubscribe");
  });
}

asio::awaitable<void> Server::renewSubscriptions(std::shared_ptr<IPC> d) {
  // Renewed ahead of the lapse: two passes before the hour runs out. A failure leaves the
  // device's other renewals to the next pass.
  auto due = [&](Time expiry) { return Now() + 2 * opts_.subscribeEvery >= expiry; };
  const std::string id = d->device.DeviceID;
  // Only a subscription that is on gets renewed. With a pass every 60 s and an expiry at 3600 s,
  // due holds from 3480 s on, which leaves time for another try.
  if (d->device.AlarmStatus && due(d->device.AlarmSubscribeTime)) {
    if (auto r = co_await SubscriteAlarm(id, id, true); !r) {
      slog::Error("SubscriteAlarm", slog::Err(r.error()));
      co_return;
    }
    slog::Info("device has flush subscirbe", "deviceID", id);
  }
  // Status and expiry are read after the await above, so a subscription cancelled in the meantime
  // is not renewed.
  if (d->device.CatalogStatus && due(d->device.CatalogSubscribeExpireTime)) {
    if (auto r = co_await SubscribeCatalog(id, true); !r) {
      slog::Error("SubscribeCatalog", slog::Err(r.error()));
      co_return;
    }
    slog::Info("device has flush subscirbe", "deviceID", id);
  }
  // HomePositionStatus is the flag that subscribe sets for the kind "position"; it has nothing to
  // do with the HomePosition commands below.
  if (d->device.HomePositionStatus && due(d->device.PositinoSubscribeExpireTime)) {
    if (auto r = co_await SubscribePosition(id, true); !r) {
      slog::Error("SubscribePosition", slog::Err(r.error()));
      co_return;
    }
    slog::Info("device has flush subscirbe", "deviceID", id);
  }
}

// ---- commands ----

std::expected<std::shared_ptr<IPC>, Error> Server::commandTarget(const std::string& id, const Error& missing,
                                                                 bool needOnline, const std::string& channel,
                                                                 const Error& noChannel) {
  auto d = db_->Load(id);
  if (!d) return std::unexpected(missing);
  // An empty noChannel switches this test off, for commands that go to the device itself or whose
  // channel need not be in the record.
  if (!noChannel.empty() && !d->GetChannel(channel)) return std::unexpected(noChannel);
  if (needOnline && !d->IsOnline()) return std::unexpected(ErrDeviceNotOnline);
  // Tested even when needOnline is false, since sendTo cannot build or route a request without
  // them.
  if (!d->device.addr || !d->device.conn) return std::unexpected(ErrDeviceNotOnline);
  return d;
}

// A 200 means that the device accepted the command, not that it carried it out; a later
// DeviceControl MESSAGE reporting an error is merely logged by handlerMessage. d is taken by
// value, so the record lives until the answer is in.
asio::awaitable<Result> Server::simpleCommand(std::shared_ptr<IPC> d, std::string body, std::string logMsg,
                                              bool withToTag) {
  auto r = co_await SipResponse(sendTo(*d, "MESSAGE", body, withToTag));
  if (!r) {
    slog::Error(logMsg, slog::Err(r.error()));
    co_return std::unexpected(r.error());
  }
  co_return Result{};
}

// A missing device and a missing channel give the same error. The device need not be marked
// online, but it must have an address and a connection.
asio::awaitable<Result> Server::PTZControll(std::string id, std::string channel, std::string cmd) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false, channel, ErrDeviceOfflineOrUnregistered);
    if (!d) co_return std::unexpected(d.error());
    co_return co_await simpleCommand(*d, sip::GetDevicePTZXML(channel, cmd), "PTZControll", false);
  });
}

// Despite the wide name, this sends just what GetDevicePresetXML builds from cmd. It differs from
// PTZControll in that builder and in the error for a missing device or channel.
asio::awaitable<Result> Server::DeviceControll(std::string id, std::string channel, std::string cmd) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrChannelOfflineOrMissing, false, channel, ErrChannelOfflineOrMissing);
    if (!d) co_return std::unexpected(d.error());
    co_return co_await simpleCommand(*d, sip::GetDevicePresetXML(channel, cmd), "DeviceControll Failed", false);
  });
}

// Asks for an online device, so one marked offline is refused even while its connection is still
// held.
asio::awaitable<Result> Server::TeleBootControll(std::string id) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    co_return co_await simpleCommand(*d, sip::GetDeviceTeleBoot(id), "TeleBootControll", false);
  });
}

// The channel is not looked up in the record: renewSubscriptions passes the device's own id in its
// place by way of SubscriteAlarm, and that need not be one of its channels.
asio::awaitable<Result> Server::GuardControl(std::string id, std::string channel, bool arm) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false);
    if (!d) co_return std::unexpected(d.error());
    // Kept in a variable so that a failed send is logged; SipResponse then returns the same error
    // without waiting.
    auto tx = sendTo(**d, "MESSAGE", sip::GetGuardControlXML(channel, arm ? "SetGuard" : "ResetGuard"), true);
    if (!tx) slog::Warn("Subscrite", slog::Err(tx.error()));
    auto r = co_await SipResponse(std::move(tx));
    if (!r) co_return std::unexpected(r.error());
    co_return Result{};
  });
}

// The waiter is keyed by the device's id, not the channel's, because handlerMessage notifies with
// the sender's id. The result is a copy of the record's list, so if no answer comes in time it is
// the list held from before.
asio::awaitable<std::expected<std::vector<Preset>, Error>> Server::SipDevicePresetQuery(std::string id,
                                                                                        std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<std::vector<Preset>, Error>> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false, channel, ErrChannelOfflineOrMissing);
    if (!d) co_return std::unexpected(d.error());
    auto w = presetObserver_.Add(id, ex_);
    auto r = co_await simpleCommand(*d, sip::GetDevicePresetQueryXML(channel), "SipDevicePresetQuery Failed", false);
    if (!r) {
      presetObserver_.Remove(w);
      co_return std::unexpected(r.error());
    }
    co_await presetObserver_.Wait(w, opts_.answerWait);
    co_return (*d)->Presets;
  });
}

// The record's Home is not changed here; the new position gets there when a HomePositionQuery is
// answered.
asio::awaitable<Result> Server::HomePositionControl(std::string id, std::string channel, HomePosition hp) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false, channel, ErrDeviceOfflineOrUnregistered);
    if (!d) co_return std::unexpected(d.error());
    co_return co_await simpleCommand(*d, sip::GetHomePositionControlXML(channel, hp.Enable, hp.ResetTime, hp.PresetIndex),
                                     "sipHomePositionControl", true);
  });
}

// Returns Home as it stands after the wait: if no answer came in time, that is an earlier position
// or none at all.
asio::awaitable<std::expected<std::optional<HomePosition>, Error>> Server::HomePositionQuery(std::string id,
                                                                                             std::string channel) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<std::optional<HomePosition>, Error>> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false, channel, ErrDeviceOfflineOrUnregistered);
    if (!d) co_return std::unexpected(d.error());
    auto w = homePositionObserver_.Add(id, ex_);
    auto r = co_await simpleCommand(*d, sip::GetHomePositionQueryXML(channel), "sipHomePositionQuery", true);
    if (!r) {
      homePositionObserver_.Remove(w);
      co_return std::unexpected(r.error());
    }
    co_await homePositionObserver_.Wait(w, opts_.answerWait);
    co_return (*d)->Home;
  });
}

// The type is checked first, so an unsupported one fails without a lookup or any traffic. The
// result is the whole Config, not just the type asked for, since mergeConfig adds each answer to
// the earlier ones.
asio::awaitable<std::expected<nlohmann::ordered_json, Error>> Server::SipConfigDownloadQuery(std::string id,
                                                                                             std::string channel,
                                                                                             std::string type) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<std::expected<nlohmann::ordered_json, Error>> {
    if (!kConfigTypes.count(type)) co_return std::unexpected("SipConfigDownloadQuery nonsupport " + type);
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false);
    if (!d) co_return std::unexpected(d.error());
    auto w = configObserver_.Add(id, ex_);
    auto r = co_await simpleCommand(*d, sip::GetConfigDownloadQueryXML(channel, type), "SipConfigDownloadQuery", true);
    if (!r) {
      configObserver_.Remove(w);
      co_return std::unexpected(r.error());
    }
    co_await configObserver_.Wait(w, opts_.answerWait);
    co_return (*d)->Config;
  });
}

// Works in two stages: the 200 accepts the MESSAGE, and the DeviceConfig answer then tells whether
// the device took the settings. The waiter is added before sending, so a quick answer is not
// missed.
asio::awaitable<Result> Server::SetDeviceCfgBasicParam(std::string id, std::string name, int64_t expiration,
                                                       int64_t interval, int64_t count) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, true);
    if (!d) co_return std::unexpected(d.error());
    auto w = deviceConfigObserver_.Add(id, ex_);
    auto r = co_await simpleCommand(*d, sip::SetDeviceCfgXML(id, name, expiration, interval, count), "setDeviceCfg",
                                    false);
    if (!r) {
      deviceConfigObserver_.Remove(w);
      co_return r;
    }
    auto args = co_await deviceConfigObserver_.Wait(w, opts_.answerWait);
    // Only a single non-empty argument counts as a refusal; any other outcome of the wait goes on
    // as success.
    if (args.size() == 1 && !args[0].empty()) co_return std::unexpected(args[0]);
    (*d)->Info["DeviceName"] = name;
    // The name set above goes into the record at once, without waiting for a DeviceInfo answer,
    // which would replace Info whole.
    db_->Touch();
    co_return Result{};
  });
}

// Does not wait for a further answer after the 200. The settings are written to Config only then,
// so a refused request leaves the former ones in place.
asio::awaitable<Result> Server::SipSnapShotConfigControl(std::string id, std::string channel, int64_t num,
                                                         int64_t interval, std::string url, std::string session) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false);
    if (!d) co_return std::unexpected(d.error());
    auto r = co_await simpleCommand(*d, sip::SetSnapShotConfigControlXML(channel, num, interval, url, session),
                                    "SipSnapShotConfigControl", true);
    if (!r) co_return r;
    (*d)->Config["SnapShot"] = {{"interval", interval}, {"snapNum", num}, {"uploadURL", url}, {"sessionID", session}};
    db_->Store(id, *d);
    co_return Result{};
  });
}

// Nothing is kept in the record; the values go to the device only, and SipConfigDownloadQuery can
// ask for the type AlarmReport. The channel is passed on without a lookup.
asio::awaitable<Result> Server::SipAlarmReportControl(std::string id, std::string channel, int64_t motion,
                                                      int64_t field) {
  co_return co_await util::OnStrand(ex_, [&]() -> asio::awaitable<Result> {
    auto d = commandTarget(id, ErrDeviceOfflineOrUnregistered, false);
    if (!d) co_return std::unexpected(d.error());
    co_return co_await simpleCommand(*d, sip::SetAlarmReportControlXML(channel, motion, field), "SipAlarmReportControl",
                                     true);
  });
}

}  // namespace gosip
