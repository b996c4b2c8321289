/*
 * Starts child programs without a shell, optionally collecting their stdout through a pipe, and
 * builds the tool check and the ffprobe reader on top of that. Callers see a failed start, a
 * failed wait and death by signal alike as -1. The rest reads whole files and owns a scratch
 * directory whose path stays empty if it could not be made.
 */
#include "tests/codec/ffmpeg_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace codectest {

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  // posix_spawnp wants char* pointers; these borrow from argv, which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  if (out && pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or read below would never see end of file.
  if (out) close(pipefd[1]);
  if (rc != 0) {
    if (out) close(pipefd[0]);
    return -1;
  }
  // Drain the pipe before waiting: a child blocked on a full pipe would never exit.
  if (out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) { return RunProgram({name, "-version"}) == 0; }

std::optional<std::map<std::string, std::string>> ProbeFirstStream(const std::string& file) {
  std::string out;
  if (RunProgram({"ffprobe", "-v", "error", "-show_streams", file}, &out) != 0) return std::nullopt;
  std::map<std::string, std::string> kv;
  std::istringstream in(out);
  std::string line;
  bool inStream = false;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") {
      inStream = true;
      continue;
    }
    if (line == "[/STREAM]") break;
    // Split at the first '=', so a value may itself contain one.
    auto eq = line.find('=');
    if (inStream && eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (kv.empty()) return std::nullopt;
  return kv;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempDir::TempDir() {
  // mkdtemp replaces the XXXXXX in this buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "codec-fixtures-XXXXXX").string();
  if (char* p = mkdtemp(tmpl.data())) path_ = p;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace codectest
