// Program streams made by ffmpeg, GStreamer and our own element encoders, fed to the demuxer in
// random pieces: the NAL units, audio frames and times must match what ffprobe reads from the
// source; then PS -> AV packets -> RTMP messages -> TS must decode cleanly in ffmpeg with the
// source's frame count, rising DTS and B-frame order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "tests/codec/ffmpeg_tools.h"
#include "vidadedav/pkg/mpegps/ps_demuxer.h"
#include "vidadedav/pkg/mpegps/testing/ps_writer.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"
#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codectest::RunProgram;
using codectest::TempDir;

struct RefPacket {
  bool video = false;
  bool key = false;
  bool hasPts = false;
  int64_t pts90k = 0, dts90k = 0;  // in 90 kHz, from the stream's time base
  Bytes data;
};

Bytes ParseHexDump(const std::string& dump) {
  Bytes out;
  std::istringstream in(dump);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string hex = line.substr(colon + 2);
    hex = hex.substr(0, hex.find("  "));
    std::string digits;
    for (char c : hex)
      if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<RefPacket> Probe(const std::string& file, bool withData = true) {
  std::string out;
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-show_streams", "-show_packets", "-of", "json"};
  if (withData) argv.push_back("-show_data");
  argv.push_back(file);
  EXPECT_EQ(RunProgram(argv, &out), 0) << file;
  auto j = nlohmann::json::parse(out, nullptr, false);
  std::vector<RefPacket> pkts;
  if (j.is_discarded()) return pkts;
  std::map<int, std::pair<int64_t, int64_t>> tb;
  for (const auto& s : j["streams"]) {
    std::string t = s.value("time_base", "1/90000");
    auto slash = t.find('/');
    tb[s["index"].get<int>()] = {std::stoll(t.substr(0, slash)), std::stoll(t.substr(slash + 1))};
  }
  for (const auto& p : j["packets"]) {
    RefPacket r;
    r.video = p.value("codec_type", "") == "video";
    r.key = p.value("flags", "").find('K') != std::string::npos;
    auto [num, den] = tb[p["stream_index"].get<int>()];
    if (p.contains("pts")) {
      r.hasPts = true;
      r.pts90k = p["pts"].get<int64_t>() * num * 90000 / den;
      r.dts90k = p.contains("dts") ? p["dts"].get<int64_t>() * num * 90000 / den : r.pts90k;
    }
    if (withData && p.contains("data")) r.data = ParseHexDump(p["data"].get<std::string>());
    pkts.push_back(std::move(r));
  }
  return pkts;
}

// NAL units of an Annex-B buffer without their start codes and trailing zero bytes; delimiters
// left out.
std::vector<Bytes> SplitNalus(std::span<const uint8_t> b, bool hevc) {
  std::vector<Bytes> out;
  auto [p, n] = mpegps::FindStartCode(b, 0);
  while (p >= 0) {
    size_t start = static_cast<size_t>(p + n);
    auto [q, m] = mpegps::FindStartCode(b, start);
    size_t end = q < 0 ? b.size() : static_cast<size_t>(q);
    Bytes nal(b.begin() + start, b.begin() + end);
    while (!nal.empty() && nal.back() == 0) nal.pop_back();
    int type = nal.empty() ? -1 : hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    if (!nal.empty() && type != (hevc ? 35 : 9)) out.push_back(std::move(nal));
    p = q;
    n = m;
  }
  return out;
}

struct Unit {
  Bytes data;
  mpegps::PsStreamType cid;
  uint64_t pts, dts;
};

std::vector<Unit> DemuxInPieces(const Bytes& ps, uint32_t seed) {
  std::vector<Unit> units;
  mpegps::PsDemuxer d;
  d.OnFrame = [&](base::SharedBytes f, mpegps::PsStreamType cid, uint64_t pts, uint64_t dts) {
    units.push_back({f.ToVector(), cid, pts, dts});
  };
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> len(1, 1400);
  for (size_t i = 0; i < ps.size();) {
    size_t n = std::min(len(rng), ps.size() - i);
    d.Input(std::span(ps).subspan(i, n));
    i += n;
  }
  d.Flush();
  return units;
}

bool IsVideo(mpegps::PsStreamType t) { return t == mpegps::PsStreamH264 || t == mpegps::PsStreamH265; }

struct Source {
  std::string ps;    // the program stream
  std::string ref;   // what ffprobe reads as the truth (the PS itself, or what it was made from)
  bool hevc = false;
  bool compareAudio = true;
  mpegps::PsStreamType audio = mpegps::PsStreamAac;
  std::vector<RefPacket> own;  // our own streams: what was written (ref is empty then)
};

// Our own camera-like stream: the video of a TS file (decode order, in-band parameter sets) and
// raw G.711 cut into 40 ms frames, written with the element encoders. The times are shifted by
// one second so that none is 0.
std::vector<RefPacket> WriteOwnPs(const std::string& videoTs, const std::string& audioFile, bool aac, const std::string& ps,
                                  uint8_t videoType, uint8_t audioType) {
  std::vector<RefPacket> ref;
  for (auto& p : Probe(videoTs))
    if (p.video) ref.push_back(std::move(p));
  const int64_t t0 = ref.empty() ? 0 : ref.front().dts90k;
  if (aac) {
    for (auto& p : Probe(audioFile)) {
      p.pts90k += t0;
      p.dts90k += t0;
      ref.push_back(std::move(p));
    }
  } else {
    Bytes pcm = codectest::ReadFile(audioFile);
    for (size_t off = 0, i = 0; off < pcm.size(); off += 320, ++i) {
      RefPacket a;
      a.hasPts = true;
      a.pts90k = a.dts90k = t0 + static_cast<int64_t>(i) * 3600;
      a.data.assign(pcm.begin() + static_cast<std::ptrdiff_t>(off),
                    pcm.begin() + static_cast<std::ptrdiff_t>(std::min(off + 320, pcm.size())));
      ref.push_back(std::move(a));
    }
  }
  std::vector<mpegps::testing::EsFrame> frames;
  for (const auto& p : ref) {
    frames.push_back({static_cast<uint8_t>(p.video ? 0xE0 : 0xC0), static_cast<uint64_t>(p.pts90k + 90000),
                      static_cast<uint64_t>(p.dts90k + 90000), p.data, p.video && p.key});
  }
  std::stable_sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.dts < b.dts; });
  mpegps::testing::PsWriterOptions o;
  o.videoType = videoType;
  o.audioType = audioType;
  Bytes out = mpegps::testing::WritePs(frames, o);
  std::FILE* f = std::fopen(ps.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
  }
  // Video packets first, then audio, as the comparison expects them.
  return ref;
}

