/*
 * Gives a demuxer its own Logger, constructed from the caller's, and allows chaining.
 */
#include "vidadedav/pkg/mpegps/ps_demuxer.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace mpegps {

PsDemuxer& PsDemuxer::WithLog(const vorniklog::Logger& log) {
  log_ = std::make_shared<vorniklog::Logger>(log);
  return *this;
}

}  // namespace mpegps
