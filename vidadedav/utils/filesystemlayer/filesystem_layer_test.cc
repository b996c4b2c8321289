#include "vidadedav/utils/filesystemlayer/filesystem_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace filesystemlayer;

namespace {
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string S(const ReadResult& r) { return std::string(r.data.begin(), r.data.end()); }

class DiskDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fsl_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& n) { return (dir_ / n).string(); }
  fs::path dir_;
};
}  // namespace

TEST(FslMemory, RemoveAllTakesOnlyWhatIsBelowThePath) {
  for (std::string path : {"a/b", "a/b/"}) {
    FslMemory m;
    for (auto n : {"a/b/x.ts", "a/b/c/y.ts", "a/b", "a/bc/z.ts"}) ASSERT_FALSE(m.WriteFile(n, B("1"), 0644));
    EXPECT_FALSE(m.RemoveAll(path));
    EXPECT_TRUE(m.ReadFile("a/b/x.ts").err == ErrNotFound);
    EXPECT_TRUE(m.ReadFile("a/b/c/y.ts").err == ErrNotFound);
    EXPECT_FALSE(m.ReadFile("a/b").err);
    EXPECT_FALSE(m.ReadFile("a/bc/z.ts").err);
    EXPECT_FALSE(m.RemoveAll(""));
  }
}

TEST(FslMemory, CreateEmptiesAndEarlierHandlesShareTheContent) {
  FslMemory m;
  auto [h1, e1] = m.Create("s.ts");
  h1->Write(B("old"));
  auto [h2, e2] = m.Create("s.ts");
  EXPECT_EQ(S(m.ReadFile("s.ts")), "");
  h1->Write(B("A"));
  h2->Write(B("B"));
  EXPECT_EQ(S(m.ReadFile("s.ts")), "AB");
  EXPECT_FALSE(m.MkdirAll("any/where", 0755));
}

TEST(FslMemory, RenameRemoveAndMissingNames) {
  FslMemory m;
  m.WriteFile("a", B("1"), 0);
  m.WriteFile("b", B("2"), 0);
  EXPECT_FALSE(m.Rename("a", "b"));
  EXPECT_EQ(S(m.ReadFile("b")), "1");
  EXPECT_TRUE(m.Rename("zz", "b") == ErrNotFound);
  EXPECT_EQ(S(m.ReadFile("b")), "1");
  EXPECT_TRUE(m.Remove("zz") == ErrNotFound);
  EXPECT_FALSE(m.Remove("b"));
  EXPECT_TRUE(m.ReadFile("b").err == ErrNotFound);
  EXPECT_EQ(ErrNotFound.Text(), "vornik filesystemlayer: not found");
  EXPECT_EQ(m.Type(), FslTypeMemory);
  EXPECT_EQ(FslDisk().Type(), FslTypeDisk);
}

TEST_F(DiskDir, PlainDiskReadWrite) {
  FslDisk d;
  ASSERT_FALSE(d.MkdirAll(P("x/y"), 0755));
  ASSERT_FALSE(d.WriteFile(P("x/y/1.ts"), B("hello"), 0644));
  EXPECT_EQ(S(d.ReadFile(P("x/y/1.ts"))), "hello");
  ASSERT_FALSE(d.Rename(P("x/y/1.ts"), P("x/y/2.ts")));
  EXPECT_TRUE(d.ReadFile(P("x/y/1.ts")).err);
  EXPECT_FALSE(d.RemoveAll(P("x")));
  EXPECT_FALSE(d.RemoveAll(P("missing")));
}

TEST_F(DiskDir, MappedReadersShareOneMapping) {
  FslDisk d;
  d.WithMmap(true);
  d.WriteFile(P("seg.ts"), B("segment-bytes"), 0644);
  auto r1 = d.ReadFile(P("seg.ts"));
  auto r2 = d.ReadFile(P("seg.ts"));
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(r1.data.data(), r2.data.data());
  EXPECT_EQ(d.CachedCount(), 1u);
  d.UnMmapReadFile(P("seg.ts"));
  EXPECT_EQ(S(r2), "segment-bytes");  // still valid for the second reader
  d.UnMmapReadFile(P("seg.ts"));
  EXPECT_EQ(d.CachedCount(), 0u);
  // A changed file is seen anew once every reader has released the old mapping.
  d.WriteFile(P("seg.ts"), B("new"), 0644);
  auto r3 = d.ReadFile(P("seg.ts"));
  EXPECT_EQ(S(r3), "new");
  d.UnMmapReadFile(P("seg.ts"));
}

TEST_F(DiskDir, ZeroLengthFileReadsEmpty) {
  FslDisk d;
  d.WithMmap(true);
  d.WriteFile(P("empty.ts"), {}, 0644);
  auto r = d.ReadFile(P("empty.ts"));
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.data.empty());
  d.UnMmapReadFile(P("empty.ts"));
  EXPECT_EQ(d.CachedCount(), 0u);
}

// A failed read (the segment not yet written) must not leave the name unreadable for good:
// the failing reader is counted out again, so a later read maps the file once it exists.
TEST_F(DiskDir, FailedReadNeverLeavesASegmentUnreadable) {
  FslDisk d;
  d.WithMmap(true);
  auto miss = d.ReadFile(P("late.ts"));
  EXPECT_TRUE(miss.err);
  EXPECT_EQ(d.CachedCount(), 0u);
  d.WriteFile(P("late.ts"), B("now here"), 0644);
  auto ok = d.ReadFile(P("late.ts"));
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(S(ok), "now here");
  d.UnMmapReadFile(P("late.ts"));
}

