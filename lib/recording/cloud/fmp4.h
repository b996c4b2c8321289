// Merged downloads: the fMP4 segments of a playlist appended into one MP4 file with one
// ftyp and one moov, each track's decode times running on from its own previous fragment.
// Written part by part: memory stays at one box header, whatever the file's size.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/recording/cloud/s3.h"

namespace finder {
class Engine;
}

namespace cloud {

// Error texts of a merged download.
inline constexpr std::string_view kErrMixed = "MP4/TS 混合流禁止下载";
inline constexpr std::string_view kErrTsOnly = "TS 不支持下载";
inline constexpr std::string_view kErrEmpty = "此时间段没有录像";
inline constexpr std::string_view kErrTfdt = "invalid tfdt box";

// (total, current, code, error text, output path relative to the download store's root).
using Progress = std::function<void(int64_t total, int64_t current, const std::string& code,
                                    const std::string& errText, const std::string& output)>;

// The state of one merged download.
class Fmp4 {
 public:
  // Boxes go to out (opened for writing); out stays the caller's.
  explicit Fmp4(std::FILE* out);
  // Appends one part file (readable, seekable).
  std::expected<void, std::string> ProcessMP4(std::FILE* part);
  // Bytes written so far.
  uint64_t Written() const { return written_; }

 private:
  struct State;
  std::expected<void, std::string> Walk(std::FILE* part, uint64_t from, uint64_t to, int depth);
  std::expected<void, std::string> Copy(std::FILE* part, uint64_t at, uint64_t size);
  std::expected<void, std::string> Put(const void* p, size_t n);
  std::expected<void, std::string> ReadMoovDefaults(std::FILE* part, uint64_t from, uint64_t to);

  std::FILE* wr_;
  uint64_t written_ = 0;
  std::shared_ptr<State> st_;
};

// The download store: temporary/cloud_record_download under the working folder, files
// removed 8 h after their last change. Made on first use.
finder::Engine& DownloadStore();
// Replaces the store (tests); nullptr restores the default on next use.
void SetDownloadStore(std::shared_ptr<finder::Engine> e);

// Merges the MP4 links of the playlist into <work folder>/<name> in the download store
// (name: one plain file name; empty or not plain: "<start>_<end>_out.mp4"), reporting
// progress after every part; part files are removed on every way out.
std::expected<void, std::string> DownloadFiles2(std::string_view playlist, int64_t start, int64_t end,
                                                const Progress& progress, std::string_view name = {});

// GETs the address (600 s limit) and copies the body into w whatever the status.
std::expected<void, std::string> getFileByLink(const std::string& address, const Writer& w);

}  // namespace cloud
