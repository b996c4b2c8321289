/*
 * Runs ParsePlaylist and ResolveUrl on literal playlists and addresses, with no network or files.
 * Two tests check the fields of accepted playlists, one goes through input that must be refused,
 * and one compares joined addresses with the wanted text. The playlist tests share one base
 * address.
 */
#include "vidadedav/pkg/hlsclient/m3u8.h"

#include <gtest/gtest.h>

namespace hlsclient {
namespace {

// The query must not turn up in a resolved address; relative names join after /live/cam1/.
constexpr const char* kBase = "http://127.0.0.1:8000/live/cam1/index.m3u8?token=1";

// What ffmpeg's HLS muxer writes with -hls_flags delete_segments.
constexpr const char* kLive =
    "#EXTM3U\n"
    "#EXT-X-VERSION:3\n"
    "#EXT-X-TARGETDURATION:2\n"
    "#EXT-X-MEDIA-SEQUENCE:41\n"
    "#EXTINF:2.000000,\n"
    "index41.ts\n"
    "#EXT-X-DISCONTINUITY\n"
    "#EXTINF:1.960000,\n"
    "/other/index42.ts\r\n"
    "#EXTINF:2.040000,\n"
    "https://cdn.example/seg43.ts\n";

TEST(M3u8, MediaPlaylist) {
  auto pl = ParsePlaylist(kLive, kBase);
  ASSERT_TRUE(pl) << pl.error();
  EXPECT_FALSE(pl->Multivariant);
  EXPECT_EQ(pl->TargetDuration, 2);
  EXPECT_EQ(pl->MediaSequence, 41);
  // Without #EXT-X-ENDLIST the playlist is still live.
  EXPECT_FALSE(pl->EndList);
  ASSERT_EQ(pl->Segments.size(), 3u);
  EXPECT_EQ(pl->Segments[0].Uri, "http://127.0.0.1:8000/live/cam1/index41.ts");
  EXPECT_EQ(pl->Segments[0].Sequence, 41);
  EXPECT_DOUBLE_EQ(pl->Segments[0].Duration, 2.0);
  // This line ends in CRLF in the text, so the match also shows that the CR is trimmed. The
  // leading slash replaces the whole base path.
  EXPECT_EQ(pl->Segments[1].Uri, "http://127.0.0.1:8000/other/index42.ts");
  // The tag stands ahead of this segment's #EXTINF and marks the segment that follows it.
  EXPECT_TRUE(pl->Segments[1].Discontinuity);
  EXPECT_EQ(pl->Segments[2].Uri, "https://cdn.example/seg43.ts");
  EXPECT_EQ(pl->Segments[2].Sequence, 43);
}

TEST(M3u8, MultivariantAndFmp4) {
  auto mv = ParsePlaylist(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.64001f,mp4a.40.2\",RESOLUTION=1280x720\n"
      "hi/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=500000\nlo/index.m3u8\n",
      kBase);
  ASSERT_TRUE(mv) << mv.error();
  EXPECT_TRUE(mv->Multivariant);
  ASSERT_EQ(mv->Variants.size(), 2u);
  EXPECT_EQ(mv->Variants[0].Bandwidth, 2000000);
  // The comma inside the quotes must not end the value.
  EXPECT_EQ(mv->Variants[0].Codecs, "avc1.64001f,mp4a.40.2");
  EXPECT_EQ(mv->Variants[1].Uri, "http://127.0.0.1:8000/live/cam1/lo/index.m3u8");

  auto f = ParsePlaylist("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\nseg0.m4s\n#EXT-X-ENDLIST\n", kBase);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->MapUri, "http://127.0.0.1:8000/live/cam1/init.mp4");
  EXPECT_TRUE(f->EndList);
}

TEST(M3u8, RefusesBadInput) {
  // Each text is paired with the fault it holds, printed if the parser accepts it.
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"#EXTINF:2,\na.ts\n", "no header"},
      {"#EXTM3U\na.ts\n", "segment without duration"},
      {"#EXTM3U\n#EXTINF:x,\na.ts\n", "bad duration"},
      {"#EXTM3U\n#EXTINF:-1,\na.ts\n", "negative duration"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:-5\n", "negative target"},
      {"#EXTM3U\n#EXTINF:2,\nfile:///etc/passwd\n", "file scheme"},
      {"#EXTM3U\n#EXTINF:2,\nrtsp://cam/a\n", "other scheme"},
      {"#EXTM3U\n#EXTINF:2,\na\rb.ts\n", "CR inside a URI"},
      {"#EXTM3U\n#EXTINF:2,\na b.ts\n", "space inside a URI"},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"javascript:x\"\n", "bad map scheme"},
      {"#EXTM3U\n" + std::string(kMaxLineBytes + 1, 'a') + "\n", "line too long"},
      {"#EXTM3U\n" + std::string(kMaxPlaylistBytes, '\n'), "playlist too large"},
  };
  for (const auto& [text, what] : cases) EXPECT_FALSE(ParsePlaylist(text, kBase)) << what;
  std::string many = "#EXTM3U\n";
  // The <= makes 4097 segments, one over the limit. At 16 bytes each they stay far below
  // kMaxPlaylistBytes, so it is the entry limit that refuses them.
  for (size_t i = 0; i <= kMaxEntries; ++i) many += "#EXTINF:1,\ns.ts\n";
  EXPECT_FALSE(ParsePlaylist(many, kBase));
  EXPECT_FALSE(ParsePlaylist(kLive, "ftp://127.0.0.1/a.m3u8"));
  // The text is good here; CR and LF in the base address alone must fail the parse.
  EXPECT_FALSE(ParsePlaylist(kLive, "http://127.0.0.1/a.m3u8\r\nX-Injected: 1"));
}

TEST(M3u8, ResolvesAddresses) {
  // Base, reference and wanted result. The rows cover a dropped base query, a base without a path,
  // a reference with its own host, a root path, and upper-case schemes kept as written.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h:1/a/b.m3u8", "c.ts", "http://h:1/a/c.ts"},
      {"http://h:1/a/b.m3u8?x=1", "c.ts?y=2", "http://h:1/a/c.ts?y=2"},
      {"http://h:1", "c.ts", "http://h:1/c.ts"},
      {"https://h/a/b.m3u8", "//cdn/x.ts", "https://cdn/x.ts"},
      {"http://h/a/b.m3u8", "/x.ts", "http://h/x.ts"},
      {"HTTP://h/a/b.m3u8", "HTTPS://g/x.ts", "HTTPS://g/x.ts"},
  };
  for (const auto& [base, ref, want] : cases) {
    auto got = ResolveUrl(base, ref);
    // Stops here on failure, since *got below needs a value.
    ASSERT_TRUE(got) << base << " " << ref;
    EXPECT_EQ(*got, want);
  }
  // Three slashes leave the authority empty.
  EXPECT_FALSE(ResolveUrl("http://h/a", "http:///x.ts"));
  // The colon comes before any separator, so this counts as absolute and fails on its scheme.
  EXPECT_FALSE(ResolveUrl("http://h/a", "data:text/plain,x"));
}

}  // namespace
}  // namespace hlsclient
