// The store of recording templates and bindings that the record core works on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/time.h"
#include "lib/recording/core/record/model.h"

namespace record {

class Storer {
 public:
  virtual ~Storer() = default;
  // Bindings of the channel (0 or 1).
  virtual orm::Result<std::int64_t> CountPlanWithChannel(const std::string& channelID) = 0;
  // Whether the channel is bound to that template (0 or 1).
  virtual orm::Result<std::int64_t> CountPlanWithChannels(std::int64_t planID, const std::string& channelID) = 0;
  virtual orm::Status CreateChannelRecord(RecordPlan2& plan) = 0;
  virtual orm::Status DelRecordWithChannels(const std::vector<std::string>& channelIDs) = 0;
  // Reads the channel's cloud plan into out, then deletes it.
  virtual orm::Status DeleteChannelRecord(RecordPlan2& out, const std::string& channelID) = 0;
  // Deletes the template (returned in out) and its bindings in one transaction.
  virtual orm::Status DeleteRecordTemplates(RecordPlan& out, std::int64_t id) = 0;
  virtual orm::Status EditRecordPlan(RecordPlan2& plan) = 0;
  virtual orm::Status EditRecordPlans(std::vector<RecordPlan2>& plans) = 0;
  // Inserts for id 0 (the record gets its id), else rewrites the row, inserting it under
  // that id when there is none.
  virtual orm::Status EditRecordTemplates(RecordPlan& plan) = 0;
  // Moves each channel to the template, in one transaction.
  virtual orm::Status EditRecordWithChannels(std::int64_t planID, const std::vector<std::string>& channelIDs) = 0;
  virtual orm::Status FindPlanWithChannelsByPlanID(std::vector<std::string>& out, std::int64_t planID) = 0;
  // Channels of the device whose key is one of bids.
  virtual orm::Status FindRecordChannel(std::vector<FindRecordChannelOutput>& out, const std::string& deviceID,
                                        const std::vector<std::string>& bids) = 0;
  // The channels granted to username (its rows in the grants table), by id; none where the
  // store keeps no grants.
  virtual orm::Status FindGrantedRecordChannel(std::vector<FindRecordChannelOutput>& out, const std::string& username) {
    (void)username;
    out.clear();
    return {};
  }
  // Newest id first; the number of all matching templates.
  virtual orm::Result<std::int64_t> FindRecordTemplates(std::vector<RecordPlan>& out,
                                                        const FindRecordTemplatesInput& in) = 0;
  virtual orm::Result<std::int64_t> FindRecordWithChannelsByPlanID(std::vector<RecordPlanWithChannelOutput>& out,
                                                                   std::int64_t planID) = 0;
  // Inserts the template unless a row with its id exists (which is then read into plan);
  // true when it inserted.
  virtual orm::Result<bool> FirstOrCreate(RecordPlan& plan) = 0;
  virtual orm::Status FirstOrCreateRecordTemplates(RecordPlan& plan) = 0;
  // ErrRecordNotFound when there is none.
  virtual orm::Status GetRecordTemplatesByID(RecordPlan& out, std::int64_t id) = 0;
  virtual orm::Status UpdateNotifiedAtForRecordPlan(const std::string& channelID, const orm::Time& at) = 0;
  virtual orm::Status UpdateRecordPlanEnabledByID(const std::string& channelID, bool enabled) = 0;
};

}  // namespace record
