#include "vidadedav/pkg/hls/file_layer.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

namespace hls {

using filesystemlayer::FslType;
using filesystemlayer::IFileSystemLayer;
using vornikerrors::Error;

const Error ErrHls = Error::New("vaz.hls: fxxk");
const Error ErrHlsSessionNotFound = Error::New("vaz.hls: hls session not found");

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("hls");
  return l;
}

namespace {

// Written while the manager is built (before any muxer or handler runs), read afterwards.
struct Layers {
  std::unique_ptr<IFileSystemLayer> segment = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  std::unique_ptr<IFileSystemLayer> playlist = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  std::mutex mu;
  bool set = false;
};
Layers& L() {
  static Layers* l = new Layers();  // lives for the process: muxers may outlive static teardown
  return *l;
}

void ensureKind(std::unique_ptr<IFileSystemLayer>& slot, bool memory) {
  FslType want = memory ? filesystemlayer::FslTypeMemory : filesystemlayer::FslTypeDisk;
  if (!slot || slot->Type() != want) slot = filesystemlayer::FslFactory(want);
}

}  // namespace

IFileSystemLayer& SegmentLayer() { return *L().segment; }
IFileSystemLayer& PlaylistLayer() { return *L().playlist; }

void SetUseMemoryAsDiskFlag(bool memoryAsDisk, bool m3u8Memory, bool diskUseMmap) {
  Layers& l = L();
  std::lock_guard lk(l.mu);
  if (l.set) return;
  l.set = true;
  ensureKind(l.segment, memoryAsDisk);
  l.segment->WithMmap(diskUseMmap);
  ensureKind(l.playlist, m3u8Memory);
}

void ResetFileLayersForTesting() {
  Layers& l = L();
  std::lock_guard lk(l.mu);
  l.segment = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  l.playlist = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  l.set = false;
}

filesystemlayer::ReadResult ReadFile(const std::string& path, std::string_view fileType) {
  if (fileType == "m3u8") return PlaylistLayer().ReadFile(path);
  return SegmentLayer().ReadFile(path);
}

namespace {

// Disk playlists as last written or read, each checked against the file's identity (inode,
// size, change time) before it is served, so a file changed by anyone else is read anew.
class PlaylistCache {
 public:
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Id& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };
  static bool Stat(const std::string& path, Id& id) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
  }

  filesystemlayer::ReadResult Read(const std::string& path) {
    Id id;
    if (!Stat(path, id)) {
      Drop(path);
      return PlaylistLayer().ReadFile(path);  // the layer's own error text
    }
    {
      std::lock_guard lk(mu_);
      auto it = m_.find(path);
      if (it != m_.end() && it->second.trusted && it->second.id == id) return {*it->second.bytes, it->second.bytes, {}};
    }
    auto rr = PlaylistLayer().ReadFile(path);
    if (rr.err) return rr;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(rr.data.begin(), rr.data.end());
    // File times tick coarsely: a file changed in place within the same tick would look the
    // same, so what was read that soon after its change is read again next time.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t age_ns = (now.tv_sec - id.mtime.tv_sec) * 1'000'000'000LL + (now.tv_nsec - id.mtime.tv_nsec);
    Put(path, id, bytes, age_ns > 50'000'000);
    return {*bytes, bytes, {}};
  }
  // The process's own write (a new file renamed into place): the content is known, only its
  // identity is read.
  void Wrote(const std::string& path, std::span<const uint8_t> content) {
    Id id;
    if (!Stat(path, id)) return Drop(path);
    Put(path, id, std::make_shared<const std::vector<uint8_t>>(content.begin(), content.end()), true);
  }
  void Drop(const std::string& path) {
    std::lock_guard lk(mu_);
    m_.erase(path);
  }
  void DropBelow(const std::string& dir) {
    std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    std::lock_guard lk(mu_);
    std::erase_if(m_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }

 private:
  struct Entry {
    Id id;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    bool trusted = false;
  };
  void Put(const std::string& path, const Id& id, std::shared_ptr<const std::vector<uint8_t>> bytes, bool trusted) {
    std::lock_guard lk(mu_);
    m_[path] = Entry{id, std::move(bytes), trusted};
  }
  std::mutex mu_;
  std::unordered_map<std::string, Entry> m_;
};

PlaylistCache& Playlists() {
  static PlaylistCache* c = new PlaylistCache();
  return *c;
}

bool DiskPlaylists() { return PlaylistLayer().Type() == filesystemlayer::FslTypeDisk; }

}  // namespace

