#include "lib/pkg/finder/finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/pkg/logger/slog.h"
#include "lib/pkg/system/system.h"

namespace finder {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> File::Read(std::size_t n) {
  std::string buf(n, '\0');
  for (;;) {
    ssize_t got = ::read(fd_, buf.data(), n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::string("read: ") + std::strerror(errno));
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }
}

namespace {

// Opens name below the folder dir one item at a time, none of them a link (for kernels
// without openat2).
int OpenEachBelow(int dir, const std::string& name, int flags) {
  std::size_t i = 0;
  int at = ::dup(dir);
  while (at >= 0) {
    std::size_t j = name.find('/', i);
    std::string item = name.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (j == std::string::npos) {
      int fd = ::openat(at, item.c_str(), flags | O_NOFOLLOW);
      int e = errno;
      ::close(at);
      errno = e;
      return fd;
    }
    int next = item.empty() || item == "." ? ::dup(at) : ::openat(at, item.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(at);
    errno = e;
    at = next;
    i = j + 1;
  }
  return -1;
}

std::string Err(std::string_view op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

std::expected<File, std::string> Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Err("open", path));
  return File(fd);
}

using WallTime = std::chrono::system_clock::time_point;

WallTime ModTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(d));
}

// Lexical walk without following links. visit returns false to stop the whole walk.
template <class F>
bool Walk(const std::string& dir, F&& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return true;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string p = dir.back() == '/' ? dir + n : dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!Walk(p, visit)) return false;
      continue;
    }
    if (!visit(p, n, st)) return false;
  }
  return true;
}

}  // namespace

Engine::Engine(std::string root, std::chrono::nanoseconds expire, Options opt)
    : clock_(opt.clock ? std::move(opt.clock) : conc::SystemClockPtr()), on_pass_end_(std::move(opt.on_pass_end)) {
  s_.prefix = std::move(root);
  s_.expire = expire;
  std::error_code ec;
  std::filesystem::create_directories(s_.prefix, ec);  // a failure shows in later operations
  std::tie(ctx_, cancel_) = conc::WithCancel(conc::Background());
  g_ = conc::New(std::make_shared<conc::DefaultTracer>());
  g_->GoRun([this] { SweepLoop(); });
  g_->GoRun([this] { GuardLoop(); });
}

Engine::~Engine() { Close(); }

void Engine::Close() {
  if (closed_.exchange(true)) return;
  cancel_();
  g_->Wait();
}

Engine::Settings Engine::Snapshot() const {
  std::lock_guard lk(mu_);
  return s_;
}

Engine& Engine::SetPrefix(std::string root) {
  std::lock_guard lk(mu_);
  s_.prefix = std::move(root);
  return *this;
}
Engine& Engine::SetExpire(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  s_.expire = d;
  return *this;
}
Engine& Engine::SetDiskUsagePercentLimit(float percent) {
  std::lock_guard lk(mu_);
  s_.limit = percent;
  return *this;
}
Engine& Engine::SetDeleteElements(int n) {
  std::lock_guard lk(mu_);
  s_.delete_elements = n;
  return *this;
}
Engine& Engine::SetDeadlineDuration(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  s_.period = d;
  return *this;
}
std::string Engine::Prefix() const {
  std::lock_guard lk(mu_);
  return s_.prefix;
}

void Engine::OverWrite(int) { limit_.TrySend(0); }

std::expected<std::pair<File, std::int64_t>, std::string> OpenBelow(const std::string& root, std::string_view name) {
  std::string rel(name);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  auto fail = [&](int e) { return std::unexpected("open " + rel + ": " + std::strerror(e)); };
  if (rel.empty()) return fail(ENOENT);
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t j = std::min(rel.find('/', i), rel.size());
    if (rel.compare(i, j - i, "..") == 0 && j - i == 2) return std::unexpected("invalid path: " + rel);
    i = j + 1;
  }
  File dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return fail(errno);
  // Not blocking: a FIFO planted in the folder must not hold the request.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir.fd(), rel.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = OpenEachBelow(dir.fd(), rel, flags);
  if (fd < 0) return fail(errno);
  File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected("open " + rel + ": not a file");
  return std::pair{std::move(f), static_cast<std::int64_t>(st.st_size)};
}

std::expected<std::string, std::string> Engine::Resolve(std::string_view name) const {
  if (!name.empty() && name.front() == '/') return std::unexpected("invalid path: absolute name " + std::string(name));
  // No ".." element at all: a name always stays below the root.
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return std::unexpected("invalid path: " + std::string(name));
    i = j + 1;
  }
  return sys::Clean(Prefix() + "/" + std::string(name));
}

