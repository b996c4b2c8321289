#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "lib/pkg/logger/logger.h"

namespace logger {

std::pair<slog::Logger, std::function<void()>> SetupSlog(const SetupOptions& o) {
  SetLevel(o.level);
  auto w = rotatelog(o.dir, o.max_age, o.rotation_time, o.rotation_size);
  JSONOptions jo;
  jo.debug_output = o.debug;
  slog::Logger log(NewJSONLogger(w, jo));
  if (!o.service_id.empty()) log = log.With(slog::String("serviceID", o.service_id));
  if (!o.service_version.empty()) log = log.With(slog::String("serviceVersion", o.service_version));
  slog::SetDefault(log);

  // The folder is made now so that a crash on the very first run still has its file.
  MkdirAll(o.dir, 0755);
  std::string crash = (std::filesystem::path(o.dir) / "crash.log").string();
  int fd = ::open(crash.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {log, [] {}};
  SetCrashOutput(fd);
  return {log, [fd] {
            SetCrashOutput(-1);
            ::close(fd);
          }};
}

}  // namespace logger
