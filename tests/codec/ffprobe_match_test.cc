// Streams made by ffmpeg (libx264, libx265, libaom-av1, aac) at odd sizes, with cropping,
// interlacing and other chroma formats: our parsers must report what ffprobe reports.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/codec/ffmpeg_tools.h"
#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/av1/sequence_header.h"
#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace {

using codectest::ProbeFirstStream;
using codectest::ReadFile;
using codectest::RunProgram;
using codectest::TempDir;

// One encoder run: the name labels failures and names the file, and the format serves as both file
// extension and ffmpeg muxer.
struct VideoCase {
  std::string name;
  std::string size;
  std::vector<std::string> codecArgs;  // after -c:v
  std::string format;                  // raw output muxer
};

bool Encode(const std::string& out, const std::string& src, const std::vector<std::string>& codecArgs,
            const std::string& format) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", src};
  // ffmpeg applies options to the next file named, so these must come after the input and before
  // the output.
  argv.insert(argv.end(), codecArgs.begin(), codecArgs.end());
  argv.insert(argv.end(), {"-f", format, out});
  return RunProgram(argv) == 0;
}

// gtest builds a new fixture object for each test, so each test gets its own folder, removed when
// the test ends.
class FfprobeMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!codectest::HaveProgram("ffmpeg") || !codectest::HaveProgram("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    // An empty path means the folder could not be made; File() would then point into the root
    // directory.
    ASSERT_FALSE(dir_.path().empty());
  }
  // Encodes a few frames of testsrc2 and returns the file and ffprobe's view of it.
  std::pair<std::vector<uint8_t>, std::map<std::string, std::string>> MakeVideo(const VideoCase& c) {
    std::string file = dir_.File(c.name + "." + c.format);
    std::vector<std::string> args = {"-frames:v", "3"};
    args.insert(args.end(), c.codecArgs.begin(), c.codecArgs.end());
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_TRUE(Encode(file, "testsrc2=size=" + c.size + ":rate=25", args, c.format));
    auto probe = ProbeFirstStream(file);
    EXPECT_TRUE(probe.has_value());
    // If the probe failed, the empty map makes later lookups yield "", so comparisons fail instead
    // of reading an empty optional.
    return {ReadFile(file), probe.value_or(std::map<std::string, std::string>{})};
  }
  TempDir dir_;
};

// Collects the NAL units of one type in stream order. The result holds spans, not copies, so the
// buffer must outlive it.
std::vector<std::span<const uint8_t>> UnitsOfType(std::span<const uint8_t> annexb, bool hevcType, uint8_t type) {
  std::vector<std::span<const uint8_t>> r;
  avc::IterateNaluAnnexb(annexb, [&](std::span<const uint8_t> n) {
    if (n.empty()) return;
    // H.264 keeps the type in the low five bits of the first byte: 0x67 & 0x1F is 7, an SPS. HEVC
    // lays its header out differently, hence the separate parser.
    uint8_t t = hevcType ? hevc::ParseNaluType(n[0]) : (n[0] & 0x1F);
    if (t == type) r.push_back(n);
  });
  return r;
}

// Whole frames per second of ffprobe's r_frame_rate ("25/1").
std::string WholeRate(const std::string& r) {
  auto slash = r.find('/');
  if (slash == std::string::npos) return r;
  // Integer division drops the fraction: "25/1" gives 25, "30000/1001" gives 29.
  return std::to_string(std::stoll(r.substr(0, slash)) / std::stoll(r.substr(slash + 1)));
}

// The payload of the first box of the given type in an MP4 file (a flat byte search is
// enough for the files made here).
std::span<const uint8_t> FindBox(const std::vector<uint8_t>& file, const char type[4]) {
  // Starts at 4 because the size field sits in the four bytes before the type.
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::equal(type, type + 4, file.begin() + static_cast<ptrdiff_t>(i))) {
      // The size is big-endian and counts the 8-byte size and type header, so a box of size 51 has
      // a 43-byte payload.
      size_t size = (size_t{file[i - 4]} << 24) | (size_t{file[i - 3]} << 16) | (size_t{file[i - 2]} << 8) | file[i - 1];
      // Sizes below the header or past the end of the file give an empty span, which callers
      // assert against. The search stops at the first match either way.
      if (size < 8 || i - 4 + size > file.size()) return {};
      return std::span<const uint8_t>(file).subspan(i + 4, size - 8);
    }
  }
  return {};
}

// Puts an RTMP video tag header in front of a bare configuration record, giving the layout the
// sequence header parsers take.
std::vector<uint8_t> Prefixed(std::initializer_list<uint8_t> head, std::span<const uint8_t> rec) {
  std::vector<uint8_t> v(head);
  v.insert(v.end(), rec.begin(), rec.end());
  return v;
}

