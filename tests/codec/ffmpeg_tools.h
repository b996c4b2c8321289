// Runs ffmpeg and ffprobe with fixed argument lists (no shell) for the codec checks, and
// keeps their fixtures in a temporary folder that goes away with the object.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace codectest {

// Exit status of the program, or -1 when it could not be started. stdout is captured into
// *out when given, else discarded; stderr is discarded.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr);

bool HaveProgram(const std::string& name);

// The first [STREAM] block of `ffprobe -show_streams` as key=value pairs.
std::optional<std::map<std::string, std::string>> ProbeFirstStream(const std::string& file);

std::vector<uint8_t> ReadFile(const std::string& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace codectest
