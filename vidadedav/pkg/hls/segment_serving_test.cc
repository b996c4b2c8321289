// The HLS handler on the project's HTTP server, for each segment layer (disk with sendfile,
// mapped disk reads, memory): the bytes of segments and playlists as written, while a writer
// rolls segments in and out and rewrites the playlist under many concurrent players.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/test/server_fixture.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/server_handler.h"

namespace hls {
namespace {

namespace fs = std::filesystem;
using http::testing::Dial;
using http::testing::KeepAliveGet;

// A segment's bytes follow from its number, so any answer can be checked on its own.
std::string SegmentBytes(int n) {
  std::string s(200'000 + n * 37, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string SegmentName(int n) { return "dev_ch-" + std::to_string(1700000000000LL + n * 2000) + "-" + std::to_string(n) + ".ts"; }

// The segment number of a name that SegmentName made, or -1.
int SegmentNumber(std::string_view name) {
  auto dash = name.rfind('-');
  auto dot = name.rfind('.');
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash) return -1;
  return std::atoi(std::string(name.substr(dash + 1, dot - dash - 1)).c_str());
}

std::string Playlist(int first, int last) {
  std::string p = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int n = first; n <= last; ++n) p += "#EXTINF:2.000,\n" + SegmentName(n) + "\n";
  return p;
}

// Writes segment n the way the segmenter does (through the segment layer), drops the one
// that falls out of the window, then renames the new playlist into place.
void Roll(const std::string& folder, int n, int window) {
  auto bytes = SegmentBytes(n);
  Fragment f;
  ASSERT_FALSE(f.OpenFile(folder + "/" + SegmentName(n)));
  ASSERT_FALSE(f.WriteFile({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
  ASSERT_FALSE(f.CloseFile());
  int first = std::max(0, n - window + 1);
  std::string pl = Playlist(first, n);
  ASSERT_FALSE(writeM3u8File(pl, folder + "/ts-playlist.m3u8", folder + "/ts-playlist.m3u8.bak"));
  if (n - window >= 0) SegmentLayer().Remove(folder + "/" + SegmentName(n - window));
}

// The last URI line of a playlist.
std::string LastUri(const std::string& pl) {
  std::string last;
  size_t i = 0;
  while (i < pl.size()) {
    size_t j = pl.find('\n', i);
    if (j == std::string::npos) j = pl.size();
    std::string line = pl.substr(i, j - i);
    if (!line.empty() && line[0] != '#') last = line;
    i = j + 1;
  }
  return last;
}

TEST(SegmentServing, EveryLayerServesTheWrittenBytesWhileSegmentsRoll) {
  struct Layer {
    const char* name;
    bool memory, m3u8Memory, mmap;
  } layers[] = {
      {"disk", false, false, false},
      {"mmap", false, false, true},
      {"memory", true, true, false},
      {"memory segments, disk playlists", true, false, false},
  };
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer.name);
    ResetFileLayersForTesting();
    SetUseMemoryAsDiskFlag(layer.memory, layer.m3u8Memory, layer.mmap);
    fmp4peer::TempDir dir;
    std::string folder = dir / "dev_ch";
    ASSERT_FALSE(SegmentLayer().MkdirAll(folder, 0755));
    ASSERT_FALSE(PlaylistLayer().MkdirAll(folder, 0755));
    constexpr int kWindow = 3;
    for (int n = 0; n < kWindow; ++n) Roll(folder, n, kWindow);

    auto handler = NewServerHandler((dir.path() / "").string(), "/hls/", "", 0, nullptr);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.loops = 2;
    o.handler = [&h = *handler](http::Request& r, http::ResponseWriter& w) { h.ServeHTTP(w, r); };
    http::Server srv(o);
    ASSERT_FALSE(srv.Listen());
    auto serve = std::async(std::launch::async, [&] { return srv.Serve(); });

    // Quiet folder: exact bytes of the playlist and of every listed segment.
    {
      int fd = Dial(srv.Port());
      ASSERT_GE(fd, 0);
      auto pl = KeepAliveGet(fd, "/hls/ts/dev_ch/ts-playlist.m3u8");
      EXPECT_EQ(pl.status, 200);
      EXPECT_EQ(pl.body, Playlist(0, kWindow - 1));
      for (int n = 0; n < kWindow; ++n) {
        auto seg = KeepAliveGet(fd, "/hls/ts/dev_ch/" + SegmentName(n));
        EXPECT_EQ(seg.status, 200) << n;
        EXPECT_TRUE(seg.body == SegmentBytes(n)) << n;
      }
      auto gone = KeepAliveGet(fd, "/hls/ts/dev_ch/" + SegmentName(99));
      EXPECT_EQ(gone.status, 404);
      ::close(fd);
    }

    // Players fetch the playlist and its newest segment while the writer rolls segments in
    // and out: a segment is either its own bytes or 404 (rolled away), never other bytes.
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, wrong{0}, failed{0};
    std::vector<std::thread> players;
    for (int p = 0; p < 8; ++p) {
      players.emplace_back([&] {
        int fd = Dial(srv.Port());
        if (fd < 0) {
          failed++;
          return;
        }
        while (!stop.load()) {
          auto pl = KeepAliveGet(fd, "/hls/ts/dev_ch/ts-playlist.m3u8");
          if (pl.status != 200 || !pl.body.starts_with("#EXTM3U")) {
            failed++;
            break;
          }
          std::string uri = LastUri(pl.body);
          auto seg = KeepAliveGet(fd, "/hls/ts/dev_ch/" + uri);
          if (seg.status == 200) {
            if (seg.body == SegmentBytes(SegmentNumber(uri))) served++;
            else wrong++;
          } else if (seg.status != 404) {
            failed++;
            break;
          }
        }
        ::close(fd);
      });
    }
    for (int n = kWindow; n < kWindow + 40; ++n) {
      Roll(folder, n, kWindow);
      // Bounded wait for some answers per roll, so players overlap the changes on a slow machine.
      for (int i = 0; i < 2000 && served.load() < (n - kWindow) * 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : players) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(served.load(), 0);

    srv.Shutdown(std::chrono::seconds(5));
    serve.wait();
    handler->Dispose();
    RemoveAll(folder);
  }
  ResetFileLayersForTesting();
}

}  // namespace
}  // namespace hls
