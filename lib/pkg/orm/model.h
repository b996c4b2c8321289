// The common heads of table records: Model (integer key assigned by the database) and
// ModelWithStrID (text key set by the code, e.g. with GenerateRandomString).
#pragma once

#include <cstdint>
#include <string>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/orm/time.h"

namespace orm {

struct Model {
  std::int64_t id = 0;
  Time created_at;
  Time updated_at;

  // Overwrites both times, so values set by the caller beforehand are lost.
  void BeforeCreate() {
    created_at = Now();
    updated_at = Now();
  }
  // Leaves created_at alone, so it keeps the time of creation.
  void BeforeUpdate() { updated_at = Now(); }
};

struct ModelWithStrID {
  std::string id;
  Time created_at;
  Time updated_at;

  // Does not touch id: the text key has to be set separately before the record is stored.
  void BeforeCreate() {
    created_at = Now();
    updated_at = Now();
  }
  void BeforeUpdate() { updated_at = Now(); }
};

}  // namespace orm

// Stands outside the namespace, hence the qualified type names. Both times default to
// CURRENT_TIMESTAMP, which ConstantDefault in migrate.cc treats as not constant; only created_at
// is tagged with an index.
OMB_REFLECT(orm::Model,
            OMB_FIELD(orm::Model, id, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(orm::Model, created_at, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(orm::Model, updated_at, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"));

// Repeats the tags of Model, so a change to the shared time columns has to be made in both lists.
OMB_REFLECT(orm::ModelWithStrID,
            OMB_FIELD(orm::ModelWithStrID, id, "ID", R"(json:"id" gorm:"primaryKey")"),
            OMB_FIELD(orm::ModelWithStrID, created_at, "CreatedAt",
                      R"(json:"created_at" gorm:"notNull;default:CURRENT_TIMESTAMP;index;comment:创建时间")"),
            OMB_FIELD(orm::ModelWithStrID, updated_at, "UpdatedAt",
                      R"(json:"updated_at" gorm:"notNull;default:CURRENT_TIMESTAMP;comment:更新时间")"));