// Maps profile_idc to the spelling ffprobe prints. An unlisted profile becomes "?", so the
// comparison shows a mismatch.
std::string AvcProfileName(const avc::SpsContext& c) {
  switch (c.Profile) {
    // Bit 0x40 is constraint_set1_flag: with profile 66, flags of 0xC0 mean Constrained Baseline
    // and 0x80 plain Baseline.
    case 66: return (c.ProfileCompatibility & 0x40) ? "Constrained Baseline" : "Baseline";
    case 77: return "Main";
    case 100: return "High";
    case 110: return "High 10";
    case 122: return "High 4:2:2";
    case 244: return "High 4:4:4 Predictive";
    default: return "?";
  }
}

TEST_F(FfprobeMatch, H264) {
  // H.264 codes whole 16x16 macroblocks, so 642x362 is stored as 656x368 and the SPS crops 14
  // columns and 6 rows. Crop units depend on the chroma format: those 14 columns are 7 units in
  // 4:2:0 and 4:2:2 but 14 in 4:4:4, which is why the size is repeated per format.
  const std::vector<VideoCase> cases = {
      {"h264_1366x768", "1366x768", {"-c:v", "libx264", "-preset", "ultrafast"}, "h264"},
      {"h264_642x362_crop", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, "h264"},
      {"h264_baseline", "352x288", {"-c:v", "libx264", "-profile:v", "baseline"}, "h264"},
      {"h264_interlaced", "720x576",
       {"-c:v", "libx264", "-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1"}, "h264"},
      {"h264_422", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv422p"}, "h264"},
      {"h264_444", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv444p"}, "h264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, probe] = MakeVideo(c);
    // NAL type 7 is the SPS and 8 the PPS.
    auto spss = UnitsOfType(data, false, 7);
    auto ppss = UnitsOfType(data, false, 8);
    ASSERT_FALSE(spss.empty());
    ASSERT_FALSE(ppss.empty());
    avc::SpsContext ctx;
    auto err = avc::ParseSps(spss[0], ctx);
    // A parser error converts to true, so ASSERT_FALSE means success here.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::to_string(ctx.Width), probe["width"]);
    EXPECT_EQ(std::to_string(ctx.Height), probe["height"]);
    EXPECT_EQ(std::to_string(ctx.Level), probe["level"]);
    EXPECT_EQ(AvcProfileName(ctx), probe["profile"]);
    EXPECT_EQ(std::to_string(ctx.FrameRate), WholeRate(probe["r_frame_rate"]));
    if (c.name == "h264_interlaced") {
      // With this flag clear the SPS counts height in field units, and the parser must double it:
      // 18 units of 16 rows, times 2, give 576.
      EXPECT_FALSE(ctx.Sps.FrameMbsOnlyFlag);
    }
    // The sequence header built from them reads back.
    auto h = avc::BuildSeqHeaderFromSpsPps(spss[0], ppss[0]);
    ASSERT_TRUE(h);
    auto back = avc::ParseSpsPpsFromSeqHeaderWithoutMalloc(*h);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->Sps, spss[0]));
  }
}

TEST_F(FfprobeMatch, H265) {
  const std::vector<std::string> x265 = {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none"};
  // Appends to a copy, so the shared x265 list stays as it is for the other cases.
  auto with = [&](std::initializer_list<std::string> extra) {
    auto v = x265;
    v.insert(v.end(), extra);
    return v;
  };
  // HEVC picture sizes are multiples of the minimum coding block, at least 8, so 642x362 can't be
  // coded directly and needs the conformance window to cut it back.
  const std::vector<VideoCase> cases = {
      {"hevc_1366x768", "1366x768", x265, "hevc"},
      {"hevc_642x362_crop", "642x362", x265, "hevc"},
      {"hevc_422", "642x362", with({"-pix_fmt", "yuv422p"}), "hevc"},
      {"hevc_main10", "642x362", with({"-pix_fmt", "yuv420p10le"}), "hevc"},
  };
  // Keyed by general_profile_idc. 4:2:2 falls under the range extensions, number 4, which ffprobe
  // spells "Rext".
  const std::map<int, std::string> names = {{1, "Main"}, {2, "Main 10"}, {3, "Main Still Picture"}, {4, "Rext"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, probe] = MakeVideo(c);
    auto vpss = UnitsOfType(data, true, hevc::kNaluTypeVps);
    auto spss = UnitsOfType(data, true, hevc::kNaluTypeSps);
    auto ppss = UnitsOfType(data, true, hevc::kNaluTypePps);
    ASSERT_FALSE(vpss.empty());
    ASSERT_FALSE(spss.empty());
    ASSERT_FALSE(ppss.empty());
    hevc::SpsContext ctx;
    auto err = hevc::ParseSps(spss[0], ctx);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::to_string(ctx.Width), probe["width"]);
    EXPECT_EQ(std::to_string(ctx.Height), probe["height"]);
    // Both sides hold the raw level number, 30 times the level: 93 stands for level 3.1.
    EXPECT_EQ(std::to_string(ctx.GeneralLevelIDC), probe["level"]);
    auto name = names.find(ctx.GeneralProfileIDC);
    // Stops before the iterator is dereferenced when the profile isn't in the table.
    ASSERT_NE(name, names.end());
    EXPECT_EQ(name->second, probe["profile"]);
    EXPECT_EQ(std::to_string(ctx.FrameRate), WholeRate(probe["r_frame_rate"]));
    auto h = hevc::BuildSeqHeaderFromVpsSpsPps(vpss[0], spss[0], ppss[0]);
    ASSERT_TRUE(h) << h.error().Text();
    auto back = hevc::ParseVpsSpsPpsFromSeqHeader(*h);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::ranges::equal(back->Sps, spss[0]));
  }
}

