#include "vidadedav/pkg/hls/file_layer.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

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

Error RemoveAll(const std::string& dir) {
  Error e1 = SegmentLayer().RemoveAll(dir);
  Error e2 = PlaylistLayer().RemoveAll(dir);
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
  return PlaylistLayer().Rename(bak, path);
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
