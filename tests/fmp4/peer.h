// Helpers for tests that check our fMP4, FLAC and RTP output with real peers (ffmpeg, flac):
// a private temporary folder, running a command, and RTMP messages read from an FLV file that
// ffmpeg writes from lavfi sources.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/httpflv/flv.h"

namespace fmp4peer {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fmp4peer.XXXXXX").string();
    if (char* d = ::mkdtemp(tmpl.data())) path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int rc = -1;
  std::string out;  // stdout and stderr together
};

// Runs a shell command (it must not wait for input) and collects what it prints.
inline RunResult Run(const std::string& cmd) {
  RunResult r;
  FILE* f = ::popen((cmd + " 2>&1 </dev/null").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The tags of an FLV file as RTMP messages in file order.
inline std::vector<base::RtmpMsg> ReadFlvAsRtmp(const std::string& path) {
  std::vector<base::RtmpMsg> msgs;
  auto file = ReadFile(path);
  httpflv::TagReader reader(true);
  reader.Feed(file, [&](httpflv::Tag& t) {
    base::RtmpMsg m;
    auto p = t.Payload();
    m.Header.MsgTypeId = t.Header.Type;
    m.Header.Csid = t.Header.Type == 8 ? 6 : (t.Header.Type == 9 ? 7 : 5);
    m.Header.MsgStreamId = 1;
    m.Header.TimestampAbs = t.Header.Timestamp;
    m.Header.MsgLen = static_cast<uint32_t>(p.size());
    m.Payload = base::SharedBytes::Copy(p);
    msgs.push_back(std::move(m));
    return vornikerrors::Error();
  });
  return msgs;
}

// ffmpeg writes a short FLV from lavfi sources; the arguments choose the codecs.
inline bool MakeFlv(const std::string& out, const std::string& codecArgs, double seconds = 2.0) {
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=f=440:r=8000 -t " +
                    std::to_string(seconds) + " " + codecArgs + " -f flv " + out;
  return Run(cmd).rc == 0;
}

}  // namespace fmp4peer