std::expected<void, std::string> Engine::WriteFile(std::string_view name, std::string_view data) {
  auto p = Resolve(name);
  if (!p) return std::unexpected(p.error());
  auto f = Open(*p, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!f) return std::unexpected(f.error());
  return f->Write(data);
}

std::expected<std::string, std::string> Engine::ReadFile(std::string_view name) {
  if (name.empty()) return std::unexpected("文件不存在");
  auto p = Resolve(name);
  if (!p) return std::unexpected(p.error());
  auto f = Open(*p, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error());
  std::string out;
  for (;;) {
    auto chunk = f->Read(64 * 1024);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

Engine& Engine::MkdirAll(std::string_view name) {
  auto p = Resolve(name);
  if (!p) return *this;
  // mkdir -p with mode 0755 for every new folder; failures are ignored.
  for (std::size_t i = 1; i <= p->size(); ++i) {
    if (i == p->size() || (*p)[i] == '/') ::mkdir(p->substr(0, i).c_str(), 0755);
  }
  return *this;
}

std::expected<File, std::string> Engine::CreateFile(std::string_view name) {
  auto p = Resolve(name);
  if (!p) return std::unexpected(p.error());
  return Open(*p, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

std::expected<std::pair<File, std::int64_t>, std::string> Engine::OpenRegular(std::string_view name) const {
  if (auto p = Resolve(name); !p) return std::unexpected(p.error());
  return OpenBelow(Prefix(), name);
}

std::expected<File, std::string> Engine::OpenFile(std::string_view name) {
  auto p = Resolve(name);
  if (!p) return std::unexpected(p.error());
  return Open(*p, O_RDONLY, 0);
}

std::expected<FileTag, std::string> Engine::Find(std::string_view name, bool read) {
  FileTag tag;
  bool found = false;
  Walk(Prefix(), [&](const std::string& path, const std::string& base, const struct stat& st) {
    if (!std::string_view(path).ends_with(name)) return true;
    tag.Name = base;
    tag.ModTime = ModTime(st);
    tag.Path = path;
    found = true;
    return false;
  });
  if (!found) return std::unexpected(std::string(kEOF));
  if (!read) return tag;
  std::string path = std::move(tag.Path);
  tag.Path.clear();
  auto f = Open(path, O_RDONLY, 0);
  if (!f) return std::unexpected(f.error());
  for (;;) {
    auto chunk = f->Read(64 * 1024);
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) break;
    tag.Data += *chunk;
  }
  return tag;
}

std::expected<FileTag, std::string> Engine::FindFile(std::string_view name) { return Find(name, true); }
std::expected<FileTag, std::string> Engine::FindFileInfo(std::string_view name) { return Find(name, false); }

void Engine::Sweep() {
  Settings s = Snapshot();
  auto now = clock_->WallNow();
  DIR* d = ::opendir(s.prefix.c_str());
  if (!d) {
    slog::Error("deadline", slog::Err(Err("lstat", s.prefix)));
    return;
  }
  ::closedir(d);
  Walk(s.prefix, [&](const std::string& path, const std::string&, const struct stat& st) {
    if (now - ModTime(st) > s.expire) ::unlink(path.c_str());  // failures: tried again next time
    return true;
  });
}

void Engine::SweepLoop() {
  auto period = Snapshot().period;
  while (clock_->Sleep(ctx_, period)) {
    Sweep();
    period = Snapshot().period;
  }
}

void Engine::DiskUsagePass() {
  Settings s = Snapshot();
  auto files = sys::GlobFiles(s.prefix);
  if (!files) {
    slog::Error("GlobFiles", slog::Err(files.error()));
    return;
  }
  // A step below 1 would never shrink the list; one file per step then.
  int step = s.delete_elements < 1 ? 1 : s.delete_elements;
  std::size_t front = 0;
  for (;;) {
    auto usage = sys::DiskUsagePercent(s.prefix);
    if (!usage) {
      slog::Error("DiskUsagePercent", slog::Err(usage.error()));
      return;
    }
    if (s.limit > static_cast<float>(*usage)) return;
    // A view of the rest: each step costs only the files it removes.
    std::size_t tried = 0;
    auto n = sys::CleanOldFiles(std::span<const sys::FileInfo>(*files).subspan(front), step, &tried);
    if (!n) {
      slog::Error("CleanOldFiles", slog::Err(n.error()));
      return;
    }
    // Past the files that failed too: each is tried once per pass.
    front += tried;
    if (*n < step || front >= files->size()) return;
  }
}

void Engine::GuardLoop() {
  while (limit_.Recv(ctx_)) {
    DiskUsagePass();
    if (on_pass_end_) on_pass_end_();
  }
}

std::shared_ptr<Engine> NewEngine(std::string root, std::chrono::nanoseconds expire, Options opt) {
  return std::make_shared<Engine>(std::move(root), expire, std::move(opt));
}

}  // namespace finder
