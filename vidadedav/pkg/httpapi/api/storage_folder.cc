/*
 * Decides whether a folder may hold recordings, and creates folders on request.
 * StorageFolderRefusal resolves the path with RealPath, tests the result against fixed lists
 * through IsSystemFolder, then compares it with the working folder, the program and the roots.
 * Those are resolved the same way first, so a link does not make one folder look like two.
 * MakeFolders does not repeat these checks.
 */
#include "vidadedav/pkg/httpapi/api/storage_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "lib/pkg/system/system.h"

namespace api {

namespace fs = std::filesystem;

namespace {

// Nothing of the system goes in these or below them.
constexpr std::string_view kSystemTrees[] = {
    "/etc",      "/proc",      "/sys",       "/dev",      "/bin",      "/sbin",         "/lib",
    "/lib32",    "/lib64",     "/libx32",    "/usr",      "/boot",     "/root",         "/run",
    "/var/lib",  "/var/log",   "/var/cache", "/var/spool", "/var/mail", "/var/run",     "/var/lock",
    "/var/backups", "/var/db", "/snap",      "/lost+found"};
// Shared by everyone: a folder of its own inside them is fine, they themselves are not.
constexpr std::string_view kSharedFolders[] = {"/home", "/tmp", "/var/tmp", "/var", "/mnt", "/media", "/srv", "/opt"};

// An ancestor (or the folder itself) of inner, element by element.
bool Holds(const fs::path& outer, const fs::path& inner) {
  // Whole elements are compared, so /var/lib holds /var/lib/x but not /var/library.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

std::string RealPath(const std::string& abs) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::path(abs), ec);
  return (ec ? fs::path(abs).lexically_normal() : r.lexically_normal()).string();
}

bool IsSystemFolder(const std::string& real, bool shared) {
  // Normalising keeps a trailing slash, so it is cut: otherwise "/tmp/" would not equal "/tmp",
  // and the parent of "/home/u/" would be "/home/u" instead of "/home".
  std::string s = fs::path(real).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return true;
  for (auto t : kSystemTrees)
    if (Holds(fs::path(t), fs::path(s))) return true;
  if (!shared) return false;
  for (auto f : kSharedFolders)
    if (s == f) return true;
  // A user's home as a whole.
  return fs::path(s).parent_path() == "/home";
}

std::string StorageFolderRefusal(const std::string& absPath, const std::vector<std::string>& roots) {
  fs::path lex = fs::path(absPath).lexically_normal();
  // Tested before resolving, which could tie a relative path to the working folder.
  if (absPath.empty() || !lex.is_absolute()) return "not absolute";
  fs::path p = RealPath(absPath);
  if (IsSystemFolder(p.string(), true)) return "a system or shared folder";
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // Only ancestors are refused: with the working folder /opt/app, /opt/app itself fails here while
  // /opt/app/rec passes.
  if (!ec && Holds(p, RealPath(cwd.string()))) return "it holds the working folder";
  const std::string exe = sys::Executable();
  if (!exe.empty() && Holds(p, RealPath(exe))) return "it holds the program";
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto abs = sys::Abs(root);
    // The order is reversed here: the root must hold p, and p may equal it. Without a usable root
    // every folder is refused.
    if (abs && Holds(RealPath(*abs), p)) return {};
  }
  return "outside the storage root";
}

std::string MakeFolders(const std::string& abs) {
  fs::path p = fs::path(abs).lexically_normal();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    int err = errno;
    std::error_code ec;
    // mkdir also reports EEXIST for a plain file, which becomes ENOTDIR. Trying mkdir first means
    // a folder made meanwhile by another process is no error.
    if (err == EEXIST && fs::is_directory(cur, ec)) continue;
    return std::error_code(err == EEXIST ? ENOTDIR : err, std::generic_category()).message();
  }
  return {};
}

}  // namespace api
