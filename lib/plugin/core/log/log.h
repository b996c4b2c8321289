// The operation log: entries travel through a bounded queue (100) to one writer task that
// stores them in batches of up to 16 rows, at the latest one tick (10 s) after they came.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/error.h"
#include "lib/pkg/orm/model.h"
#include "lib/pkg/web/error.h"
#include "lib/pkg/web/pager.h"

namespace oplog {

struct MiscLog {
  std::string Method;
  std::string Path;

  orm::Value DbValue() const;
  // Text or bytes of JSON; anything else (NULL) leaves it empty.
  orm::Status DbScan(const orm::Value& v);
};

struct Log {
  orm::Model model;
  std::string Username;
  std::string Remark;
  std::string Type;
  std::int64_t TargetID = 0;
  std::string TargetName;
  MiscLog Misc;
  std::string TableName() const { return "logs"; }
};

struct FindLogsInput {
  web::PagerFilter pager;
  std::string Username;
  std::string Remark;
  std::int64_t StartAt = 0;  // Unix seconds
  std::int64_t EndAt = 0;
};

class Storer {
 public:
  virtual ~Storer() = default;
  // Deletes the entries created before now minus d.
  virtual orm::Status Clear(std::chrono::nanoseconds d) = 0;
  // Inserts the list in one statement.
  virtual orm::Status Create(std::vector<std::shared_ptr<Log>>& logs) = 0;
  // One page into out; the number of all matching entries.
  virtual std::expected<std::int64_t, web::Error> Find(std::vector<Log>& out, const FindLogsInput& in) = 0;
};

inline constexpr std::size_t kQueueSize = 100;
inline constexpr std::size_t kBatchSize = 16;
inline constexpr std::chrono::seconds kTick{10};

// A small value copied into every holder; all copies share the one queue and writer task.
class Core {
 public:
  Core() = default;
  // False for a default-made core that has no queue or store.
  explicit operator bool() const { return s_ != nullptr; }
  // Puts the entry into the queue, waiting while it holds 100. After Close the entry is
  // stored at once, so none is lost during shutdown.
  void Write(std::shared_ptr<Log> entry) const;
  std::expected<std::pair<std::vector<Log>, std::int64_t>, web::Error> Find(const FindLogsInput& in) const;
  // Stops taking entries into the queue and stores what is queued or batched; waits for the
  // writer up to timeout. True when everything was handed to the store in time.
  bool Close(std::chrono::nanoseconds timeout) const;

  struct State;

 private:
  friend Core NewCore(std::shared_ptr<Storer>, slog::Logger, std::chrono::nanoseconds);
  std::shared_ptr<State> s_;
};

// Makes the queue and starts the writer task on the blocking pool. tick is 10 s but in tests.
Core NewCore(std::shared_ptr<Storer> store, slog::Logger log, std::chrono::nanoseconds tick = kTick);

}  // namespace oplog

OMB_REFLECT(oplog::MiscLog, OMB_FIELD(oplog::MiscLog, Method, "Method", R"(json:"method,omitempty")"),
            OMB_FIELD(oplog::MiscLog, Path, "Path", R"(json:"path,omitempty")"));
OMB_REFLECT(oplog::Log, OMB_FIELD(oplog::Log, model, "", ""),
            OMB_FIELD(oplog::Log, Username, "Username", R"(json:"username" gorm:"notNull;default:'';comment:用户名")"),
            OMB_FIELD(oplog::Log, Remark, "Remark", R"(json:"remark" gorm:"notNull;default:'';comment:备注")"),
            OMB_FIELD(oplog::Log, Type, "Type", R"(json:"type" gorm:"notNull;index;default:'operate';comment:类型")"),
            OMB_FIELD(oplog::Log, TargetID, "TargetID",
                      R"(json:"target_id" gorm:"type:int;notNull;default:0;index;comment:目标 ID")"),
            OMB_FIELD(oplog::Log, TargetName, "TargetName",
                      R"(json:"target_name" gorm:"notNull;default:'';index;comment:目标名称")"),
            OMB_FIELD(oplog::Log, Misc, "Misc", R"(json:"misc" gorm:"type:jsonb;notNull;default:'{}';comment:补充信息")"));
OMB_REFLECT(oplog::FindLogsInput, OMB_FIELD(oplog::FindLogsInput, pager, "", ""),
            OMB_FIELD(oplog::FindLogsInput, Username, "Username", R"(json:"username" form:"username")"),
            OMB_FIELD(oplog::FindLogsInput, Remark, "Remark", R"(json:"remark" form:"remark")"),
            OMB_FIELD(oplog::FindLogsInput, StartAt, "StartAt", R"(json:"start_at" form:"start_at")"),
            OMB_FIELD(oplog::FindLogsInput, EndAt, "EndAt", R"(json:"end_at" form:"end_at")"));
