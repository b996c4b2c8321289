// The recording-plan store over the application's database.
#pragma once

#include "lib/pkg/orm/engine.h"
#include "lib/recording/core/record/storer.h"

namespace recorddb {

class DB final : public record::Storer, public orm::Engine {
 public:
  explicit DB(orm::DB db) : orm::Engine(std::move(db)) {}
  // Creates or completes the tables when migrate is set; the error stops start-up.
  orm::Status AutoMigrate(bool migrate);

  orm::Result<std::int64_t> CountPlanWithChannel(const std::string& channelID) override;
  orm::Result<std::int64_t> CountPlanWithChannels(std::int64_t planID, const std::string& channelID) override;
  orm::Status CreateChannelRecord(record::RecordPlan2& plan) override;
  orm::Status DelRecordWithChannels(const std::vector<std::string>& channelIDs) override;
  orm::Status DeleteChannelRecord(record::RecordPlan2& out, const std::string& channelID) override;
  orm::Status DeleteRecordTemplates(record::RecordPlan& out, std::int64_t id) override;
  orm::Status EditRecordPlan(record::RecordPlan2& plan) override;
  orm::Status EditRecordPlans(std::vector<record::RecordPlan2>& plans) override;
  orm::Status EditRecordTemplates(record::RecordPlan& plan) override;
  orm::Status EditRecordWithChannels(std::int64_t planID, const std::vector<std::string>& channelIDs) override;
  orm::Status FindPlanWithChannelsByPlanID(std::vector<std::string>& out, std::int64_t planID) override;
  orm::Status FindRecordChannel(std::vector<record::FindRecordChannelOutput>& out, const std::string& deviceID,
                                const std::vector<std::string>& bids) override;
  orm::Status FindGrantedRecordChannel(std::vector<record::FindRecordChannelOutput>& out,
                                       const std::string& username) override;
  orm::Result<std::int64_t> FindRecordTemplates(std::vector<record::RecordPlan>& out,
                                                const record::FindRecordTemplatesInput& in) override;
  orm::Result<std::int64_t> FindRecordWithChannelsByPlanID(std::vector<record::RecordPlanWithChannelOutput>& out,
                                                           std::int64_t planID) override;
  orm::Result<bool> FirstOrCreate(record::RecordPlan& plan) override;
  orm::Status FirstOrCreateRecordTemplates(record::RecordPlan& plan) override;
  orm::Status GetRecordTemplatesByID(record::RecordPlan& out, std::int64_t id) override;
  orm::Status UpdateNotifiedAtForRecordPlan(const std::string& channelID, const orm::Time& at) override;
  orm::Status UpdateRecordPlanEnabledByID(const std::string& channelID, bool enabled) override;

 private:
  // After a row was inserted with its own id, PostgreSQL's sequence must move past it.
  orm::Status SyncSequence(orm::Executor& ex);
};

}  // namespace recorddb
