/*
 * Decodes an H.264 SPS NAL unit into its fields and derives picture size and frame rate. One bit
 * reader is passed by reference through the helper parsers, each of which has to consume exactly
 * its own fields, in stream order, or everything after it is misread. Most failures are recorded
 * in that reader and looked at once at the end of the parse, so loops and allocations sized from
 * the stream check it themselves. ParseSps then copies a summary into the caller's context.
 */
#include "vidadedav/pkg/avc/sps.h"

#include <string>

#include "vidadedav/utils/bits/ebsp_reader.h"

namespace avc {

namespace {

using bits::EBSPReader;

const Error kErrNotSps = Error::New("sps: nal type is not sps");
const Error kErrPocCycle = Error::New("sps: num_ref_frames_in_pic_order_cnt_cycle out of range");
const Error kErrCpbCnt = Error::New("sps: cpb_cnt_minus1 out of range");

// Indexed by the aspect ratio code; entry 0 is a filler that GetSARfromIDC refuses to return.
constexpr uint16_t kSarTable[17][2] = {
    {0, 0},    {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33},  {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

// These profiles carry the chroma and scaling fields in the SPS. A profile missing here would have
// those bits read as the fields that follow.
bool HighProfile(uint32_t p) {
  switch (p) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

// Each entry is coded as a difference from the previous one, starting from 8. When next becomes 0
// no more differences are read and the last value fills the rest: a first delta of -8 gives a list
// of all 8s.
ScalingList ReadScalingList(EBSPReader& r, int size) {
  ScalingList list(static_cast<size_t>(size));
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t delta = r.ReadSignedGolomb();
      // The second modulo is needed because % keeps the sign of a negative operand: with last 8
      // and delta -300, -36 becomes 220.
      next = ((last + delta + 256) % 256 + 256) % 256;
    }
    list[static_cast<size_t>(j)] = next == 0 ? last : next;
    last = list[static_cast<size_t>(j)];
  }
  return list;
}

HrdParameters ParseHrdParameters(EBSPReader& r) {
  HrdParameters h;
  h.CpbCountMinus1 = r.ReadExpGolomb();
  h.BitRateScale = r.Read(4);
  h.CpbSizeScale = r.Read(4);
  // The count comes from the stream, so it is bounded before it sizes the list. The early return
  // leaves the error in the reader for ParseSpsNalu to report.
  if (h.CpbCountMinus1 > kMaxCpbCntMinus1) {
    r.SetErr(kErrCpbCnt);
    return h;
  }
  if (!r.Err()) h.CpbEntries.reserve(h.CpbCountMinus1 + 1);
  // The coded count is one less than the real one, so 0 still means one entry. Testing the reader
  // in the condition ends the loop at the first failed read.
  for (uint64_t i = 0; i <= h.CpbCountMinus1 && !r.Err(); ++i) {
    CpbEntry e;
    e.BitRateValueMinus1 = r.ReadExpGolomb();
    e.CpbSizeValueMinus1 = r.ReadExpGolomb();
    e.CbrFlag = r.Read(1);
    h.CpbEntries.push_back(e);
  }
  h.InitialCpbRemovalDelayLengthMinus1 = r.Read(5);
  h.CpbRemovalDelayLengthMinus1 = r.Read(5);
  h.DpbOutputDelayLengthMinus1 = r.Read(5);
  h.TimeOffsetLength = r.Read(5);
  return h;
}

VUIParameters ParseVUI(EBSPReader& r) {
  VUIParameters v;
  if (r.Read(1)) {
    uint64_t idc = r.Read(8);
    // 255 announces an explicit 16-bit width and height. Other codes go through the table, for
    // example 14 gives 4:3, and a code it refuses makes the whole SPS fail.
    if (idc == 255) {
      v.SampleAspectRatioWidth = r.Read(16);
      v.SampleAspectRatioHeight = r.Read(16);
    } else if (!r.Err()) {
      auto sar = GetSARfromIDC(idc);
      if (sar) {
        v.SampleAspectRatioWidth = sar->first;
        v.SampleAspectRatioHeight = sar->second;
      } else {
        r.SetErr(Error::WithCause("GetSARFromIDC: " + sar.error().Text(), sar.error()));
      }
    }
  }
  v.OverscanInfoPresentFlag = r.Read(1);
  if (v.OverscanInfoPresentFlag) v.OverscanAppropriateFlag = r.Read(1);
  v.VideoSignalTypePresentFlag = r.Read(1);
  if (v.VideoSignalTypePresentFlag) {
    v.VideoFormat = r.Read(3);
    v.VideoFullRangeFlag = r.Read(1);
    v.ColourDescriptionFlag = r.Read(1);
    if (v.ColourDescriptionFlag) {
      v.ColourPrimaries = r.Read(8);
      v.TransferCharacteristics = r.Read(8);
      v.MatrixCoefficients = r.Read(8);
    }
  }
  v.ChromaLocInfoPresentFlag = r.Read(1);
  if (v.ChromaLocInfoPresentFlag) {
    v.ChromaSampleLocTypeTopField = r.ReadExpGolomb();
    v.ChromaSampleLocTypeBottomField = r.ReadExpGolomb();
  }
  v.TimingInfoPresentFlag = r.Read(1);
  if (v.TimingInfoPresentFlag) {
    v.NumUnitsInTick = r.Read(32);
    v.TimeScale = r.Read(32);
    v.FixedFrameRateFlag = r.Read(1);
  }
  v.NalHrdParametersPresentFlag = r.Read(1);
  if (v.NalHrdParametersPresentFlag) v.NalHrdParameters = ParseHrdParameters(r);
  v.VclHrdParametersPresentFlag = r.Read(1);
  if (v.VclHrdParametersPresentFlag) v.VclHrdParameters = ParseHrdParameters(r);
  // This bit is in the stream only when at least one of the two HRD blocks was present.
  if (v.NalHrdParametersPresentFlag || v.VclHrdParametersPresentFlag) v.LowDelayHrdFlag = r.Read(1);
  v.PicStructPresentFlag = r.Read(1);
  v.BitstreamRestrictionFlag = r.Read(1);
  if (v.BitstreamRestrictionFlag) {
    v.MotionVectorsOverPicBoundariesFlag = r.Read(1);
    v.MaxBytesPerPicDenom = r.ReadExpGolomb();
    v.MaxBitsPerMbDenom = r.ReadExpGolomb();
    v.Log2MaxMvLengthHorizontal = r.ReadExpGolomb();
    v.Log2MaxMvLengthVertical = r.ReadExpGolomb();
    v.MaxNumReorderFrames = r.ReadExpGolomb();
    v.MaxDecFrameBuffering = r.ReadExpGolomb();
  }
  return v;
}

void ParseChromaAndScaling(EBSPReader& r, Sps& s) {
  s.ChromaFormatIDC = static_cast<uint8_t>(r.ReadExpGolomb());
  if (s.ChromaFormatIDC == 3) s.SeparateColourPlaneFlag = r.Read(1);
  s.BitDepthLumaMinus8 = r.ReadExpGolomb();
  s.BitDepthChromaMinus8 = r.ReadExpGolomb();
  s.QPPrimeYZeroTransformBypassFlag = r.Read(1);
  s.SeqScalingMatrixPresentFlag = r.Read(1);
  if (!s.SeqScalingMatrixPresentFlag) return;
  // 4:4:4 has 12 lists, other formats 8. The first six have 16 entries and the rest 64; a list
  // whose flag is 0 stays empty.
  int n = s.ChromaFormatIDC == 3 ? 12 : 8;
  s.SeqScalingLists.resize(static_cast<size_t>(n));
  for (int i = 0; i < n && !r.Err(); ++i) {
    if (r.Read(1)) s.SeqScalingLists[static_cast<size_t>(i)] = ReadScalingList(r, i < 6 ? 16 : 64);
  }
}

// Types other than 0 and 1 have no further fields here.
void ParsePicOrderCnt(EBSPReader& r, Sps& s) {
  s.PicOrderCntType = r.ReadExpGolomb();
  if (s.PicOrderCntType == 0) {
    s.Log2MaxPicOrderCntLsbMinus4 = r.ReadExpGolomb();
  } else if (s.PicOrderCntType == 1) {
    s.DeltaPicOrderAlwaysZeroFlag = r.Read(1);
    s.OffsetForNonRefPic = r.ReadSignedGolomb();
    s.OffsetForTopToBottomField = r.ReadSignedGolomb();
    uint64_t n = r.ReadExpGolomb();
    // The list is sized from the stream: refuse counts beyond the standard's range.
    if (n > kMaxRefFramesInPicOrderCntCycle) {
      r.SetErr(kErrPocCycle);
      return;
    }
    if (!r.Err()) s.RefFramesInPicOrderCntCycle.reserve(n);
    for (uint64_t i = 0; i < n && !r.Err(); ++i) s.RefFramesInPicOrderCntCycle.push_back(r.ReadSignedGolomb());
  }
}

Error ParseCropping(EBSPReader& r, Sps& s) {
  // Crop offsets count in units, not pixels. For 4:2:0 the vertical unit is 2 rows, or 4 when the
  // stream may contain fields: a height of 1088 with a bottom offset of 4 and unit 2 becomes 1080.
  uint64_t unitX = 1, unitY = 2 - (s.FrameMbsOnlyFlag ? 1 : 0);
  switch (s.ChromaFormatIDC) {
    case 0: case 3: break;
    case 1: unitX = 2; unitY *= 2; break;
    case 2: unitX = 2; break;
    default:
      return Error::New("Non-vaild chroma_format_idc value: " + std::to_string(s.ChromaFormatIDC));
  }
  s.FrameCropLeftOffset = r.ReadExpGolomb();
  s.FrameCropRightOffset = r.ReadExpGolomb();
  s.FrameCropTopOffset = r.ReadExpGolomb();
  s.FrameCropBottomOffset = r.ReadExpGolomb();
  s.Width -= unitX * (s.FrameCropLeftOffset + s.FrameCropRightOffset);
  s.Height -= unitY * (s.FrameCropTopOffset + s.FrameCropBottomOffset);
  return Error();
}

std::expected<Sps, Error> ParseSpsNalu(std::span<const uint8_t> nalu) {
  EBSPReader r(nalu);
  Sps s;
  if ((r.Read(8) & 0x1F) != 7) {
    // A failed read also misses type 7, so the reader's own error takes precedence over the
    // wrong-type error.
    if (r.Err()) return std::unexpected(r.Err());
    return std::unexpected(kErrNotSps);
  }
  s.Profile = static_cast<uint32_t>(r.Read(8));
  s.ProfileCompatibility = static_cast<uint32_t>(r.Read(8));
  s.Level = static_cast<uint32_t>(r.Read(8));
  s.ParameterID = static_cast<uint32_t>(r.ReadExpGolomb());
  // Profiles without a chroma field mean 4:2:0; ParseChromaAndScaling overwrites this for the
  // others.
  s.ChromaFormatIDC = 1;
  if (HighProfile(s.Profile)) ParseChromaAndScaling(r, s);
  s.Log2MaxFrameNumMinus4 = r.ReadExpGolomb();
  ParsePicOrderCnt(r, s);
  s.NumRefFrames = r.ReadExpGolomb();
  s.GapsInFrameNumValueAllowedFlag = r.Read(1);
  // Sizes are coded as 16-pixel blocks minus one, so 119 gives 1920.
  s.Width = (r.ReadExpGolomb() + 1) * 16;
  s.Height = (r.ReadExpGolomb() + 1) * 16;
  s.FrameMbsOnlyFlag = r.Read(1);
  if (!s.FrameMbsOnlyFlag) s.MbAdaptiveFrameFieldFlag = r.Read(1);
  s.Direct8x8InferenceFlag = r.Read(1);
  s.FrameCroppingFlag = r.Read(1);
  // Without frame-only coding the coded height is that of one field. It must be doubled before the
  // cropping, which subtracts in rows of the full frame.
  if (!s.FrameMbsOnlyFlag) s.Height *= 2;
  if (s.FrameCroppingFlag) {
    if (auto err = ParseCropping(r, s)) return std::unexpected(err);
  }
  bool vui = r.Read(1);
  s.NrBytesBeforeVUI = r.Position() + 1;
  if (vui) s.VUI = ParseVUI(r);
  s.NrBytesRead = r.Position() + 1;
  // The reader's error is checked before s is returned, so values from failed reads do not reach
  // the caller.
  if (r.Err()) return std::unexpected(r.Err());
  return s;
}

}  // namespace

// A frame lasts two ticks: a time scale of 50 with 1 unit per tick gives 25. The result is 0 when
// there is no timing to divide by.
double Sps::Fps() const {
  if (!VUI || VUI->NumUnitsInTick == 0) return 0;
  return static_cast<double>(VUI->TimeScale) / (2.0 * static_cast<double>(VUI->NumUnitsInTick));
}

std::expected<std::pair<uint64_t, uint64_t>, Error> GetSARfromIDC(uint64_t idc) {
  if (idc == 0 || idc > 16) return std::unexpected(Error::New("SAR bad index " + std::to_string(idc)));
  return std::pair<uint64_t, uint64_t>{kSarTable[idc][0], kSarTable[idc][1]};
}

Error ParseSps(std::span<const uint8_t> nalu, SpsContext& ctx) {
  // The context is written only after a successful parse, so on error it keeps its old contents.
  auto s = ParseSpsNalu(nalu);
  if (!s) return s.error();
  ctx.Profile = static_cast<uint8_t>(s->Profile);
  ctx.ProfileCompatibility = static_cast<uint8_t>(s->ProfileCompatibility);
  ctx.Level = static_cast<uint8_t>(s->Level);
  ctx.Width = static_cast<uint32_t>(s->Width);
  ctx.Height = static_cast<uint32_t>(s->Height);
  // The fraction is cut off, not rounded: 60000 / (2 * 1001), about 29.97, is stored as 29. Fps()
  // on the stored SPS keeps the exact rate.
  ctx.FrameRate = static_cast<uint32_t>(s->Fps());
  // Has to come last, since the lines above still read from s.
  ctx.Sps = std::move(*s);
  return Error();
}

}  // namespace avc
