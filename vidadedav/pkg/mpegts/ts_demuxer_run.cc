/*
 * Pulls up to 64 packets per read into Feed; bytes that arrive together with an error are still
 * fed before Flush.
 */
#include "vidadedav/pkg/mpegts/ts_demuxer.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace mpegts {

vornikerrors::Error Demuxer::Run() {
  std::vector<uint8_t> buf(188 * 64);
  while (true) {
    vornikerrors::Error err;
    size_t n = reader_ ? reader_(buf, err) : 0;
    if (n > 0) Feed(std::span<const uint8_t>(buf.data(), n));
    if (err || n == 0) {
      Flush();
      return err;
    }
  }
}

}  // namespace mpegts
