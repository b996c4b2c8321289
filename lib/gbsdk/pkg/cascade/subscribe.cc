// The superior's SUBSCRIBE (catalog and alarm flags, a fixed refusal of mobile positions) and
// device alarms forwarded to every online superior holding an alarm subscription.
#include <pugixml.hpp>

#include "lib/gbsdk/pkg/cascade/internal.h"
#include "lib/gbsdk/pkg/gosip/s/manscdp.h"
#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/utils/xml.h"
#include "lib/pkg/conc/go.h"

namespace cascade {

asio::awaitable<void> CascadeServer::handlerSubscire(sip::RequestPtr req, TxPtr tx) {
  auto self = shared_from_this();
  pugi::xml_document doc;
  if (auto r = utils::XMLDecode(req->Body(), doc); !r) {
    Respond(*req, tx, 400, r.error());
    co_return;
  }
  const std::string cmd = doc.document_element().child("CmdType").text().get();
  auto expires = getExpiresFromReq(*req);
  if (!expires) {
    Respond(*req, tx, 400, "");
    co_return;
  }
  const bool on = *expires > 0;
  if (cmd == "Catalog") {
    // answered once, whoever asks; only the platform's own SUBSCRIBE changes its flag
    if (auto c = parseCascadeFromRequest(*req); !c) {
      slog::Warn("notifyCatalog", slog::Err(c.error()));
    } else if (!co_await Settled(*c)) {
      slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    } else {
      (*c)->CatalogSubscireStatus = on;
    }
    Respond(*req, tx, 200, "");
  } else if (cmd == "Alarm") {
    auto c = parseCascadeFromRequest(*req);
    if (!c) {
      slog::Warn("notifyAlarm", slog::Err(c.error()));
    } else if (!co_await Settled(*c)) {
      slog::Warn("cascade not online ", "cascadeID", (*c)->ID);
    } else {
      (*c)->AlarmSubscireStatus = on;
      Respond(*req, tx, 200, "");
    }
  } else if (cmd == "MobilePosition") {
    auto c = parseCascadeFromRequest(*req);
    if (c && (*c)->Online) {
      const std::string body = std::string("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Response>\n<DeviceID>") +
                               (*c)->ID + "</DeviceID>\n<CmdType>MobilePosition</CmdType>\n<SN>" + sip::RandomSN() +
                               "</SN>\n<Result>ERROR</Result>\n<Reason>Cann't get Position</Reason>\n</Response>";
      Respond(*req, tx, 200, "", body);
    }
  } else {
    slog::Debug("handlerSubscire", "cmdType", cmd, "err", "unknown cmdType");
  }
}

// ---- alarms ----

// Alarms waiting to go out, one after another: a device's alarm never waits for a superior.
struct CascadeServer::AlarmQueue {
  struct Item {
    std::string body;
    bool queue = false;  // from the alarm queue (plain XML), else from the device server's hook
  };
  std::mutex mu;
  std::deque<Item> items;
  bool running = false;
};

namespace {

std::string Escaped(const std::string& v) {
  std::string out;
  for (char ch : v) {
    if (ch == '&') out += "&amp;";
    else if (ch == '<') out += "&lt;";
    else if (ch == '>') out += "&gt;";
    else out += ch;
  }
  return out;
}

std::string Text(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The alarm queue's body: plain XML, the channel as DeviceID.
std::string QueueAlarmBody(const gosip::NotifyObject& n) {
  const auto& a = n.Alarm.is_object() ? n.Alarm : nlohmann::ordered_json::object();
  auto info = a.find("Info");
  const std::string type = info != a.end() && info->is_object() ? Text(*info, "AlarmType") : "";
  auto el = [](const char* name, const std::string& v) { return "<" + std::string(name) + ">" + Escaped(v) + "</" + name + ">"; };
  return "<Notify>" + el("CmdType", Text(a, "CmdType")) + el("SN", Text(a, "SN")) + el("DeviceID", n.ChannelID) +
         el("AlarmPriority", Text(a, "AlarmPriority")) + el("AlarmMethod", Text(a, "AlarmMethod")) +
         el("AlarmTime", Text(a, "AlarmTime")) + "<Info>" + el("AlarmType", type) + "</Info></Notify>";
}

}  // namespace

void CascadeServer::onDeviceAlarm(const gosip::AlarmNotify& a) {
  auto body = ManscdpBody("Notify", {{"CmdType", a.CmdType},
                                     {"SN", a.SN},
                                     {"DeviceID", a.DeviceID},
                                     {"AlarmPriority", a.AlarmPriority},
                                     {"AlarmMethod", a.AlarmMethod},
                                     {"AlarmTime", a.AlarmTime},
                                     {"AlarmDescription", a.AlarmDescription},
                                     {"Longitude", a.Longitude},
                                     {"Latitude", a.Latitude},
                                     {"Info/", ""},
                                     {"AlarmType", a.AlarmType},
                                     {"AlarmTypeParam/", ""},
                                     {"EventType", a.EventType},
                                     {"/", ""},
                                     {"/", ""}});
  if (body.empty()) return;  // could not be encoded: dropped
  queueAlarm(std::move(body), false);
}

void CascadeServer::startAlarmTask() {
  alarms_ = std::make_shared<AlarmQueue>();
  if (!alarmNotify_) return;
  std::weak_ptr<CascadeServer> weak = weak_from_this();
  // a wait on a locked queue belongs on the blocking pool
  conc::Go(
      [weak, ch = alarmNotify_, ctx = ctx_.first] {
        while (auto n = ch->Recv(ctx)) {
          auto s = weak.lock();
          if (!s) return;
          if (*n) s->queueAlarm(QueueAlarmBody(**n), true);
        }
      },
      "transAlarmNotify");
}

void CascadeServer::queueAlarm(std::string body, bool fromQueue) {
  {
    std::lock_guard l(alarms_->mu);
    if (alarms_->items.size() >= opt_.maxAlarmQueue) {
      slog::Warn("NotifyCasacdes", "msg", "alarm queue full, alarm dropped");
      return;
    }
    alarms_->items.push_back({std::move(body), fromQueue});
    if (alarms_->running) return;
    alarms_->running = true;
  }
  spawn(alarmWorker(), "transAlarmNotify");
}

asio::awaitable<void> CascadeServer::alarmWorker() {
  auto self = shared_from_this();
  while (true) {
    AlarmQueue::Item item;
    {
      std::lock_guard l(alarms_->mu);
      if (alarms_->items.empty() || closed_) {
        alarms_->running = false;  // under the lock: a new alarm starts the next worker
        co_return;
      }
      item = std::move(alarms_->items.front());
      alarms_->items.pop_front();
    }
    for (const auto& c : GetCascades()) {
      auto link = c->GetLink();
      if (!link.conn || !c->Online || !c->AlarmSubscireStatus) continue;
      if (item.queue) slog::Debug("transAlarmNotify 发送报警", "cascadeID", c->ID);
      auto a = co_await requestAndWait(
          newPlatformRequest(*c, link, "NOTIFY", std::string(sip::ContentTypeMANSCDP), item.body));
      if (item.queue) {
        if (a.err) slog::Error("transAlarmNotify sendAlramNotify", slog::Err(a.res ? a.res->Reason() : "resp == nil"),
                               "cascadeID", c->ID);
      } else if (a.res) {
        slog::Debug("NotifyCasacdes", "err", "");
      }
    }
  }
}

}  // namespace cascade