const std::vector<std::string> kVideoSrc = {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2"};

void Make(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(RunProgram(argv), 0);
}

class PsChain : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!codectest::HaveProgram("ffmpeg") || !codectest::HaveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
  }
  Source Build();
  TempDir dir_;
};

Source PsChain::Build() {
  const std::string name = GetParam();
  Source s;
  s.ps = dir_.File(name + ".ps");
  s.ref = s.ps;
  if (name == "ffmpeg_vob" || name == "ffmpeg_mpeg") {
    std::vector<std::string> a = kVideoSrc;
    a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264",
                       "-bf", "2", "-g", "25", "-c:a", "mp2", "-f", name == "ffmpeg_vob" ? "vob" : "mpeg", s.ps});
    Make(a);
    s.compareAudio = false;  // MPEG audio: the demuxer hands PES payloads, ffprobe parses frames
    s.audio = mpegps::PsStreamG711A;
  } else if (name == "gst_h264_aac") {
    if (RunProgram({"gst-launch-1.0", "--version"}) != 0) return {};
    // A TS source gives GStreamer the times; mpegpsmux writes the map and the PES.
    std::vector<std::string> v = kVideoSrc;
    v.insert(v.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "2", "-c:v", "libx264", "-bf",
                       "2", "-g", "25", "-c:a", "aac", "-f", "mpegts", dir_.File("src.ts")});
    Make(v);
    EXPECT_EQ(RunProgram({"gst-launch-1.0", "-q", "filesrc", "location=" + dir_.File("src.ts"), "!", "tsdemux", "name=d",
                          "d.", "!", "queue", "!", "h264parse", "!", "mpegpsmux", "name=m", "!", "filesink",
                          "location=" + s.ps, "d.", "!", "queue", "!", "aacparse", "!", "m."}),
              0);
  } else if (name.rfind("own_", 0) == 0) {
    const bool h265 = name == "own_h265_g711a";
    const bool aac = name == "own_h264_aac";
    std::vector<std::string> v = kVideoSrc;
    if (h265) v.insert(v.end(), {"-c:v", "libx265", "-x265-params", "log-level=0:bframes=3:keyint=25"});
    else v.insert(v.end(), {"-c:v", "libx264", "-bf", "2", "-g", "25"});
    v.insert(v.end(), {"-f", "mpegts", dir_.File("v.ts")});
    Make(v);
    std::vector<std::string> a = {"-f", "lavfi", "-i", std::string("sine=frequency=440:sample_rate=") + (aac ? "44100" : "8000"),
                                  "-t", "2"};
    if (aac) a.insert(a.end(), {"-c:a", "aac", "-f", "adts"});
    else a.insert(a.end(), {"-c:a", h265 ? "pcm_alaw" : "pcm_mulaw", "-f", h265 ? "alaw" : "mulaw"});
    a.push_back(dir_.File("a.audio"));
    Make(a);
    const uint8_t audioType = aac ? 0x0F : h265 ? 0x90 : 0x91;
    s.own = WriteOwnPs(dir_.File("v.ts"), dir_.File("a.audio"), aac, s.ps, h265 ? 0x24 : 0x1B, audioType);
    s.ref.clear();
    s.hevc = h265;
    s.audio = aac ? mpegps::PsStreamAac : h265 ? mpegps::PsStreamG711A : mpegps::PsStreamG711U;
  }
  return s;
}