TEST_F(FfprobeMatch, Av1) {
  const std::vector<std::string> aom = {"-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1"};
  const std::vector<VideoCase> cases = {
      {"av1_642x362", "642x362", aom, "obu"},
      {"av1_1366x768", "1366x768", aom, "obu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [data, probe] = MakeVideo(c);
    auto seq = av1::AV1FindSequenceHeader(data);
    ASSERT_TRUE(seq) << seq.error().Text();
    av1::OBUSequenceHeader h;
    auto err = h.Unmarshal(*seq);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::to_string(h.Width()), probe["width"]);
    EXPECT_EQ(std::to_string(h.Height()), probe["height"]);
    // seq_profile is 0, 1 or 2 in AV1, so the last branch stands for 2.
    EXPECT_EQ(h.SeqProfile == 0 ? "Main" : h.SeqProfile == 1 ? "High" : "Professional", probe["profile"]);
    // Guards the index below; entry 0 belongs to the first operating point.
    ASSERT_FALSE(h.SeqLevelIdx.empty());
    EXPECT_EQ(std::to_string(h.SeqLevelIdx[0]), probe["level"]);
    // The first temporal unit starts with a sequence header: a key frame.
    auto obus = av1::BitstreamUnmarshal(data, true);
    ASSERT_TRUE(obus);
    EXPECT_TRUE(av1::IsKeyFrame(*obus));
  }
}

