#include "vidadedav/pkg/dash/file_layer.h"

#include <mutex>

namespace dash {

using filesystemlayer::FslType;
using filesystemlayer::IFileSystemLayer;
using vornikerrors::Error;

const Error ErrDash = Error::New("vaz.dash: fxxk");

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("dash");
  return l;
}

namespace {

// Chosen while the manager is built, before any muxer or handler runs.
struct Stores {
  std::unique_ptr<IFileSystemLayer> segment = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  std::unique_ptr<IFileSystemLayer> mpd = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  std::mutex mu;
  bool set = false;
};
Stores& S() {
  static Stores* s = new Stores();  // never destroyed: muxers may outlive static teardown
  return *s;
}

void replaceIfOtherKind(std::unique_ptr<IFileSystemLayer>& slot, bool memory) {
  FslType want = memory ? filesystemlayer::FslTypeMemory : filesystemlayer::FslTypeDisk;
  if (slot->Type() != want) slot = filesystemlayer::FslFactory(want);
}

}  // namespace

IFileSystemLayer& SegmentLayer() { return *S().segment; }
IFileSystemLayer& MpdLayer() { return *S().mpd; }

void SetUseMemoryAsDiskFlag(bool memoryAsDisk, bool mpdMemory, bool diskUseMmap) {
  Stores& s = S();
  std::lock_guard lk(s.mu);
  if (s.set) return;
  s.set = true;
  replaceIfOtherKind(s.segment, memoryAsDisk);
  replaceIfOtherKind(s.mpd, mpdMemory);
  s.segment->WithMmap(diskUseMmap);
}

void ResetFileLayersForTesting() {
  Stores& s = S();
  std::lock_guard lk(s.mu);
  s.segment = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  s.mpd = filesystemlayer::FslFactory(filesystemlayer::FslTypeDisk);
  s.set = false;
}

filesystemlayer::ReadResult ReadFile(const std::string& path, std::string_view fileType) {
  return fileType == "mpd" ? MpdLayer().ReadFile(path) : SegmentLayer().ReadFile(path);
}

Error RemoveAll(const std::string& dir) {
  Error segErr = SegmentLayer().RemoveAll(dir);
  Error mpdErr = MpdLayer().RemoveAll(dir);
  return segErr ? segErr : mpdErr;
}

Error WriteMpdFile(std::string_view content, const std::string& path, const std::string& bak) {
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  if (Error e = MpdLayer().WriteFile(bak, b, 0666)) return e;
  return MpdLayer().Rename(bak, path);
}

Error Fragment::OpenFile(const std::string& path) {
  auto [fp, err] = SegmentLayer().Create(path);
  if (err) return err;
  fp_ = std::move(fp);
  w_.clear();
  err_ = {};
  return {};
}

Error Fragment::WriteFile(std::span<const uint8_t> b) {
  if (!fp_) return vornikerrors::Wrap(ErrDash);
  while (!err_ && !b.empty()) {
    if (w_.empty() && b.size() >= kBufSize) {
      // Nothing buffered and a whole buffer's worth: no copy.
      if (auto [n, e] = fp_->Write(b); e) err_ = e;
      break;
    }
    size_t take = std::min(b.size(), kBufSize - w_.size());
    w_.insert(w_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
    b = b.subspan(take);
    if (w_.size() == kBufSize) {
      if (auto [n, e] = fp_->Write(w_); e) err_ = e;
      w_.clear();
    }
  }
  return err_;
}

Error Fragment::CloseFile() {
  if (!fp_) return err_;
  if (!err_ && !w_.empty()) {
    if (auto [n, e] = fp_->Write(w_); e) err_ = e;
  }
  Error closeErr = fp_->Close();
  fp_.reset();
  std::vector<uint8_t>().swap(w_);
  if (!err_) err_ = closeErr;
  return err_;
}

}  // namespace dash