// Readers share the stored bytes (no copy per read) and keep exactly what they read while
// the file grows, is made anew, renamed or removed.
TEST(FslMemory, ReadersKeepTheirBytesWhileTheFileChanges) {
  FslMemory m;
  auto [h, e] = m.Create("seg.ts");
  h->Write(B("abc"));
  auto r1 = m.ReadFile("seg.ts");
  auto r2 = m.ReadFile("seg.ts");
  EXPECT_EQ(r1.data.data(), r2.data.data());  // one buffer for both readers
  h->Write(B("def"));
  EXPECT_EQ(S(r1), "abc");
  auto r3 = m.ReadFile("seg.ts");
  EXPECT_EQ(S(r3), "abcdef");
  m.Create("seg.ts");
  EXPECT_EQ(S(r3), "abcdef");
  EXPECT_EQ(S(m.ReadFile("seg.ts")), "");
  m.WriteFile("p.m3u8", B("one"), 0);
  auto p = m.ReadFile("p.m3u8");
  m.WriteFile("bak", B("two"), 0);
  m.Rename("bak", "p.m3u8");
  EXPECT_EQ(S(p), "one");
  EXPECT_EQ(S(m.ReadFile("p.m3u8")), "two");
  m.Remove("p.m3u8");
  EXPECT_EQ(S(p), "one");
}

// Writers and readers at once: every read sees a prefix of what was written, never torn.
TEST(FslMemory, ConcurrentWritesAndReadsSeePrefixes) {
  FslMemory m;
  std::string all;
  for (int i = 0; i < 2000; ++i) all += static_cast<char>('a' + i % 26);
  auto [h, e] = m.Create("seg.ts");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto r = m.ReadFile("seg.ts");
        if (r.err || S(r) != all.substr(0, r.data.size())) bad++;
      }
    });
  }
  for (size_t i = 0; i < all.size(); i += 10) h->Write(B(std::string_view(all).substr(i, 10)));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(S(m.ReadFile("seg.ts")), all);
}

TEST_F(DiskDir, OpenForSendingKeepsTheBytesOfARemovedFile) {
  FslDisk d;
  d.WriteFile(P("seg.ts"), B("segment-bytes"), 0644);
  auto [f, err] = d.OpenForSending(P("seg.ts"));
  ASSERT_FALSE(err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 13u);
  d.Remove(P("seg.ts"));
  char buf[32] = {};
  EXPECT_EQ(::pread(f->fd, buf, sizeof buf, 0), 13);
  EXPECT_EQ(std::string(buf), "segment-bytes");
  EXPECT_TRUE(d.OpenForSending(P("seg.ts")).second);
  EXPECT_TRUE(d.OpenForSending(dir_.string()).second);  // a folder is no file
  d.WithMmap(true);
  d.WriteFile(P("m.ts"), B("x"), 0644);
  EXPECT_FALSE(d.OpenForSending(P("m.ts")).first);  // mapped reads serve the bytes themselves
  EXPECT_FALSE(FslMemory().OpenForSending("m.ts").first);
}

namespace {
std::string Pread(const OpenedFile& f) {
  std::string b(f.size + 8, '\0');
  ssize_t n = ::pread(f.fd, b.data(), b.size(), 0);
  return n < 0 ? "<error>" : b.substr(0, static_cast<size_t>(n));
}
}  // namespace

// A sender gets the content as a sealed memory file (passed on with sendfile); readers then
// share one mapping of it; a write moves the content back into a buffer without touching what
// senders and readers hold.
TEST(FslMemory, SendersGetASealedMemoryFileThatReadersShare) {
  FslMemory m;
  m.WriteFile("seg.ts", B("segment-bytes"), 0);
  auto before = m.ReadFile("seg.ts");
  auto [f, err] = m.OpenForSending("seg.ts");
  ASSERT_FALSE(err);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 13u);
  EXPECT_EQ(Pread(*f), "segment-bytes");
  EXPECT_EQ(::fcntl(f->fd, F_GET_SEALS) & F_SEAL_WRITE, F_SEAL_WRITE);
  EXPECT_LT(::write(f->fd, "x", 1), 0);  // sealed: nobody changes what a sender passes on
  EXPECT_EQ(m.OpenForSending("seg.ts").first, f);  // made once
  auto r1 = m.ReadFile("seg.ts"), r2 = m.ReadFile("seg.ts");
  EXPECT_EQ(S(r1), "segment-bytes");
  EXPECT_EQ(r1.data.data(), r2.data.data());
  EXPECT_EQ(S(before), "segment-bytes");

  auto [h, e] = m.Create("live.ts");
  h->Write(B("abc"));
  auto f1 = m.OpenForSending("live.ts").first;
  ASSERT_TRUE(f1);
  auto r3 = m.ReadFile("live.ts");
  h->Write(B("def"));
  EXPECT_EQ(S(m.ReadFile("live.ts")), "abcdef");
  EXPECT_EQ(S(r3), "abc");
  EXPECT_EQ(Pread(*f1), "abc");
  auto f2 = m.OpenForSending("live.ts").first;
  ASSERT_TRUE(f2);
  EXPECT_NE(f2, f1);
  EXPECT_EQ(Pread(*f2), "abcdef");

  m.Create("live.ts");  // made anew: empty, nothing to send from a memory file
  EXPECT_EQ(S(m.ReadFile("live.ts")), "");
  auto [none, noErr] = m.OpenForSending("live.ts");
  EXPECT_FALSE(none);
  EXPECT_FALSE(noErr);
  m.Remove("seg.ts");
  EXPECT_EQ(Pread(*f), "segment-bytes");
  EXPECT_EQ(S(r1), "segment-bytes");
  EXPECT_TRUE(m.OpenForSending("seg.ts").second);
}
