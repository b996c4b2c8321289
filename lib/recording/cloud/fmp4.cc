#include "lib/recording/cloud/fmp4.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "lib/pkg/finder/finder.h"
#include "lib/pkg/logger/slog.h"
#include "lib/recording/cloud/index.h"

namespace cloud {

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(600);
constexpr auto kStoreExpiry = std::chrono::hours(8);

}  // namespace

namespace {

std::mutex gStoreMu;
std::shared_ptr<finder::Engine> gStore;

std::string RandomText(int n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // On the heap: a thread_local's storage is zeroed on every thread's stack when it starts.
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[pick(*rng)]);
  return s;
}

// A FILE over a store file; the store's own handle is closed with it.
std::FILE* Stream(finder::File& f, const char* mode) {
  int fd = ::dup(f.fd());
  if (fd < 0) return nullptr;
  std::FILE* s = ::fdopen(fd, mode);
  if (!s) ::close(fd);
  f.Close();
  return s;
}

}  // namespace

finder::Engine& DownloadStore() {
  std::lock_guard lk(gStoreMu);
  if (!gStore) {
    std::error_code ec;
    auto wd = std::filesystem::current_path(ec);
    gStore = finder::NewEngine((wd / "temporary" / "cloud_record_download").string(), kStoreExpiry);
  }
  return *gStore;
}

void SetDownloadStore(std::shared_ptr<finder::Engine> e) {
  std::lock_guard lk(gStoreMu);
  gStore = std::move(e);
}

std::expected<void, std::string> getFileByLink(const std::string& address, const Writer& w) {
  std::string copyErr;
  auto r = HttpGet(std::chrono::steady_clock::now() + kDownloadLimit, address, [&](std::string_view chunk) {
    auto ok = w(chunk);
    if (!ok) copyErr = ok.error();
    return bool(ok);
  });
  if (!copyErr.empty()) return std::unexpected("写入出错: " + copyErr);
  if (!r) return std::unexpected(r.error().Text());
  return {};
}

std::expected<void, std::string> DownloadFiles2(std::string_view playlist, int64_t start, int64_t end,
                                                const Progress& progress, std::string_view name) {
  auto report = [&](int64_t total, int64_t cur, const std::string& code, const std::string& err,
                    const std::string& out) {
    if (progress) progress(total, cur, code, err, out);
  };
  std::vector<std::string> links = GetLinksByM3u8(playlist);
  size_t mp4 = 0;
  for (const auto& l : links) mp4 += l.find(".mp4") != std::string::npos;
  if (mp4 && mp4 != links.size()) {
    report(100, 0, "0.2", std::string(kErrMixed), "");
    return std::unexpected(std::string(kErrMixed));
  }
  if (!links.empty() && mp4 == 0) {
    report(100, 0, "0.3", std::string(kErrTsOnly), "");
    return std::unexpected(std::string(kErrTsOnly));
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string work = fmt::format("{}_{}", us, RandomText(6));
  if (links.empty()) {
    report(100, 0, "0.4", std::string(kErrEmpty), "");
    return std::unexpected(std::string(kErrEmpty));
  }
  if (end < start) std::swap(start, end);
  finder::Engine& store = DownloadStore();
  const int64_t n = static_cast<int64_t>(links.size());
  // Every way out removes the part files; the output stays until the store expires it.
  struct Cleanup {
    finder::Engine& store;
    std::string work;
    int64_t n;
    ~Cleanup() {
      for (int64_t i = 0; i < n; ++i)
        if (auto p = store.Resolve(fmt::format("{}/{}.m4s", work, i))) ::unlink(p->c_str());
    }
  } cleanup{store, work, n};
  store.MkdirAll(work);
  std::string outRel = ValidPathElement(name) ? fmt::format("{}/{}", work, name)
                                              : fmt::format("{}/{}_{}_out.mp4", work, start, end);
  auto outFile = store.CreateFile(outRel);
  if (!outFile) {
    report(100, 0, "0.5", outFile.error(), "");
    return std::unexpected(outFile.error());
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(Stream(*outFile, "w+b"), &std::fclose);
  if (!out) {
    std::string e = std::strerror(errno);
    report(100, 0, "0.5", e, "");
    return std::unexpected(e);
  }
  Fmp4 merged(out.get());
  for (int64_t i = 0; i < n; ++i) {
    auto fail = [&](const std::string& e) {
      report(n + 1, i, "", e, "");
      return std::unexpected(e);
    };
    std::string partRel = fmt::format("{}/{}.m4s", work, i);
    auto partFile = store.CreateFile(partRel);
    if (!partFile) return fail(partFile.error());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> part(Stream(*partFile, "w+b"), &std::fclose);
    if (!part) return fail(std::strerror(errno));
    auto got = getFileByLink(links[static_cast<size_t>(i)], [&](std::string_view chunk) -> std::expected<void, std::string> {
      if (std::fwrite(chunk.data(), 1, chunk.size(), part.get()) != chunk.size())
        return std::unexpected(std::string(std::strerror(errno)));
      return {};
    });
    if (!got) return fail(got.error());
    if (std::fflush(part.get()) != 0) return fail(std::strerror(errno));
    if (auto r = merged.ProcessMP4(part.get()); !r) return fail(r.error());
    part.reset();
    if (auto p = store.Resolve(partRel)) ::unlink(p->c_str());  // the disk holds one part at a time
    report(n + 1, i, "", "", "");
  }
  if (std::fflush(out.get()) != 0) {
    std::string e = std::strerror(errno);
    report(n + 1, n, "", e, "");
    return std::unexpected(e);
  }
  report(n + 1, n + 1, "", "", outRel);
  return {};
}

}  // namespace cloud
