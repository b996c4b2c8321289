#include <dirent.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/system/system.h"

namespace sys {

std::chrono::system_clock::time_point FileInfo::ModTime() const {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string BaseName(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Lexical walk without following links; unreadable folders are passed over, an entry whose
// information cannot be read ends the walk.
std::expected<void, std::string> Walk(const std::string& path, std::vector<FileInfo>& out, bool root) {
  FileInfo fi;
  if (::lstat(path.c_str(), &fi.st) != 0) return std::unexpected("lstat " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(fi.st.st_mode)) {
    fi.Path = path;
    fi.name = BaseName(path);
    out.push_back(std::move(fi));
    return {};
  }
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    if (root) return std::unexpected("open " + path + ": " + std::strerror(errno));
    return {};
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto r = Walk(Join(path, n), out, false); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::vector<FileInfo>, std::string> GlobFiles(std::string_view folder) {
  std::vector<FileInfo> out;
  if (auto r = Walk(std::string(folder), out, true); !r) return std::unexpected(r.error());
  std::stable_sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) {
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec < b.st.st_mtim.tv_sec;
    return a.st.st_mtim.tv_nsec < b.st.st_mtim.tv_nsec;
  });
  return out;
}

std::expected<int, std::string> CleanOldFiles(std::span<const FileInfo> files, int count, std::size_t* tried) {
  std::vector<std::string> removed;
  std::size_t used = 0;
  for (const auto& f : files) {
    ++used;
    if (::unlink(f.Path.c_str()) != 0) {
      slog::Error("文件删除失败", slog::Err("remove " + f.Path + ": " + std::strerror(errno)));
      continue;
    }
    removed.push_back(f.Path);
    if (static_cast<int>(removed.size()) >= count) break;
  }
  if (!removed.empty()) slog::Info("删除旧文件", slog::Strings("logs", removed));
  if (tried) *tried = used;
  return static_cast<int>(removed.size());
}

std::expected<double, std::string> DiskUsagePercent(std::string_view path) {
  struct statfs fs {};
  std::string p(path);
  if (::statfs(p.c_str(), &fs) != 0) return std::unexpected("statfs " + p + ": " + std::strerror(errno));
  double bsize = static_cast<double>(fs.f_bsize);
  double used = static_cast<double>(fs.f_blocks - fs.f_bfree) * bsize;
  double avail = static_cast<double>(fs.f_bavail) * bsize;
  if (used + avail == 0) return 0.0;
  return used / (used + avail) * 100.0;
}

}  // namespace sys
