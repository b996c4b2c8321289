#include "tests/s3/s3_server.h"

#include "tests/support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace s3test {

namespace fs = std::filesystem;

namespace {

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    fs::path cand = fs::path(p.substr(i, j - i)) / name;
    if (!p.substr(i, j - i).empty() && ::access(cand.c_str(), X_OK) == 0) return cand.string();
    i = j + 1;
  }
  return {};
}

// Below the ephemeral range and claimed for the process, so no outgoing connection or other
// test takes it before the server binds it.
int FreePort() { return testsupport::ClaimPort(); }

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

S3Server::S3Server(const std::string& want) {
  std::string moto = want.empty() || want == "moto" ? FindOnPath("moto_server") : std::string();
  std::string s3rver = std::string(S3_TEST_DIR) + "/node_modules/.bin/s3rver";
  int port = FreePort();
  std::string ps = std::to_string(port);
  std::vector<std::string> args;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (!moto.empty()) {
    kind_ = "moto";
    args = {moto, "-H", "127.0.0.1", "-p", ps};
    env.push_back("INITIAL_NO_AUTH_ACTION_COUNT=3");  // then every request is authenticated
  } else if ((want.empty() || want == "s3rver") && ::access(s3rver.c_str(), X_OK) == 0) {
    kind_ = "s3rver";
    char tmpl[] = "/tmp/s3rver_XXXXXX";
    dataDir_ = mkdtemp(tmpl);
    args = {s3rver, "--address", "127.0.0.1", "--port", ps, "--directory", dataDir_, "--silent"};
  } else {
    error_ = want.empty() ? "no S3-compatible server: neither moto_server nor tests/s3/node_modules/.bin/s3rver"
                          : "no " + want + " here";
    return;
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: stopped as a whole
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error_ = "spawn failed";
    return;
  }
  pid_ = pid;
  endpoint_ = "http://127.0.0.1:" + ps;
  for (int i = 0; i < 600 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!Accepts(port)) error_ = "server did not start listening";
}

S3Server::~S3Server() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (!dataDir_.empty()) fs::remove_all(dataDir_);
}

HelperResult RunHelper(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 '" + std::string(S3_TEST_DIR) + "/s3_helper.py'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  HelperResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.ok = ::pclose(p) == 0;
  return r;
}

}  // namespace s3test
