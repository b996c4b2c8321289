/*
 * Stores named files either on disk or in process memory behind one interface, chosen by
 * FslFactory. Disk reads return a private copy, or a view of a shared mapping when the mapped-file
 * cache is on; such a successful read is paired with a later UnMmapReadFile. Memory files live in
 * a map under one mutex, and their bytes move between a growable buffer and a sealed memory file
 * as writers and senders need them. Views handed to readers stay valid through the shared pointer
 * returned with them.
 */
#include "vidadedav/utils/filesystemlayer/filesystem_layer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace filesystemlayer {

using vornikerrors::Error;
namespace fs = std::filesystem;

const Error ErrNotFound = Error::New("vornik filesystemlayer: not found");

namespace {

// Reads errno, so call it before any other system call, such as a close, can change it.
Error Sys(const std::string& op, const std::string& name) {
  return Error::New(op + " " + name + ": " + std::strerror(errno));
}

// Writes all of b; what went out before a failure (errno tells why).
size_t WriteAll(int fd, std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t w = ::write(fd, b.data() + done, b.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  return done;
}

// Owns the descriptor; -1 marks it closed, so the destructor closes a file that Close was not
// called on.
class DiskFile final : public IFile {
 public:
  DiskFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~DiskFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Close() override {
    if (fd_ < 0) return Error::New("close " + name_ + ": file already closed");
    int r = ::close(fd_);
    // Set even when close fails, so the destructor cannot close the same number again after it may
    // have been reused.
    fd_ = -1;
    return r == 0 ? Error() : Sys("close", name_);
  }
  std::pair<size_t, Error> Write(std::span<const uint8_t> b) override {
    size_t done = WriteAll(fd_, b);
    return {done, done == b.size() ? Error() : Sys("write", name_)};
  }

 private:
  int fd_;
  std::string name_;
};

// Shares the File with the map, so a handle still writes to it after a rename or removal. The
// layer is held by plain pointer and must outlive the handle. Written bytes are visible to readers
// at once, without waiting for Close.
class MemFile final : public IFile {
 public:
  MemFile(FslMemory* layer, std::shared_ptr<FslMemory::File> f) : layer_(layer), f_(std::move(f)) {}
  Error Close() override { return {}; }
  std::pair<size_t, Error> Write(std::span<const uint8_t> b) override {
    std::lock_guard lk(layer_->mu_);
    // While the content is sealed buf is empty, so it must be moved back first or the append would
    // lose the earlier bytes.
    f_->Unseal();
    auto& cur = f_->buf;
    // Readers take their reference under this lock, so a count of one means nobody else
    // holds the bytes and none can start to now.
    if (cur.use_count() > 1) {
      // Growing the vector in place could move bytes a reader is looking at. With 100 bytes held
      // by a reader and 20 more written, the file gets a new buffer of 120 and the reader keeps
      // its 100.
      auto next = std::make_shared<std::vector<uint8_t>>();
      next->reserve(cur->size() + b.size());
      next->assign(cur->begin(), cur->end());
      cur = std::move(next);
    }
    cur->insert(cur->end(), b.begin(), b.end());
    return {b.size(), {}};
  }

 private:
  FslMemory* layer_;
  std::shared_ptr<FslMemory::File> f_;
};

}  // namespace

OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

// ---- disk ----

std::pair<std::shared_ptr<const OpenedFile>, Error> FslDisk::OpenForSending(const std::string& name) {
  // With mapped reads on, null without an error sends the caller to ReadFile.
  if (GetCache()) return {nullptr, {}};
  auto f = std::make_shared<OpenedFile>();
  f->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  // From here on the early returns need no close: the descriptor goes with f.
  if (f->fd < 0) return {nullptr, Sys("open", name)};
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return {nullptr, Sys("stat", name)};
  if (!S_ISREG(st.st_mode)) return {nullptr, Error::New("read " + name + ": not a regular file")};
  f->size = static_cast<uint64_t>(st.st_size);
  return {f, {}};
}

std::pair<std::unique_ptr<IFile>, Error> FslDisk::Create(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, Sys("open", name)};
  return {std::make_unique<DiskFile>(fd, name), Error()};
}

// Collects the missing directories from the deepest up, then creates them from the top down. For
// /a/b/c where only /a exists, missing holds /a/b/c and /a/b, and /a/b is made first.
Error FslDisk::MkdirAll(const std::string& path, uint32_t perm) {
  std::error_code ec;
  fs::path p(path);
  std::vector<fs::path> missing;
  for (fs::path cur = p; !cur.empty() && !fs::exists(cur, ec); cur = cur.parent_path()) {
    missing.push_back(cur);
    // The root is its own parent, so without this stop the loop could run forever.
    if (cur == cur.parent_path()) break;
  }
  // EEXIST is accepted because another caller may create the same directory in between; the check
  // below still catches a final path that is not a directory.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), perm) != 0 && errno != EEXIST) return Sys("mkdir", it->string());
  if (!fs::is_directory(p, ec)) return Error::New("mkdir " + path + ": not a directory");
  return {};
}

