#include <unistd.h>

#include <cerrno>

#include "platform/http/buffered_writer.h"
#include "platform/http/response_writer.h"

namespace http {

namespace {

// Reads len bytes of fd from offset in pieces and hands each to put; false when the file
// ended early or could not be read.
template <class Put>
bool ReadPieces(int fd, std::uint64_t offset, std::uint64_t len, Put&& put) {
  char buf[65536];
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, std::min<std::uint64_t>(len, sizeof buf), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!put(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
    offset += static_cast<std::uint64_t>(n);
    len -= static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::size_t, std::error_code> ResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t len,
                                                                      std::shared_ptr<const void>) {
  std::size_t total = 0;
  std::error_code err;
  bool ok = ReadPieces(fd, offset, len, [&](std::string_view piece) {
    auto r = Write(piece);
    if (!r) {
      err = r.error();
      return false;
    }
    total += *r;
    return true;
  });
  if (!ok) return std::unexpected(err ? err : std::make_error_code(std::errc::io_error));
  return total;
}

std::expected<std::size_t, std::error_code> BufferedWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t len,
                                                                      std::shared_ptr<const void> keep) {
  if (!direct_body || size > 0 || streaming || !keep) return ResponseWriter::WriteFile(fd, offset, len, std::move(keep));
  WriteHeaderNow();
  file = std::make_shared<const FileBody>(FileBody{fd, offset, len, std::move(keep)});
  size = static_cast<std::int64_t>(len);
  return static_cast<std::size_t>(len);
}

void BufferedWriter::Materialize() {
  if (shared_keep) {
    body.assign(shared);
    shared = {};
    shared_keep.reset();
  }
  if (file) {
    auto f = std::move(file);
    file.reset();
    body.reserve(body.size() + f->len);
    if (!ReadPieces(f->fd, f->offset, f->len, [&](std::string_view piece) {
          body.append(piece);
          return true;
        })) {
      close_after = true;  // the file ended early: the client must not wait for the rest
      size = static_cast<std::int64_t>(body.size());
    }
  }
}

}  // namespace http

namespace http {

std::optional<DeferredAnswer> DeferAnswer(ResponseWriter& w) {
  auto* bw = dynamic_cast<BufferedWriter*>(&w.Unwrap());
  if (bw == nullptr || !bw->on_defer) return std::nullopt;
  return bw->on_defer();
}

}  // namespace http
