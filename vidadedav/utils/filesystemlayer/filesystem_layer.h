// One file interface for the segmented outputs, over the disk (optionally with memory-mapped
// reads shared by concurrent readers) or over process memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vidadedav/utils/concurrent/concurrent_map.h"
#include "vidadedav/utils/gommap/file_mmap.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace filesystemlayer {

extern const vornikerrors::Error ErrNotFound;  // "vornik filesystemlayer: not found"

enum FslType { FslTypeDisk = 1, FslTypeMemory = 2 };

class IFile {
 public:
  virtual ~IFile() = default;
  virtual vornikerrors::Error Close() = 0;
  virtual std::pair<size_t, vornikerrors::Error> Write(std::span<const uint8_t> b) = 0;
};

// Bytes of a read: a view kept valid by `keep` (a private copy, or the shared mapping).
struct ReadResult {
  std::span<const uint8_t> data;
  std::shared_ptr<const void> keep;
  vornikerrors::Error err;
};

// A file opened for a sender (sendfile): the descriptor closes with the last holder. The
// bytes stay readable when the name goes away meanwhile.
struct OpenedFile {
  int fd = -1;
  uint64_t size = 0;
  OpenedFile() = default;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
};

class IFileSystemLayer {
 public:
  virtual ~IFileSystemLayer() = default;
  virtual std::pair<std::unique_ptr<IFile>, vornikerrors::Error> Create(const std::string& name) = 0;
  virtual vornikerrors::Error MkdirAll(const std::string& path, uint32_t perm) = 0;
  virtual ReadResult ReadFile(const std::string& name) = 0;
  virtual vornikerrors::Error Remove(const std::string& name) = 0;
  virtual vornikerrors::Error RemoveAll(const std::string& path) = 0;
  virtual vornikerrors::Error Rename(const std::string& oldName, const std::string& newName) = 0;
  virtual FslType Type() const = 0;
  virtual void UnMmapReadFile(const std::string& name) = 0;
  virtual void WithMmap(bool on) = 0;
  virtual vornikerrors::Error WriteFile(const std::string& name, std::span<const uint8_t> b, uint32_t perm) = 0;
  // The open file for a sender that passes it on without reading it (plain disk files); null
  // with no error where ReadFile serves the bytes from memory (memory, mapped reads).
  virtual std::pair<std::shared_ptr<const OpenedFile>, vornikerrors::Error> OpenForSending(const std::string&) {
    return {nullptr, {}};
  }
};

class FslDisk final : public IFileSystemLayer {
 public:
  using Cache = concurrent::ConcurrentMap<std::string, std::shared_ptr<gommap::FileMmap>>;
  std::pair<std::unique_ptr<IFile>, vornikerrors::Error> Create(const std::string& name) override;
  vornikerrors::Error MkdirAll(const std::string& path, uint32_t perm) override;
  ReadResult ReadFile(const std::string& name) override;
  vornikerrors::Error Remove(const std::string& name) override;
  vornikerrors::Error RemoveAll(const std::string& path) override;
  vornikerrors::Error Rename(const std::string& oldName, const std::string& newName) override;
  FslType Type() const override { return FslTypeDisk; }
  void UnMmapReadFile(const std::string& name) override;
  void WithMmap(bool on) override;
  vornikerrors::Error WriteFile(const std::string& name, std::span<const uint8_t> b, uint32_t perm) override;
  std::pair<std::shared_ptr<const OpenedFile>, vornikerrors::Error> OpenForSending(const std::string& name) override;
  // Entries of the mapped-file cache (for tests and debug pages).
  size_t CachedCount();

 private:
  std::shared_ptr<Cache> GetCache();
  std::mutex mu_;  // guards the cache pointer
  std::shared_ptr<Cache> concurrentMap_;
};

class FslMemory final : public IFileSystemLayer {
 public:
  // Readers share the content without a copy: a write replaces it with a longer copy while
  // any reader still holds it, and appends in place only when nobody does. Once a sender asks
  // for it, the content moves into a sealed memory file (sendfile passes it on without a copy
  // through our hands) that readers share through one read-only mapping; a later write moves
  // it back into a buffer.
  struct File {
    std::shared_ptr<std::vector<uint8_t>> buf = std::make_shared<std::vector<uint8_t>>();
    std::shared_ptr<const OpenedFile> sent;  // with mapped: the content, buf then empty
    std::shared_ptr<const void> mapping;
    std::span<const uint8_t> mapped;
    // Back to a buffer (lock held): the content as it is, and no memory file.
    void Unseal();
  };
  std::pair<std::unique_ptr<IFile>, vornikerrors::Error> Create(const std::string& name) override;
  vornikerrors::Error MkdirAll(const std::string&, uint32_t) override { return {}; }
  ReadResult ReadFile(const std::string& name) override;
  vornikerrors::Error Remove(const std::string& name) override;
  vornikerrors::Error RemoveAll(const std::string& path) override;
  vornikerrors::Error Rename(const std::string& oldName, const std::string& newName) override;
  FslType Type() const override { return FslTypeMemory; }
  void UnMmapReadFile(const std::string&) override {}
  void WithMmap(bool) override {}
  vornikerrors::Error WriteFile(const std::string& name, std::span<const uint8_t> b, uint32_t perm) override;
  // The content as a memory file; null without error for an empty file or where the system
  // gives no memory file (ReadFile serves it then).
  std::pair<std::shared_ptr<const OpenedFile>, vornikerrors::Error> OpenForSending(const std::string& name) override;

  std::mutex mu_;  // guards files_ and every file's content
 private:
  std::unordered_map<std::string, std::shared_ptr<File>> files_;
};

std::unique_ptr<IFileSystemLayer> FslFactory(FslType t);

}  // namespace filesystemlayer
