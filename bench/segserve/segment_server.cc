// Serves the live HLS output of one 4 Mbit/s stream from one segment layer through the HLS
// handler on the project's HTTP server, for wrk to load. The segmenters run first (20 s of
// media, 2 s segments); then the files stay as they are while requests come in.
// Prints the port, then a TS segment path, the TS playlist path, an fMP4 segment path and the
// fMP4 playlist path (one a line); serves until stdin closes.
//
//   hls_segment_server disk|mmap|memory [loops] [handler_threads]
//   (defaults as the stream server's HTTP listener: 1 loop, 256 handler threads)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "bench/hls/live_stream.h"
#include "platform/http/server.h"
#include "vidadedav/pkg/hls/file_layer.h"
#include "vidadedav/pkg/hls/fmp4_muxer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/hls/server_handler.h"
#include "vidadedav/pkg/hls/ts_muxer.h"

namespace {

constexpr const char* kStream = "dev_ch";

// The newest segment the playlist lists (the last URI line), or "".
std::string LastSegment(const std::string& playlist) {
  auto rr = hls::ReadFile(playlist, "m3u8");
  if (rr.err) return "";
  std::string_view text(reinterpret_cast<const char*>(rr.data.data()), rr.data.size());
  std::string last;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') last = std::string(line);
    i = j + 1;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  std::string layer = argc > 1 ? argv[1] : "memory";
  int loops = argc > 2 ? std::atoi(argv[2]) : 1;
  int handlerThreads = argc > 3 ? std::atoi(argv[3]) : 256;
  if (layer != "disk" && layer != "mmap" && layer != "memory") {
    std::fprintf(stderr, "layer must be disk, mmap or memory\n");
    return 2;
  }
  vorniklog::DefaultLogger().SetLevel(vorniklog::LevelWarn);
  bool memory = layer == "memory";
  hls::SetUseMemoryAsDiskFlag(memory, memory, layer == "mmap");

  char tmpl[] = "/tmp/hls_segserve_XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 2;
  }
  std::string root = tmpl;
  hls::MuxerConfig c;
  c.OutPath = root;
  c.FragmentDurationMs = 2000;
  c.FragmentNum = 6;
  c.DeleteThreshold = 2;
  auto ts = hls::NewTsMuxer(kStream, c, nullptr, nullptr);
  auto mp4 = hls::NewFmp4Muxer(kStream, c, nullptr, nullptr);
  ts->Start();
  mp4->Start();
  {
    auto tsRemuxer = remux::NewRtmp2MpegtsRemuxer(ts.get());
    remux::Rtmp2Fmp4Remuxer mp4Remuxer(mp4.get());
    auto feed = [&](const base::RtmpMsg& m) {
      tsRemuxer->FeedRtmpMessage(m);
      mp4Remuxer.FeedRtmpMessage(m);
    };
    for (const auto& m : livestream::Headers()) feed(m);
    for (uint32_t s = 0; s < 20; ++s) {
      for (const auto& m : livestream::OneSecond(s * 1000)) feed(m);
    }
  }

  std::string folder = hls::PathStrategy().GetMuxerOutPath(root, kStream);
  std::string tsSeg = LastSegment(folder + "/ts-playlist.m3u8");
  std::string mp4Seg = LastSegment(folder + "/fmp4-playlist.m3u8");
  if (tsSeg.empty() || mp4Seg.empty()) {
    std::fprintf(stderr, "no segments were written under %s\n", folder.c_str());
    return 2;
  }

  auto handler = hls::NewServerHandler(root, "/hls/", "", 0, nullptr);
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.handler = [&h = *handler](http::Request& r, http::ResponseWriter& w) { h.ServeHTTP(w, r); };
  o.loops = loops;
  o.handler_threads = handlerThreads;
  o.read_timeout = std::chrono::seconds(10);
  o.write_timeout = std::chrono::seconds(10);
  http::Server srv(o);
  if (auto e = srv.Listen()) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 2;
  }
  std::string base = std::string("/hls/");
  std::printf("%u\n%sts/%s/%s\n%sts/%s/ts-playlist.m3u8\n%sfmp4/%s/%s\n%sfmp4/%s/fmp4-playlist.m3u8\n", srv.Port(),
              base.c_str(), kStream, tsSeg.c_str(), base.c_str(), kStream, base.c_str(), kStream, mp4Seg.c_str(),
              base.c_str(), kStream);
  std::fflush(stdout);
  std::thread stop([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    srv.Shutdown(std::chrono::seconds(3));
  });
  srv.Serve();
  stop.join();
  ts->Dispose();
  mp4->Dispose();
  hls::RemoveAll(root);
  std::filesystem::remove_all(root);
  return 0;
}
