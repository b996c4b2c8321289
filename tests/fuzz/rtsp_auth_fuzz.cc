// Authorization headers as the server parses and checks them, and WWW-Authenticate
// challenges as the client reads them; a client answer to a challenge of ours passes our check.
// fuzz-sources: vidadedav/pkg/rtsp/message.cc vidadedav/pkg/rtsp/transport.cc vidadedav/pkg/rtsp/auth.cc vidadedav/pkg/rtsp/log.cc vidadedav/pkg/base/session.cc vidadedav/utils/vornikmd5/md5.cc lib/pkg/web/jsonx.cc vidadedav/pkg/base/log.cc vidadedav/pkg/base/hex_dump.cc vidadedav/utils/bininfo/bininfo.cc vidadedav/utils/vornikerrors/error.cc vidadedav/utils/vorniklog/logger.cc vidadedav/utils/mock/clock.cc lib/pkg/conc/executor.cc lib/pkg/conc/go.cc lib/pkg/conc/log.cc lib/pkg/logger/slog.cc lib/pkg/logger/json_handler.cc vidadedav/pkg/base/av_packet.cc
// fuzz-libs: -lcrypto
// fuzz-deps: vid_rtsp_proto
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vidadedav/pkg/rtsp/auth.h"
#include "vidadedav/utils/vorniklog/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    vorniklog::DefaultLogger().SetLevel(vorniklog::LevelFatal);
    return true;
  }();
  (void)quiet;
  std::string in(reinterpret_cast<const char*>(data), size);
  rtsp::Auth srv;
  (void)srv.MakeAuthenticate("Digest");
  (void)srv.ParseAuthorization(in);
  (void)srv.CheckAuthorization("DESCRIBE", "admin", "pw");

  rtsp::Auth cli;
  cli.FeedWwwAuthenticate({in}, "admin", "pw");
  (void)cli.MakeAuthorization("DESCRIBE", "rtsp://127.0.0.1/live/a");

  // The input as the password of a round trip through both sides.
  if (in.find_first_of("\":\r\n") == std::string::npos) {
    rtsp::Auth s2;
    rtsp::Auth c2;
    c2.FeedWwwAuthenticate({s2.MakeAuthenticate("Digest")}, "admin", in);
    rtsp::Auth check = s2;
    (void)check.ParseAuthorization(c2.MakeAuthorization("ANNOUNCE", "rtsp://h/live/a"));
    if (!check.CheckAuthorization("ANNOUNCE", "admin", in)) std::abort();
  }
  return 0;
}
