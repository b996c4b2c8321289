// The alarm store over the database: alarms, alarm plans and their channel bindings.
#pragma once

#include <chrono>

#include "lib/pkg/orm/engine.h"
#include "lib/plugin/core/alarm/storer.h"

namespace alarmdb {

class DB final : public alarmcore::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes the three tables when migrate is set; the error stops start-up.
  orm::Status AutoMerge(bool migrate);
  // Deletes the alarms created before now minus d.
  orm::Status CleanAlarm(std::chrono::nanoseconds d);

  orm::Status AddAlarm(alarmcore::Alarm& a) override;
  orm::Status AddAlarmPlan(alarmcore::AlarmPlan& p) override;
  orm::Status AddPlanChannel(std::vector<alarmcore::PlanChannel>& list) override;
  orm::Status DelAlarmPlan(alarmcore::AlarmPlan& out, const std::string& id) override;
  orm::Status DelPlanChannelByID(const std::string& planID) override;
  orm::Status ReplacePlanChannel(const std::string& planID, std::vector<alarmcore::PlanChannel>& list) override;
  orm::Status FindAlarmInfoByDeviceID(std::vector<alarmcore::AlarmInfoByDeviceID>& out,
                                      const alarmcore::FindAlarmInfoInput& in) override;
  orm::Status FindAlarmPlanByIDs(std::vector<alarmcore::AlarmPlan>& out, const std::vector<std::string>& ids) override;
  orm::Result<int64_t> FindAlarmPlans(std::vector<alarmcore::AlarmPlan>& out,
                                      const alarmcore::FindAlarmPlanInput& in) override;
  orm::Result<int64_t> FindAlarms(std::vector<alarmcore::Alarm>& out, const alarmcore::FindInput& in) override;
  orm::Status FindPlanChannelByPlanID(std::vector<alarmcore::PlanChannel>& out, const std::string& planID) override;
  orm::Result<std::vector<std::string>> GetAlarmPlansByChID(const std::string& channelKey) override;
  orm::Status GetPlan(alarmcore::AlarmPlan& out, const orm::Options& opts) override;
  orm::Status UpdateAlarmPlanWithLock(alarmcore::AlarmPlan& p, const std::string& id,
                                      const std::function<void(alarmcore::AlarmPlan&)>& change) override;
  orm::Status UpdateAlarmWithLock(alarmcore::Alarm& a, const std::string& id,
                                  const std::function<void(alarmcore::Alarm&)>& change) override;
};

}  // namespace alarmdb