// The returned pointer keeps the map alive for the caller even if WithMmap(false) drops it
// meanwhile.
std::shared_ptr<FslDisk::Cache> FslDisk::GetCache() {
  std::lock_guard lk(mu_);
  return concurrentMap_;
}

void FslDisk::WithMmap(bool on) {
  std::lock_guard lk(mu_);
  if (on) {
    // Switching on twice keeps the present cache and its reader counts.
    if (!concurrentMap_) concurrentMap_ = std::make_shared<Cache>();
  } else {
    concurrentMap_.reset();
  }
}

size_t FslDisk::CachedCount() {
  auto c = GetCache();
  return c ? c->Count() : 0;
}

ReadResult FslDisk::ReadFile(const std::string& name) {
  auto cache = GetCache();
  if (!cache) {
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, nullptr, Sys("open", name)};
    auto v = std::make_shared<std::vector<uint8_t>>();
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Built before the close, which may overwrite errno.
        Error e = Sys("read", name);
        ::close(fd);
        return {{}, nullptr, e};
      }
      if (n == 0) break;
      v->insert(v->end(), buf, buf + n);
    }
    ::close(fd);
    std::span<const uint8_t> d(*v);
    return {d, v, {}};
  }
  // Find or add the entry and count this reader in one locked step.
  auto fm = cache->Upsert(name, nullptr,
                          [&](bool exists, const std::shared_ptr<gommap::FileMmap>& old,
                              const std::shared_ptr<gommap::FileMmap>&) {
                            auto e = exists ? old : std::make_shared<gommap::FileMmap>(name);
                            e->AddReader();
                            return e;
                          });
  auto [bytes, err] = fm->ReadFile();
  if (err) {
    // A failed read keeps no reader: its caller never releases, and the segment must become
    // readable once the file exists.
    UnMmapReadFile(name);
    return {{}, nullptr, err};
  }
  return {bytes, fm, {}};
}

// Gives back one reader counted by ReadFile. The entry stays in the map until UnReadFile reports
// true; an unknown name, or mapping switched off, makes this a no-op.
void FslDisk::UnMmapReadFile(const std::string& name) {
  auto cache = GetCache();
  if (!cache) return;
  std::shared_ptr<gommap::FileMmap> released;
  cache->RemoveCbFn(name, [&](const std::string&, const std::shared_ptr<gommap::FileMmap>& v, bool exists) {
    if (!exists || !v) return false;
    if (v->UnReadFile()) {
      released = v;
      return true;
    }
    return false;
  });
  // The mapping goes when its last holder lets go (outside the shard lock).
  released.reset();
}

Error FslDisk::Remove(const std::string& name) {
  if (::remove(name.c_str()) != 0) return Sys("remove", name);
  return {};
}

Error FslDisk::RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Error::New("unlinkat " + path + ": " + ec.message());
  return {};
}

Error FslDisk::Rename(const std::string& oldName, const std::string& newName) {
  if (::rename(oldName.c_str(), newName.c_str()) != 0) return Sys("rename " + oldName, newName);
  return {};
}

// perm matters only when the file is created, and the umask still applies. The file is closed even
// after a failed write, and the write error takes precedence over the close error.
Error FslDisk::WriteFile(const std::string& name, std::span<const uint8_t> b, uint32_t perm) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Sys("open", name);
  DiskFile f(fd, name);
  auto [n, err] = f.Write(b);
  Error cerr = f.Close();
  return err ? err : cerr;
}

// ---- memory ----

void FslMemory::File::Unseal() {
  if (!mapping) return;
  // The copy must come before the resets, since mapped points into mapping. Senders and readers
  // holding the old memory file or mapping keep them.
  buf = std::make_shared<std::vector<uint8_t>>(mapped.begin(), mapped.end());
  sent.reset();
  mapping.reset();
  mapped = {};
}

