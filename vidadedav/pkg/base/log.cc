/*
 * Builds the logger on the first call, thread-safely, and shares it afterwards.
 */
#include "vidadedav/pkg/base/log.h"

namespace base {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("base");
  return l;
}

}  // namespace base