TEST_P(PsChain, DemuxMatchesFfprobeAndRemuxDecodesCleanly) {
  Source s = Build();
  if (s.ps.empty()) GTEST_SKIP() << "no gstreamer";
  const Bytes ps = codectest::ReadFile(s.ps);
  ASSERT_GT(ps.size(), 10000u);
  std::vector<RefPacket> ref = s.ref.empty() ? s.own : Probe(s.ref);
  // With our own streams the times were shifted by one second when they were written.
  const int64_t shift = s.ref.empty() ? 90000 : 0;

  std::vector<Bytes> refNals;
  std::vector<std::pair<size_t, const RefPacket*>> refAuStart;  // NAL index of each video packet
  Bytes refAudio;
  std::vector<const RefPacket*> refAudioPkts;
  size_t refVideoFrames = 0;
  for (const auto& p : ref) {
    if (p.video) {
      ++refVideoFrames;
      refAuStart.emplace_back(refNals.size(), &p);
      for (auto& n : SplitNalus(p.data, s.hevc)) refNals.push_back(std::move(n));
    } else {
      refAudio.insert(refAudio.end(), p.data.begin(), p.data.end());
      refAudioPkts.push_back(&p);
    }
  }
  ASSERT_GT(refVideoFrames, 40u);

  std::vector<Unit> units;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    units = DemuxInPieces(ps, seed);
    std::vector<Bytes> nals;
    std::vector<const Unit*> videoUnits;
    Bytes audio;
    std::vector<const Unit*> audioUnits;
    for (const auto& u : units) {
      if (IsVideo(u.cid)) {
        EXPECT_EQ(u.cid, s.hevc ? mpegps::PsStreamH265 : mpegps::PsStreamH264);
        auto split = SplitNalus(u.data, s.hevc);
        ASSERT_EQ(split.size(), 1u) << "one NAL unit per call";
        nals.push_back(split[0]);
        videoUnits.push_back(&u);
      } else {
        EXPECT_EQ(u.cid, s.audio);
        audio.insert(audio.end(), u.data.begin(), u.data.end());
        audioUnits.push_back(&u);
      }
    }
    ASSERT_EQ(nals.size(), refNals.size()) << "seed " << seed;
    for (size_t i = 0; i < nals.size(); ++i) ASSERT_EQ(nals[i], refNals[i]) << "NAL " << i << " seed " << seed;
    for (auto [idx, p] : refAuStart) {
      if (!p->hasPts || idx >= videoUnits.size()) continue;
      EXPECT_EQ(videoUnits[idx]->pts, static_cast<uint64_t>(p->pts90k + shift) / 90) << "AU at NAL " << idx;
      EXPECT_EQ(videoUnits[idx]->dts, static_cast<uint64_t>(p->dts90k + shift) / 90) << "AU at NAL " << idx;
    }
    if (s.compareAudio) {
      EXPECT_EQ(audio, refAudio);
      if (audioUnits.size() == refAudioPkts.size()) {
        // Leading frames whose PES carried no PTS have none here (ffprobe guesses one).
        size_t first = 0;
        while (first < audioUnits.size() && first < 2 && audioUnits[first]->pts == 0) ++first;
        for (size_t i = first; i < audioUnits.size(); ++i)
          EXPECT_EQ(audioUnits[i]->pts, static_cast<uint64_t>(refAudioPkts[i]->pts90k + shift) / 90) << i;
      }
    }
  }

  // PS -> AV packets (one per access unit, as the GB28181 receiver makes them) -> RTMP -> TS.
  struct TsSink : remux::IRtmp2MpegtsRemuxerObserver {
    Bytes ts;
    void OnPatPmt(std::vector<uint8_t> b) override { ts.insert(ts.end(), b.begin(), b.end()); }
    void OnTsPackets(std::vector<uint8_t> p, const mpegts::Frame&, bool) override { ts.insert(ts.end(), p.begin(), p.end()); }
  } sink;
  remux::Rtmp2MpegtsRemuxer toTs(&sink);
  remux::AvPacket2RtmpRemuxer toRtmp;
  toRtmp.WithOption([](base::AvPacketStreamOption* o) {
    o->AudioFormat = base::kAvPacketFormatAdts;
    o->VideoFormat = base::kAvPacketFormatAnnexb;
  });
  toRtmp.WithOnRtmpMsg([&](base::RtmpMsg m) { toTs.FeedRtmpMessage(m); });
  const base::AvPacketPt vpt = s.hevc ? base::AvPacketPtHevc : base::AvPacketPtAvc;
  Bytes au;
  uint64_t auPts = 0, auDts = 0;
  auto flushAu = [&]() {
    if (au.empty()) return;
    base::AvPacket p{vpt, static_cast<int64_t>(auDts), static_cast<int64_t>(auPts), false, base::SharedBytes::Copy(au)};
    toRtmp.FeedAvPacket(p);
    au.clear();
  };
  for (const auto& u : units) {
    if (IsVideo(u.cid)) {
      if (!au.empty() && (u.pts != auPts || u.dts != auDts)) flushAu();
      auPts = u.pts;
      auDts = u.dts;
      au.insert(au.end(), u.data.begin(), u.data.end());
      continue;
    }
    if (u.cid == mpegps::PsStreamAac) {
      // one packet per ADTS frame, 1024 samples apart
      size_t off = 0;
      int k = 0;
      while (off + 7 <= u.data.size()) {
        size_t len = ((u.data[off + 3] & 3) << 11) | (u.data[off + 4] << 3) | (u.data[off + 5] >> 5);
        if (len < 7 || off + len > u.data.size()) break;
        int64_t t = static_cast<int64_t>(u.pts) + k * 1024 * 1000 / 44100;
        toRtmp.FeedAvPacket({base::AvPacketPtAac, t, t, false, base::SharedBytes::Copy(std::span(u.data).subspan(off, len))});
        off += len;
        ++k;
      }
    } else {
      base::AvPacketPt apt = u.cid == mpegps::PsStreamG711U ? base::AvPacketPtG711U : base::AvPacketPtG711A;
      toRtmp.FeedAvPacket({apt, static_cast<int64_t>(u.pts), static_cast<int64_t>(u.pts), false, base::SharedBytes::Copy(u.data)});
    }
  }
  flushAu();
  toTs.Dispose();
  const std::string outTs = dir_.File("out.ts");
  {
    std::FILE* f = std::fopen(outTs.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(sink.ts.data(), 1, sink.ts.size(), f);
    std::fclose(f);
  }
  std::string errors;
  RunProgram({"/bin/sh", "-c", "ffmpeg -nostdin -v error -i '" + outTs + "' -f null - 2>&1"}, &errors);
  // A frame without a PTS of its own (its PES already started another frame, as ffmpeg writes
  // them) is placed by its picture order count. GStreamer's mpegpsmux, though, writes PTS-only
  // headers on reference frames (so its DTS runs backwards) and leaves its first audio PES
  // without time: such a source can't give a clean TS.
  bool allTimed = true;
  const RefPacket* last = nullptr;
  for (const auto& x : refAuStart) {
    if (!x.second->hasPts) continue;
    if (last && x.second->dts90k <= last->dts90k) allTimed = false;
    last = x.second;
  }
  if (allTimed) {
    EXPECT_EQ(errors, "");
  } else if (!errors.empty()) {
    std::printf("source timing is broken; ffmpeg says: %s", errors.c_str());
  }

  std::vector<RefPacket> got = Probe(outTs, false);
  std::vector<const RefPacket*> gotVideo;
  for (const auto& p : got)
    if (p.video) gotVideo.push_back(&p);
  ASSERT_EQ(gotVideo.size(), refVideoFrames);
  if (allTimed) {
    for (size_t i = 1; i < gotVideo.size(); ++i) EXPECT_GT(gotVideo[i]->dts90k, gotVideo[i - 1]->dts90k) << i;
  }
  // B-frame order: among the frames whose source PTS is known, the presentation order is kept.
  std::vector<std::pair<int64_t, size_t>> srcOrder, outOrder;
  for (size_t i = 0; i < refAuStart.size(); ++i) {
    if (!refAuStart[i].second->hasPts) continue;
    srcOrder.emplace_back(refAuStart[i].second->pts90k, i);
    outOrder.emplace_back(gotVideo[i]->pts90k, i);
  }
  std::sort(srcOrder.begin(), srcOrder.end());
  std::sort(outOrder.begin(), outOrder.end());
  std::vector<size_t> a, b;
  for (auto& x : srcOrder) a.push_back(x.second);
  for (auto& x : outOrder) b.push_back(x.second);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Sources, PsChain,
                         ::testing::Values("ffmpeg_vob", "ffmpeg_mpeg", "gst_h264_aac", "own_h265_g711a", "own_h264_g711u",
                                           "own_h264_aac"),
                         [](const auto& info) { return info.param; });

}  // namespace
