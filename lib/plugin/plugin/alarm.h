// The alarm routes: the authenticated group /alarms (list, statistics, plans and their
// channels), the public key-frame route /alarm/*path and the notification handler that the
// HTTP API core registers as POST /alarms/notify behind its sender check.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lib/plugin/core/alarm/core.h"
#include "platform/http/router.h"

namespace plugin {

// The query of the image route: bound and checked, not used.
struct snapshotInput {
  int64_t W = 0, H = 0, TimeS = 0;
  bool Img = false;
};

struct snapshotOutput {
  std::string Img;  // Base64
  std::string Type;
  int64_t CreatedAt = 0;
};

struct resultOutput {
  std::string Result;
};

class alaramAPI {
 public:
  explicit alaramAPI(alarmcore::Core core) : core_(std::move(core)) {}

  void find(http::Context& c) const;
  void findAlarmInfo(http::Context& c) const;
  void push(http::Context& c) const;
  // Bound handlers (WarpH).
  std::expected<snapshotOutput, web::Error> alarmImage(http::Context& c, snapshotInput* in) const;
  std::expected<alarmcore::AlarmPlan, web::Error> editAlarmPlan(http::Context& c,
                                                                alarmcore::UpdateAlarmPlanInput* in) const;
  std::expected<web::PageOutput<jsonx::Array<alarmcore::AlarmPlan>>, web::Error> findAlarmPlan(
      http::Context& c, alarmcore::FindAlarmPlanInput* in) const;
  std::expected<resultOutput, web::Error> setAlarmPlanChannel(http::Context& c, alarmcore::SetPlanChannelInput* in) const;
  void addAlarmPlan(http::Context& c) const;
  void deleteAlarmPlan(http::Context& c) const;
  void getPlanChannel(http::Context& c) const;

 private:
  alarmcore::Core core_;
};

// The picture's answer: header X-Content-Type and {img, type, created_at}; the type is
// "image/jpeg" for a JPEG (what the alarm snapshots are), "keyframe" for a raw key frame.
snapshotOutput responseSnapshot(http::Context& c, std::string_view img, int64_t unixSec);

// Every alarm route but POST /alarms/notify.
void RegisterAlarm(http::RouterGroup& r, const alarmcore::Core& core, std::vector<http::HandlerFunc> middlewares);

}  // namespace plugin

OMB_REFLECT(plugin::snapshotInput, OMB_FIELD(plugin::snapshotInput, W, "W", R"(form:"w")"),
            OMB_FIELD(plugin::snapshotInput, H, "H", R"(form:"h")"),
            OMB_FIELD(plugin::snapshotInput, TimeS, "TimeS", R"(form:"time_s")"),
            OMB_FIELD(plugin::snapshotInput, Img, "Img", R"(form:"img")"));
OMB_REFLECT(plugin::resultOutput, OMB_FIELD(plugin::resultOutput, Result, "Result", R"(json:"result")"));
OMB_REFLECT(plugin::snapshotOutput, OMB_FIELD(plugin::snapshotOutput, Img, "Img", R"(json:"img")"),
            OMB_FIELD(plugin::snapshotOutput, Type, "Type", R"(json:"type")"),
            OMB_FIELD(plugin::snapshotOutput, CreatedAt, "CreatedAt", R"(json:"created_at")"));
