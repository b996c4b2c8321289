// The alarm core's store and its query inputs. Failures are the ORM's (not-found and
// duplicate-key included), unchanged; lists to fill are replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/query.h"
#include "lib/pkg/web/pager.h"
#include "lib/plugin/core/alarm/alarm.h"

namespace alarmcore {

struct FindInput {
  web::PagerFilter pager;
  int64_t Priority = 0, Method = 0;
  int64_t StartAt = 0, EndAt = 0;  // Unix seconds; 0 leaves the side open
  std::string DeviceID;
  int64_t Type = 0;  // the alarm type: the part of "type" behind the hyphen
  std::optional<std::string> GrantedTo;  // not bound: only the alarms of what this user holds
};

struct FindAlarmInfoInput {
  std::vector<std::string> DeviceID;
  int64_t Top = 0, Priority = 0, Method = 0;
  int64_t StartAt = 0, EndAt = 0;
  int64_t Type = 0;  // accepted, not used
  std::optional<std::string> GrantedTo;  // not bound: only the alarms of what this user holds
};

struct FindAlarmPlanInput {
  web::PagerFilter pager;
};

struct AlarmInfoByDeviceID {
  std::string DeviceID;
  int64_t Count = 0;
};

struct AlarmInfo {
  int64_t Total = 0;
  jsonx::Array<AlarmInfoByDeviceID> DeviceTop;
};

class Storer {
 public:
  virtual ~Storer() = default;
  virtual orm::Status AddAlarm(Alarm& a) = 0;
  // Reads the stored row back into the plan.
  virtual orm::Status AddAlarmPlan(AlarmPlan& p) = 0;
  // The whole list in one statement.
  virtual orm::Status AddPlanChannel(std::vector<PlanChannel>& list) = 0;
  // The deleted row goes into out; none is no error and leaves out empty.
  virtual orm::Status DelAlarmPlan(AlarmPlan& out, const std::string& id) = 0;
  virtual orm::Status DelPlanChannelByID(const std::string& planID) = 0;
  // The plan's bindings deleted and the list inserted in one transaction.
  virtual orm::Status ReplacePlanChannel(const std::string& planID, std::vector<PlanChannel>& list) = 0;
  // Most alarms first, at most in.Top devices.
  virtual orm::Status FindAlarmInfoByDeviceID(std::vector<AlarmInfoByDeviceID>& out, const FindAlarmInfoInput& in) = 0;
  virtual orm::Status FindAlarmPlanByIDs(std::vector<AlarmPlan>& out, const std::vector<std::string>& ids) = 0;
  virtual orm::Result<int64_t> FindAlarmPlans(std::vector<AlarmPlan>& out, const FindAlarmPlanInput& in) = 0;
  // One page, newest first; the total of all matching alarms.
  virtual orm::Result<int64_t> FindAlarms(std::vector<Alarm>& out, const FindInput& in) = 0;
  virtual orm::Status FindPlanChannelByPlanID(std::vector<PlanChannel>& out, const std::string& planID) = 0;
  virtual orm::Result<std::vector<std::string>> GetAlarmPlansByChID(const std::string& channelKey) = 0;
  // The first plan the options select; ErrRecordNotFound when none. Options are required.
  virtual orm::Status GetPlan(AlarmPlan& out, const orm::Options& opts) = 0;
  // Locked read, change, save of the whole row in one transaction; no row: not found.
  virtual orm::Status UpdateAlarmPlanWithLock(AlarmPlan& p, const std::string& id,
                                              const std::function<void(AlarmPlan&)>& change) = 0;
  virtual orm::Status UpdateAlarmWithLock(Alarm& a, const std::string& id,
                                          const std::function<void(Alarm&)>& change) = 0;
};

}  // namespace alarmcore

OMB_REFLECT(alarmcore::FindInput, OMB_FIELD(alarmcore::FindInput, pager, "", ""),
            OMB_FIELD(alarmcore::FindInput, Priority, "Priority", R"(json:"priority" form:"priority")"),
            OMB_FIELD(alarmcore::FindInput, Method, "Method", R"(json:"method" form:"method")"),
            OMB_FIELD(alarmcore::FindInput, StartAt, "StartAt", R"(json:"start_at" form:"start_at")"),
            OMB_FIELD(alarmcore::FindInput, EndAt, "EndAt", R"(json:"end_at" form:"end_at")"),
            OMB_FIELD(alarmcore::FindInput, DeviceID, "DeviceID", R"(json:"device_id" form:"device_id")"),
            OMB_FIELD(alarmcore::FindInput, Type, "Type", R"(json:"type" form:"type")"));
OMB_REFLECT(alarmcore::FindAlarmInfoInput,
            OMB_FIELD(alarmcore::FindAlarmInfoInput, DeviceID, "DeviceID", R"(json:"-" form:"-")"),
            OMB_FIELD(alarmcore::FindAlarmInfoInput, Top, "Top", R"(json:"top" form:"top")"),
            OMB_FIELD(alarmcore::FindAlarmInfoInput, Priority, "Priority", R"(json:"-" form:"-")"),
            OMB_FIELD(alarmcore::FindAlarmInfoInput, Method, "Method", R"(json:"-" form:"-")"),
            OMB_FIELD(alarmcore::FindAlarmInfoInput, StartAt, "StartAt", R"(json:"start_at" form:"start_at")"),
            OMB_FIELD(alarmcore::FindAlarmInfoInput, EndAt, "EndAt", R"(json:"end_at" form:"end_at")"),
            OMB_FIELD(alarmcore::FindAlarmInfoInput, Type, "Type", R"(json:"type" form:"type")"));
OMB_REFLECT(alarmcore::FindAlarmPlanInput, OMB_FIELD(alarmcore::FindAlarmPlanInput, pager, "", ""));
OMB_REFLECT(alarmcore::AlarmInfoByDeviceID,
            OMB_FIELD(alarmcore::AlarmInfoByDeviceID, DeviceID, "DeviceID", ""),
            OMB_FIELD(alarmcore::AlarmInfoByDeviceID, Count, "Count", R"(json:"Count" gorm:"column:count")"));
OMB_REFLECT(alarmcore::AlarmInfo, OMB_FIELD(alarmcore::AlarmInfo, Total, "Total", ""),
            OMB_FIELD(alarmcore::AlarmInfo, DeviceTop, "DeviceTop", ""));
