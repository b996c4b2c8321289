// A folder under /tmp that lasts as long as the test process: hold it as a function-local
// static, and it is removed as the process ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

struct ProcessDir {
  explicit ProcessDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    if (char* d = ::mkdtemp(tmpl.data())) path = d;
  }
  ~ProcessDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;

  std::filesystem::path path;
};

}  // namespace testsupport