namespace {

// A sealed memory file with the bytes, and a read-only mapping of it; nothing where the
// system refuses any step.
struct Sealed {
  std::shared_ptr<const OpenedFile> file;
  std::shared_ptr<const void> mapping;
};

// b must not be empty, because a mapping of length zero fails. On a failed step the descriptor
// closes with f.
Sealed SealInMemoryFile(std::span<const uint8_t> b) {
  auto f = std::make_shared<OpenedFile>();
  f->fd = ::memfd_create("segment", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (f->fd < 0 || WriteAll(f->fd, b) != b.size()) return {};
  // The bytes have to be written before this, as the seals forbid later writes and size changes,
  // and F_SEAL_SEAL forbids changing the seals.
  if (::fcntl(f->fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  void* p = ::mmap(nullptr, b.size(), PROT_READ, MAP_SHARED, f->fd, 0);
  if (p == MAP_FAILED) return {};
  f->size = b.size();
  const size_t n = b.size();
  // The mapping does not depend on the descriptor staying open, so the two have separate owners.
  // The deleter carries the length that munmap needs.
  return {f, std::shared_ptr<const void>(p, [n](const void* q) { ::munmap(const_cast<void*>(q), n); })};
}

}  // namespace

std::pair<std::shared_ptr<const OpenedFile>, Error> FslMemory::OpenForSending(const std::string& name) {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  {
    std::lock_guard lk(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return {nullptr, ErrNotFound};
    if (it->second->sent) return {it->second->sent, {}};
    // Holding this reference makes a concurrent Write replace the buffer instead of appending in
    // place, which is what lets the pointer comparison below detect a change.
    bytes = it->second->buf;
  }
  if (bytes->empty()) return {nullptr, {}};
  // Made outside the lock; kept only if the content did not change meanwhile.
  Sealed s = SealInMemoryFile(*bytes);
  if (!s.file) return {nullptr, {}};
  std::lock_guard lk(mu_);
  auto it = files_.find(name);
  // If the name was removed meanwhile, the sender still gets the bytes as they were when it asked.
  if (it == files_.end()) return {s.file, {}};
  File& f = *it->second;
  // Another sender sealed the same file first; share its memory file and let this one go.
  if (f.sent) return {f.sent, {}};
  // The content was replaced during sealing: this sender gets its earlier snapshot, and the newer
  // content stays in the buffer.
  if (f.buf != bytes) return {s.file, {}};
  f.sent = s.file;
  f.mapping = std::move(s.mapping);
  f.mapped = std::span<const uint8_t>(static_cast<const uint8_t*>(f.mapping.get()), s.file->size);
  f.buf = std::make_shared<std::vector<uint8_t>>();  // readers of the buffer keep it
  return {f.sent, {}};
}

std::pair<std::unique_ptr<IFile>, Error> FslMemory::Create(const std::string& name) {
  std::lock_guard lk(mu_);
  // A new name yields a null pointer here. An existing File is reset in place, so older write
  // handles go on writing to the same content.
  auto& f = files_[name];
  if (f) {
    *f = File();  // empty again; readers and senders keep what they have
  } else {
    f = std::make_shared<File>();
  }
  return {std::make_unique<MemFile>(this, f), Error()};
}

ReadResult FslMemory::ReadFile(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return {{}, nullptr, ErrNotFound};
  if (it->second->mapping) return {it->second->mapped, it->second->mapping, {}};
  // This reference, taken under the lock, raises the use count that Write checks, so the view is
  // never appended to in place.
  std::shared_ptr<const std::vector<uint8_t>> shared = it->second->buf;
  std::span<const uint8_t> d(*shared);
  return {d, shared, {}};
}

Error FslMemory::Remove(const std::string& name) {
  std::lock_guard lk(mu_);
  if (files_.erase(name) == 0) return ErrNotFound;
  return {};
}

Error FslMemory::RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // The slash keeps siblings apart: removing out/a erases out/a/1 but not out/ab.
  std::string prefix = path.back() == '/' ? path : path + "/";
  std::lock_guard lk(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->first.starts_with(prefix)) it = files_.erase(it);
    else ++it;
  }
  return {};
}

Error FslMemory::Rename(const std::string& oldName, const std::string& newName) {
  std::lock_guard lk(mu_);
  auto it = files_.find(oldName);
  if (it == files_.end()) return ErrNotFound;
  // Keeps the File alive across the erase, so renaming a name to itself also works. A file already
  // at newName is replaced.
  auto f = it->second;
  files_.erase(it);
  files_[newName] = std::move(f);
  return {};
}

// Create and Write each take mu_ themselves, so it must not be held here. Readers may see the file
// empty between the two.
Error FslMemory::WriteFile(const std::string& name, std::span<const uint8_t> b, uint32_t) {
  auto [f, err] = Create(name);
  f->Write(b);
  return f->Close();
}

// Any value other than FslTypeMemory gives the disk layer.
std::unique_ptr<IFileSystemLayer> FslFactory(FslType t) {
  if (t == FslTypeMemory) return std::make_unique<FslMemory>();
  return std::make_unique<FslDisk>();
}

}  // namespace filesystemlayer
