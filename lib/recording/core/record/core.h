// The recording-plan core: templates, channel bindings and the local recording folders.
// Every change of templates or bindings is mirrored into the plan handler.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/pkg/web/error.h"
#include "lib/recording/core/record/model.h"
#include "lib/recording/core/record/plan.h"
#include "lib/recording/core/record/storer.h"

namespace record {

// Names of the built-in templates.
inline constexpr const char* kPlanEveryDay = "每天";
inline constexpr const char* kPlanWorkdays = "工作日";
inline constexpr const char* kPlanWeekend = "双休日";

template <class T>
using Result = std::expected<T, web::Error>;
using Status = std::expected<void, web::Error>;

// Letters, digits, '_', '-' and '.', not starting with '.', 1 to 128 characters: the only
// ids that may name a binding or a part of a recording folder.
bool ValidID(std::string_view id);

struct CoreOptions {
  // The folder that holds one recording folder per channel ("<device>_<channel>").
  std::filesystem::path RecordDir = "./record";
  // "Now" for the plan handler; the system clock when empty.
  RecordPlanHandler::Clock Clock;
};

// Cloud recording plans for a list of channels (sent by a route as JSON strings for the ids).
struct EditRecordPlanInput {
  std::int64_t StorageID = 0, StrategyID = 0, TemplateID = 0;
  std::string Stream;
  bool Enabled = false, CloudEnabled = false;
  std::vector<std::string> ChannelIDs;
  std::string TavrikID;
  std::int64_t StoreType = 0;
};

// A value: every copy shares the same store and plan handler.
class Core {
 public:
  using GetTavrikID = std::function<std::expected<std::string, std::string>()>;

  Core() = default;

  std::shared_ptr<Storer> Store;
  std::shared_ptr<RecordPlanHandler> Plan;

  // Saves the template (insert for id 0 or an id that names no row; else rewrites it,
  // keeping its created_at) and reloads the plan handler.
  Status EditRecordTemplate(RecordPlan& plan) const;
  // The deleted template (empty when the id names none); its bindings go with it.
  Result<RecordPlan> DeleteRecordTemplate(std::int64_t id) const;
  struct Templates {
    std::vector<RecordPlan> Full;
    std::vector<RecordTemplateBaseOutput> Base;
    std::int64_t Total = 0;
  };
  // Full records with full, else id and name pairs; newest id first.
  Result<Templates> FindRecordTemplates(const FindRecordTemplatesInput& in, bool full) const;
  Status EditRecordWithChannels(std::int64_t planID, const std::vector<std::string>& channelIDs) const;
  Status DelRecordWithChannels(const std::vector<std::string>& channelIDs) const;
  Result<std::pair<std::vector<RecordPlanWithChannelOutput>, std::int64_t>> FindRecordWithChannels(
      std::int64_t planID) const;
  // Channels that have a recording folder, for one page of the folder's entries; the total
  // is the number of entries. A folder-read failure is returned as a plain text error.
  std::expected<std::pair<std::vector<FindRecordChannelOutput>, std::int64_t>, std::variant<web::Error, std::string>>
  FindRecordChannel(const FindRecordChannelInput& in) const;
  // Removes the recording folder "<device>_<channel>" with its content.
  Status DelRecordChannel(const DelRecordChannelInput& in) const;
  // The channel's cloud plan, deleted.
  Result<RecordPlan2> DelChannelRecord(const std::string& channelID, bool flag = false) const;

  // Writes one cloud plan per channel in one transaction; the number of channels.
  Result<std::int64_t> EditRecordPlan(const EditRecordPlanInput& in) const;

  // A template named after the MD5 of its schedule.
  std::pair<RecordPlan, Status> FirstOrCreateRecordTemplates(const std::string& plans) const;
  Status UpdateNotifiedAtForRecordPlan(const std::string& channelID, const orm::Time& at) const;

  const std::filesystem::path& RecordDir() const { return recordDir_; }

 private:
  friend Core NewCore(std::shared_ptr<Storer>, GetTavrikID, CoreOptions);
  GetTavrikID getTavrikID_;
  std::filesystem::path recordDir_ = "./record";

  std::expected<std::pair<std::vector<FindRecordChannelOutput>, std::int64_t>, std::variant<web::Error, std::string>>
  GrantedRecordChannels(const std::vector<std::string>& names, const std::string& username, std::size_t limit,
                        std::int64_t offset) const;
};

// Ensures the built-in templates 1, 2 and 3 (edited ones stay as they are) and loads the
// plan handler. Never fails: a template that cannot be ensured is logged.
Core NewCore(std::shared_ptr<Storer> store, Core::GetTavrikID getTavrikID = {}, CoreOptions opts = {});

// The built-in templates in id order.
std::vector<RecordPlan> BuiltinTemplates();

}  // namespace record
