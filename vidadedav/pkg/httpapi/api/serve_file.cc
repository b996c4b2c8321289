#include "vidadedav/pkg/httpapi/api/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <memory>

namespace api {

namespace {

std::optional<int64_t> ParseNum(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string HttpDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// An open file that the connection may still send from after the handler returned.
struct OpenFile {
  int fd;
  ~OpenFile() { ::close(fd); }
};

}  // namespace

std::optional<ByteRange> ParseRange(std::string_view h, int64_t size) {
  if (h.empty()) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return ByteRange{};
  h.remove_prefix(kUnit.size());
  if (h.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return ByteRange{};
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  bool a_empty = a.find_first_not_of(' ') == std::string_view::npos;
  if (a_empty) {
    auto n = ParseNum(b);
    if (!n || *n == 0 || size == 0) return ByteRange{};
    int64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto start = ParseNum(a);
  if (!start || *start >= size) return ByteRange{};
  int64_t end = size - 1;
  if (b.find_first_not_of(' ') != std::string_view::npos) {
    auto e = ParseNum(b);
    if (!e || *e < *start) return ByteRange{};
    end = std::min(*e, size - 1);
  }
  return ByteRange{*start, end - *start + 1};
}

bool ServeContent(http::Context& c, const std::string& path) {
  // Non-blocking so that a FIFO in the folder cannot hold the handler; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  auto file = std::shared_ptr<OpenFile>(new OpenFile{fd});
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto& w = c.Writer();
  auto& h = w.Headers();
  int64_t size = st.st_size;
  if (h.Get("Content-Type").empty()) h.Set("Content-Type", "application/octet-stream");
  h.Set("Accept-Ranges", "bytes");
  h.Set("Last-Modified", HttpDateNow());
  ByteRange r{0, size};
  int status = 200;
  if (auto pr = ParseRange(c.GetHeader("Range"), size)) {
    if (pr->length == 0) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
      c.String(416, "invalid range: failed to overlap");
      return true;
    }
    r = *pr;
    status = 206;
    h.Set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                               std::to_string(size));
  }
  w.WriteHeader(status);
  w.WriteHeaderNow();
  // Sent from the file itself (sendfile on plain HTTP/1.x), not copied through a buffer.
  if (r.length > 0) w.WriteFile(fd, static_cast<uint64_t>(r.start), static_cast<uint64_t>(r.length), std::move(file));
  return true;
}

bool IsInside(const std::string& root, const std::string& path, bool allow_root) {
  namespace fs = std::filesystem;
  fs::path r = fs::path(root).lexically_normal(), p = fs::path(path).lexically_normal();
  std::string rs = r.string(), ps = p.string();
  while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
  while (ps.size() > 1 && ps.back() == '/') ps.pop_back();
  if (ps == rs) return allow_root;
  if (rs == "/") return ps.starts_with("/");
  return ps.size() > rs.size() && ps.starts_with(rs) && ps[rs.size()] == '/';
}

}  // namespace api
