// Control API records that carry the recording storage settings.
#pragma once

#include <string>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/pkg/storage/storage.h"

namespace base {

// The storage settings as the configuration route reads and writes them.
struct SetConfigInput {
  ::storage::Storage Storage;
};

}  // namespace base

OMB_REFLECT(base::SetConfigInput, OMB_FIELD(base::SetConfigInput, Storage, "Storage", R"(json:"storage")"));
