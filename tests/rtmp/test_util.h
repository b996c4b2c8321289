// Small helpers shared by the RTMP peer tests: shell commands, free ports, a self-signed
// certificate, FLV files as RTMP messages, and checks of what a peer recorded.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ports.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/pkg/rtmp/metadata.h"

namespace rtmptest {

inline std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Below the ephemeral range and claimed for the process (see tests/support/ports.h).
inline int FreePort() { return testsupport::ClaimPort(); }

// A temporary folder removed with the value.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / fmt::format("{}_{}_{}", name, ::getpid(), std::rand())) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& f) const { return (path / f).string(); }
};

// A self-signed certificate for 127.0.0.1 (also as subject alternative name, so that host
// name verification passes once the certificate is trusted).
inline bool MakeCert(const std::string& cert, const std::string& key) {
  return std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
                                 "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '{}' -out '{}' 2>/dev/null",
                                 key, cert).c_str()) == 0;
}

inline std::vector<httpflv::Tag> ReadFlv(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), {});
  std::vector<httpflv::Tag> tags;
  httpflv::TagReader r(true);
  r.Feed(all, [&](httpflv::Tag& t) -> vornikerrors::Error {
    tags.push_back(std::move(t));
    return {};
  });
  return tags;
}

// The tags of an FLV file as the stream group holds them (metadata with "@setDataFrame").
inline std::vector<base::RtmpMsg> FlvToMsgs(const std::string& file) {
  std::vector<base::RtmpMsg> out;
  for (auto& t : ReadFlv(file)) {
    std::vector<uint8_t> body(t.Payload().begin(), t.Payload().end());
    if (t.IsMetadata()) body = rtmp::MetadataEnsureWithSdf(body).first;
    base::RtmpMsg m;
    m.Header.Csid = t.Header.Type == 8 ? 6 : (t.Header.Type == 9 ? 7 : 5);
    m.Header.MsgLen = static_cast<uint32_t>(body.size());
    m.Header.MsgTypeId = t.Header.Type;
    m.Header.MsgStreamId = 1;
    m.Header.TimestampAbs = t.Header.Timestamp;
    m.Payload = base::SharedBytes::Copy(body);
    out.push_back(std::move(m));
  }
  return out;
}

// What a recorder wrote starts like a proper stream: metadata and both sequence headers
// before the first video frame, which is a key frame; returns the count of video frames.
struct FlvStart {
  bool meta = false, vseq = false, aseq = false, firstVideoKey = false;
  int videoFrames = 0;
};
inline FlvStart InspectFlvStart(const std::string& file) {
  FlvStart s;
  bool seenVideo = false;
  for (auto& t : ReadFlv(file)) {
    if (t.IsMetadata()) s.meta = true;
    else if (t.IsAvcKeySeqHeader()) s.vseq = true;
    else if (t.IsAacSeqHeader()) s.aseq = true;
    else if (t.Header.Type == 9) {
      if (!seenVideo) s.firstVideoKey = t.IsAvcKeyNalu();
      seenVideo = true;
      ++s.videoFrames;
    }
  }
  return s;
}

inline int CountVideoFrames(const std::string& file) {
  auto s = Sh(fmt::format("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '{}'", file));
  return s.empty() ? -1 : std::atoi(s.c_str());
}

// ffmpeg input of a test stream: H.264 (key frame each gop frames, B-frames) and AAC.
inline std::string TestSrc(double seconds, int gop = 50) {
  return fmt::format("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t {} "
                     "-c:v libx264 -g {} -bf 2 -c:a aac",
                     seconds, gop);
}

}  // namespace rtmptest