ServedFile OpenForServing(const std::string& path, std::string_view fileType) {
  ServedFile out;
  if (fileType == "m3u8") {
    out.bytes = DiskPlaylists() ? Playlists().Read(path) : PlaylistLayer().ReadFile(path);
    out.err = out.bytes.err;
    return out;
  }
  auto [f, err] = SegmentLayer().OpenForSending(path);
  if (err || f) {
    out.file = std::move(f);
    out.err = err;
    return out;
  }
  out.bytes = SegmentLayer().ReadFile(path);
  out.err = out.bytes.err;
  return out;
}

Error RemoveAll(const std::string& dir) {
  Error e1 = SegmentLayer().RemoveAll(dir);
  Error e2 = PlaylistLayer().RemoveAll(dir);
  Playlists().DropBelow(dir);
  return e1 ? e1 : e2;
}

// ---- Fragment ----

Error Fragment::OpenFile(const std::string& path) {
  auto [fp, err] = SegmentLayer().Create(path);
  if (err) return err;
  fp_ = std::move(fp);
  w_.clear();
  w_.reserve(kBufSize);
  err_ = {};
  return {};
}

Error Fragment::flush() {
  if (err_ || w_.empty()) return err_;
  auto [n, err] = fp_->Write(w_);
  if (err) err_ = err;
  w_.clear();
  return err_;
}

Error Fragment::WriteFile(std::span<const uint8_t> b) {
  if (!fp_) return vornikerrors::Wrap(ErrHls);
  if (err_) return err_;
  if (w_.size() + b.size() > kBufSize) {
    if (Error e = flush()) return e;
    if (b.size() >= kBufSize) {
      auto [n, err] = fp_->Write(b);
      if (err) err_ = err;
      return err_;
    }
  }
  w_.insert(w_.end(), b.begin(), b.end());
  return {};
}

Error Fragment::CloseFile() {
  if (!fp_) return {};
  Error ferr = flush();
  Error cerr = fp_->Close();
  fp_.reset();
  std::vector<uint8_t>().swap(w_);
  return ferr ? ferr : cerr;
}

// ---- playlists ----

Error writeM3u8File(std::span<const uint8_t> content, const std::string& path, const std::string& bak) {
  if (Error e = PlaylistLayer().WriteFile(bak, content, 0666)) return e;
  Error e = PlaylistLayer().Rename(bak, path);
  if (DiskPlaylists()) {
    if (e) Playlists().Drop(path);
    else Playlists().Wrote(path, content);
  }
  return e;
}

std::pair<std::string, Error> updateTargetDurationInM3u8(std::string content, int target) {
  static constexpr std::string_view kTag = "#EXT-X-TARGETDURATION:";
  size_t l = content.find(kTag);
  if (l == std::string::npos) return {std::move(content), vornikerrors::Wrap(ErrHls)};
  size_t r = content.find('\n', l);
  if (r == std::string::npos) return {std::move(content), vornikerrors::Wrap(ErrHls)};
  std::string_view num(content.data() + l + kTag.size(), r - l - kTag.size());
  int value = 0;
  const char* b = num.data();
  const char* e = num.data() + num.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, value);
  if (num.empty() || ec != std::errc() || p != e) {
    return {std::move(content),
            Error::New(fmt::format("strconv.Atoi: parsing \"{}\": {}", num,
                                   ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"))};
  }
  if (value >= target) return {std::move(content), Error()};
  std::string out = content.substr(0, l);
  out += fmt::format("{}{}", kTag, target);
  out.append(content, r, std::string::npos);
  return {std::move(out), Error()};
}

// ---- moves into the recording layout ----

namespace {

Error SysErr(const std::string& op, const std::string& a, const std::string& b, int e) {
  return Error::New(fmt::format("{} {} {}: {}", op, a, b, std::strerror(e)));
}

// Copies a disk file to another file system, then removes the source.
Error CopyThenRemove(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(to, ec);
    return Error::New(fmt::format("copy {} {}: {}", from, to, ec.message()));
  }
  std::filesystem::remove(from, ec);
  return {};
}

}  // namespace

Error MoveSegmentToDisk(const std::string& from, const std::string& to, uint32_t dirPerm) {
  filesystemlayer::FslDisk disk;
  std::string dir = std::filesystem::path(to).parent_path().string();
  if (Error e = disk.MkdirAll(dir, dirPerm)) return e;
  IFileSystemLayer& seg = SegmentLayer();
  if (seg.Type() == filesystemlayer::FslTypeDisk) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    int e = errno;
    if (e == EXDEV) return CopyThenRemove(from, to);
    return SysErr("rename", from, to, e);
  }
  auto rr = seg.ReadFile(from);
  if (rr.err) return rr.err;
  if (Error e = disk.WriteFile(to, rr.data, 0666)) {
    disk.Remove(to);
    return e;
  }
  return seg.Remove(from);
}

}  // namespace hls
