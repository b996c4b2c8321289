// Engine: an expiring file store over one root folder. A sweep removes files older than the
// lifetime every 10 minutes; a disk-usage guard, on request, removes the oldest files while
// the disk holding the root is at or above its limit. Names are relative to the root and
// can never leave it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/pkg/conc/chan.h"
#include "lib/pkg/conc/context.h"
#include "lib/pkg/conc/group.h"

namespace finder {

struct FileTag {
  std::string Name;  // base name
  std::string Data;  // content (FindFile only)
  std::chrono::system_clock::time_point ModTime{};
  std::string Path;  // full path (FindFileInfo only)
};

// An open file; closed with the object.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  ~File();
  int fd() const { return fd_; }
  std::expected<void, std::string> Write(std::string_view data);
  // Up to n bytes; empty at the end.
  std::expected<std::string, std::string> Read(std::size_t n);
  void Close();

 private:
  int fd_;
};

// The regular file name below root, opened for reading without following any symbolic link
// on the way (a link planted in the folder cannot lead out of it), and its size. name is
// relative, without ".." items.
std::expected<std::pair<File, std::int64_t>, std::string> OpenBelow(const std::string& root, std::string_view name);

struct Options {
  std::shared_ptr<conc::Clock> clock;  // the system clock when null
  // Called after every disk-usage pass (tests count passes with it).
  std::function<void()> on_pass_end;
};

inline constexpr std::string_view kEOF = "EOF";

class Engine {
 public:
  Engine(std::string root, std::chrono::nanoseconds expire, Options opt);
  ~Engine();

  Engine& SetPrefix(std::string root);
  Engine& SetExpire(std::chrono::nanoseconds d);
  Engine& SetDiskUsagePercentLimit(float percent);
  Engine& SetDeleteElements(int n);
  Engine& SetDeadlineDuration(std::chrono::nanoseconds d);
  std::string Prefix() const;

  // Stops both tasks and waits for them.
  void Close();
  // Requests one disk-usage pass; requests made while one is pending merge into it.
  void OverWrite(int unused = 0);

  std::expected<void, std::string> WriteFile(std::string_view name, std::string_view data);
  std::expected<std::string, std::string> ReadFile(std::string_view name);
  Engine& MkdirAll(std::string_view name);
  std::expected<File, std::string> CreateFile(std::string_view name);
  std::expected<File, std::string> OpenFile(std::string_view name);
  // A regular file below the root, as OpenBelow opens it.
  std::expected<std::pair<File, std::int64_t>, std::string> OpenRegular(std::string_view name) const;
  // The first file in walk order whose full path ends with name; the error kEOF when none.
  std::expected<FileTag, std::string> FindFile(std::string_view name);
  std::expected<FileTag, std::string> FindFileInfo(std::string_view name);

  // The path below the root for name, or an error when name is absolute or climbs out.
  std::expected<std::string, std::string> Resolve(std::string_view name) const;

  // One sweep and one disk-usage pass, run on the caller's thread (the tasks call these).
  void Sweep();
  void DiskUsagePass();

 private:
  struct Settings {
    std::string prefix;
    std::chrono::nanoseconds expire;
    std::chrono::nanoseconds period = std::chrono::minutes(10);
    float limit = 85.0f;
    int delete_elements = 5;
  };
  Settings Snapshot() const;
  std::expected<FileTag, std::string> Find(std::string_view name, bool read);
  void SweepLoop();
  void GuardLoop();

  mutable std::mutex mu_;
  Settings s_;
  conc::Context ctx_;
  conc::CancelFunc cancel_;
  std::unique_ptr<conc::G> g_;
  conc::Chan<int> limit_{1};
  std::shared_ptr<conc::Clock> clock_;
  std::function<void()> on_pass_end_;
  std::atomic<bool> closed_{false};
};

// Creates the root (failure ignored) and starts the sweep and the guard.
std::shared_ptr<Engine> NewEngine(std::string root, std::chrono::nanoseconds expire, Options opt = {});

}  // namespace finder
