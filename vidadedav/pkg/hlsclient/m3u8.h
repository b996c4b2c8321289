// M3U8 playlists as an HLS client reads them: a multivariant playlist (variants) or a media
// playlist (segments), every URI resolved against the playlist's address. Outside input: the
// text, its lines and its lists are bounded, and only http and https addresses without
// control characters are taken.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace hlsclient {

inline constexpr size_t kMaxPlaylistBytes = 1u << 20;
inline constexpr size_t kMaxLineBytes = 8192;
inline constexpr size_t kMaxEntries = 4096;  // segments or variants of one playlist

struct Variant {
  std::string Uri;  // absolute
  int64_t Bandwidth = 0;
  std::string Codecs;
};

struct Segment {
  std::string Uri;  // absolute
  double Duration = 0;
  int64_t Sequence = 0;  // media sequence number
  bool Discontinuity = false;
};

struct Playlist {
  bool Multivariant = false;
  std::vector<Variant> Variants;
  int64_t TargetDuration = 0;
  int64_t MediaSequence = 0;
  bool EndList = false;
  std::string MapUri;  // fMP4 initialisation section, absolute; empty for TS
  bool Encrypted = false;  // a key other than METHOD=NONE (not supported by the pull)
  std::vector<Segment> Segments;
};

// A reason such as "m3u8: missing #EXTM3U".
std::expected<Playlist, std::string> ParsePlaylist(std::string_view text, std::string_view baseUrl);

// ref against base (an absolute http or https address); refuses other schemes, control
// characters (CR, LF and the rest) and addresses longer than kMaxLineBytes.
std::expected<std::string, std::string> ResolveUrl(std::string_view base, std::string_view ref);

// http or https, an authority, no control characters or spaces.
bool IsSafeHttpUrl(std::string_view url);

}  // namespace hlsclient
