// Starts an S3-compatible server on 127.0.0.1 for one test and stops it again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace s3test {

class S3Server {
 public:
  // kind "moto" (moto_server on the search path) or "s3rver" (tests/s3/node_modules/.bin/s3rver);
  // empty picks moto_server when present, else s3rver. Started() is false when it is not there.
  explicit S3Server(const std::string& kind = {});
  ~S3Server();
  bool Started() const { return pid_ > 0; }
  const std::string& Kind() const { return kind_; }
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string kind_;
  std::string endpoint_;
  std::string dataDir_;
  std::string error_;
};

// Runs the helper script with the arguments; its standard output, or nullopt-like empty
// output with ok=false when it failed.
struct HelperResult {
  bool ok = false;
  std::string out;
};
HelperResult RunHelper(const std::vector<std::string>& args);

}  // namespace s3test