// The decoder configuration records that the MP4 muxer writes, read as the RTMP sequence
// headers carry them.
TEST_F(FfprobeMatch, Mp4Records) {
  {
    SCOPED_TRACE("avcC");
    auto [data, probe] = MakeVideo({"avc_mp4", "642x362", {"-c:v", "libx264", "-pix_fmt", "yuv422p"}, "mp4"});
    auto rec = FindBox(data, "avcC");
    ASSERT_FALSE(rec.empty());
    // 0x17 is frame type 1 (key) in the high four bits and codec 7 (AVC) in the low four. The next
    // 0 marks a sequence header, and the last three bytes are a zero composition time.
    auto sp = avc::ParseSpsPpsFromSeqHeader(Prefixed({0x17, 0, 0, 0, 0}, rec));
    ASSERT_TRUE(sp) << sp.error().Text();
    avc::SpsContext ctx;
    ASSERT_FALSE(avc::ParseSps(sp->Sps, ctx));
    EXPECT_EQ(std::to_string(ctx.Width), probe["width"]);
    EXPECT_EQ(std::to_string(ctx.Height), probe["height"]);
  }
  {
    SCOPED_TRACE("hvcC");
    auto [data, probe] = MakeVideo(
        {"hevc_mp4", "642x362", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none"}, "mp4"});
    auto rec = FindBox(data, "hvcC");
    ASSERT_FALSE(rec.empty());
    // As for AVC, but with codec 12 in the low bits: 0x1C.
    auto classic = Prefixed({0x1C, 0, 0, 0, 0}, rec);
    auto sets = hevc::ParseVpsSpsPpsFromSeqHeader(classic);
    ASSERT_TRUE(sets) << sets.error().Text();
    // The enhanced form sets the top bit: 0x90 is 0x80, plus frame type 1 shifted left by 4, plus
    // packet type 0, sequence start. A FourCC takes the place of packet type and composition time,
    // so this header is five bytes too.
    auto enhanced = Prefixed({0x90, 'h', 'v', 'c', '1'}, rec);
    ASSERT_TRUE(hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(enhanced));
    // One context goes through both parsers, VPS first, then SPS.
    hevc::SpsContext ctx = hevc::NewBuilderContext();
    ASSERT_FALSE(hevc::ParseVps(sets->Vps, ctx));
    ASSERT_FALSE(hevc::ParseSps(sets->Sps, ctx));
    EXPECT_EQ(std::to_string(ctx.Width), probe["width"]);
    EXPECT_EQ(std::to_string(ctx.Height), probe["height"]);
    // Our own header carries the same record fields as the muxer's.
    auto built = hevc::BuildSeqHeaderFromVpsSpsPps(sets->Vps, sets->Sps, sets->Pps);
    ASSERT_TRUE(built);
    // Skips the 5-byte tag header and compares 13 record bytes: version (1), profile byte (1),
    // compatibility flags (4), constraint flags (6) and level (1). Later fields aren't compared.
    EXPECT_TRUE(std::equal(built->begin() + 5, built->begin() + 18, rec.begin()));
  }
  {
    SCOPED_TRACE("av1C");
    auto [data, probe] =
        MakeVideo({"av1_mp4", "642x362", {"-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1"}, "mp4"});
    auto rec = FindBox(data, "av1C");
    ASSERT_FALSE(rec.empty());
    av1::AV1CodecConfigurationRecord r;
    auto err = r.Unmarshal(rec);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(std::to_string(r.SequenceHeader.Width()), probe["width"]);
    EXPECT_EQ(std::to_string(r.SequenceHeader.Height()), probe["height"]);
    // The av1C record stores level and profile in its own fixed bytes and again in the embedded
    // sequence header; the two must agree.
    EXPECT_EQ(r.SeqLevelIdx0, r.SequenceHeader.SeqLevelIdx[0]);
    EXPECT_EQ(r.SeqProfile, r.SequenceHeader.SeqProfile);
  }
}

TEST_F(FfprobeMatch, Aac) {
  struct Case {
    int rate;
    int channels;
  };
  // Rates and channel counts are crossed because both are packed into the ADTS header and the
  // two-byte AudioSpecificConfig as small codes, not plain numbers.
  const Case cases[] = {{8000, 1}, {8000, 2}, {44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};
  for (const auto& c : cases) {
    std::string name = "aac_" + std::to_string(c.rate) + "_" + std::to_string(c.channels);
    SCOPED_TRACE(name);
    std::string file = dir_.File(name + ".aac");
    ASSERT_TRUE(Encode(file, "sine=frequency=440:sample_rate=" + std::to_string(c.rate) + ":duration=0.2",
                       {"-c:a", "aac", "-ac", std::to_string(c.channels), "-ar", std::to_string(c.rate)}, "adts"));
    auto probe = ProbeFirstStream(file);
    ASSERT_TRUE(probe);
    auto data = ReadFile(file);
    aac::AdtsHeaderContext adts;
    ASSERT_FALSE(adts.Unpack(data));
    // Goes from ADTS header to config and back to fields, so a mistake in either direction shows
    // up against ffprobe.
    auto asc = aac::MakeAscWithAdtsHeader(data);
    ASSERT_TRUE(asc);
    aac::AscContext ctx;
    ASSERT_FALSE(ctx.Unpack(*asc));
    auto rate = ctx.GetSamplingFrequency();
    ASSERT_TRUE(rate);
    EXPECT_EQ(std::to_string(*rate), (*probe)["sample_rate"]);
    // The configuration code equals the channel count for mono and stereo, so the two can be
    // compared directly.
    EXPECT_EQ(std::to_string(ctx.ChannelConfiguration), (*probe)["channels"]);
    EXPECT_EQ((*probe)["profile"], "LC");
    // Object type 2 is AAC LC; ADTS stores it less one, as 1, so the conversion has to add it
    // back.
    EXPECT_EQ(ctx.AudioObjectType, 2);
    // Frame lengths chain through the whole file.
    size_t off = 0, frames = 0;
    while (off + aac::kAdtsHeaderLength <= data.size()) {
      aac::AdtsHeaderContext f;
      ASSERT_FALSE(f.Unpack(std::span<const uint8_t>(data).subspan(off)));
      // FrameLength includes the header. A smaller value is invalid, and zero would keep this loop
      // from ever advancing.
      ASSERT_GE(f.FrameLength, aac::kAdtsHeaderLength);
      off += f.FrameLength;
      ++frames;
    }
    // Landing exactly on the end proves no length was off and no bytes were left over.
    EXPECT_EQ(off, data.size());
    EXPECT_GT(frames, 0u);
  }
}

}  // namespace
