// The recording plan handler filled like a site with a few schedules: n channel bindings
// over ten templates (nine enabled, all-day and never in turn).
#pragma once

#include <cstdint>
#include <string>

#include "lib/recording/core/record/plan.h"

namespace planbench {

// The i-th device's id.
inline std::string DeviceID(int i) { return "34020000001320" + std::to_string(100000 + i); }

// name(i) is the i-th binding's channel.
template <class Name>
void Fill(record::RecordPlanHandler& h, int n, Name name) {
  for (std::int64_t id = 1; id <= 10; ++id) {
    record::RecordPlan p;
    p.model.id = id;
    p.Enabled = id != 10;
    p.Plans = std::string(record::kWeekHours, id % 2 ? '1' : '0');
    h.UpdatePlan(p);
  }
  for (int i = 0; i < n; ++i) {
    record::RecordPlan p;
    p.model.id = 1 + i % 10;
    h.UpdateChannels(p, {name(i)});
  }
}

}  // namespace planbench
