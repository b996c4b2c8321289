#include "vidadedav/pkg/rtsp/log.h"

namespace rtsp {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("rtsp");
  return l;
}

}  // namespace rtsp
