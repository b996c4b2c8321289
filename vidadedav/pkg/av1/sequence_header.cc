/*
 * Parses AV1 sequence headers and the configuration record, and joins OBUs into a bitstream. A
 * record's fixed bytes are decoded first; AV1FindSequenceHeader then splits the OBUs behind them
 * and the first sequence header goes to OBUSequenceHeader::Unmarshal. That method passes one
 * Fields reader through the helper parsers, which must consume bits in exact stream order,
 * including values nobody keeps. Read errors collect in the reader and are checked once at the
 * end.
 */
#include "vidadedav/pkg/av1/sequence_header.h"

#include <string>

#include "vidadedav/utils/bits/read_bits.h"

namespace av1 {

const Error ErrSequenceHeaderNotFound = Error::New("sequence header not found");
const Error ErrInvalidMarker = Error::New("invalid marker value found in AV1CodecConfigurationRecord");
const Error ErrUnsupportedVersion = Error::New("unsupported AV1CodecConfigurationRecord version");

namespace {

const Error kErrRecordTooShort = Error::New("AV1CodecConfigurationRecord is too short");

// Reads fields in order and keeps the first failure; later reads return 0.
class Fields {
 public:
  explicit Fields(std::span<const uint8_t> b) : b_(b) {}
  // Because a failed read yields 0, the parsers can run on without a check after each field. Their
  // values mean something only if Err() is empty at the end.
  uint64_t U(int n) {
    if (err_) return 0;
    auto v = bits::ReadBits(b_, pos_, n);
    if (!v) {
      err_ = v.error();
      return 0;
    }
    return *v;
  }
  bool F() { return U(1) != 0; }
  // uvlc(): leading zeros, then that many bits.
  uint64_t Uvlc() {
    int zeros = 0;
    for (;;) {
      // F() returns false both for a zero bit and for a failed read. Without the error checks,
      // input that runs out among the zeros would loop forever.
      if (err_) return 0;
      if (F()) break;
      if (err_) return 0;
      ++zeros;
    }
    if (zeros >= 32) return 0xFFFFFFFFull;
    uint64_t v = U(zeros);
    // The bits 00101 have two leading zeros, then the 1, then 01: 1 + 4 - 1 = 4.
    return v + (uint64_t{1} << zeros) - 1;
  }
  const Error& Err() const { return err_; }

 private:
  std::span<const uint8_t> b_;
  int64_t pos_ = 0;
  Error err_;
};

void ParseColorConfig(Fields& f, uint8_t profile, SequenceHeader_ColorConfig& c) {
  c.HighBitDepth = f.F();
  // The second depth bit is in the stream only for profile 2 with high bit depth. Reading it in
  // other cases would shift every later field.
  if (profile == 2 && c.HighBitDepth) {
    c.TwelveBit = f.F();
    c.BitDepth = c.TwelveBit ? 12 : 10;
  } else if (profile <= 2) {
    c.BitDepth = c.HighBitDepth ? 10 : 8;
  }
  // Profile 1 carries no monochrome bit, so none is read.
  c.MonoChrome = profile == 1 ? false : f.F();
  c.ColorDescriptionPresentFlag = f.F();
  if (c.ColorDescriptionPresentFlag) {
    c.ColorPrimaries = static_cast<uint8_t>(f.U(8));
    c.TransferCharacteristics = static_cast<uint8_t>(f.U(8));
    c.MatrixCoefficients = static_cast<uint8_t>(f.U(8));
  } else {
    // 2 is the AV1 code for "unspecified" in all three fields.
    c.ColorPrimaries = 2;
    c.TransferCharacteristics = 2;
    c.MatrixCoefficients = 2;
  }
  if (c.MonoChrome) {
    c.ColorRange = f.F();
    c.SubsamplingX = c.SubsamplingY = true;
    c.ChromaSamplePosition = 0;
    return;
  }
  // This combination is sRGB with identity matrix. AV1 sends no range or subsampling bits for it,
  // and full range without subsampling is implied.
  if (c.ColorPrimaries == 1 && c.TransferCharacteristics == 13 && c.MatrixCoefficients == 0) {
    c.ColorRange = true;
    c.SubsamplingX = c.SubsamplingY = false;
    return;
  }
  c.ColorRange = f.F();
  if (profile == 0) {
    c.SubsamplingX = c.SubsamplingY = true;
  } else if (profile == 1) {
    c.SubsamplingX = c.SubsamplingY = false;
  } else if (c.BitDepth == 12) {
    // Only 12-bit video in profile 2 states its subsampling. The y bit follows only if x is set,
    // since y alone isn't a valid format.
    c.SubsamplingX = f.F();
    c.SubsamplingY = c.SubsamplingX ? f.F() : false;
  } else {
    c.SubsamplingX = true;
    c.SubsamplingY = false;
  }
  // The sample position is sent only for 4:2:0, where both directions are subsampled.
  if (c.SubsamplingX && c.SubsamplingY) c.ChromaSamplePosition = static_cast<uint8_t>(f.U(2));
}

void ParseOperatingPoints(Fields& f, OBUSequenceHeader& h, uint64_t bufferDelayLength) {
  h.InitialDisplayDelayPresentFlag = f.F();
  h.OperatingPointsCntMinus1 = static_cast<uint8_t>(f.U(5));
  size_t n = size_t{h.OperatingPointsCntMinus1} + 1;  // at most 32
  // The error test stops the vectors from growing with zeros once the input has run out.
  for (size_t i = 0; i < n && !f.Err(); ++i) {
    h.OperatingPointIdc.push_back(static_cast<uint16_t>(f.U(12)));
    uint8_t level = static_cast<uint8_t>(f.U(5));
    h.SeqLevelIdx.push_back(level);
    // The tier bit exists only for levels above 7; lower ones are stored as false.
    h.SeqTier.push_back(level > 7 ? f.F() : false);
    bool model = false;
    if (h.DecoderModelInfoPresentFlag) {
      model = f.F();
      if (model) {
        // These values aren't stored, but their bits must be consumed to reach the next field.
        f.U(static_cast<int>(bufferDelayLength));  // decoder_buffer_delay
        f.U(static_cast<int>(bufferDelayLength));  // encoder_buffer_delay
        f.U(1);                                    // low_delay_mode_flag
      }
    }
    h.DecoderModelPresentForThisOp.push_back(model);
    bool display = false;
    if (h.InitialDisplayDelayPresentFlag) {
      display = f.F();
      // Filled only when the flag is set, so its indexes need not line up with those of the other
      // per-point vectors.
      if (display) h.InitialDisplayDelayMinus1.push_back(static_cast<uint8_t>(f.U(4)));
    }
    h.InitialDisplayPresentForThisOp.push_back(display);
  }
}

void ParseTools(Fields& f, OBUSequenceHeader& h) {
  h.EnableInterintraCompound = f.F();
  h.EnableMaskedCompound = f.F();
  h.EnableWarpedMotion = f.F();
  h.EnableDualFilter = f.F();
  h.EnableOrderHint = f.F();
  if (h.EnableOrderHint) {
    h.EnableJntComp = f.F();
    h.EnableRefFrameMvs = f.F();
  }
  h.SeqChooseScreenContentTools = f.F();
  // The force bit is sent only when the choose bit is clear; otherwise kSelect stands in for it.
  // SeqForceIntegerMv follows the same pattern, but is read only if screen content tools can be
  // on.
  h.SeqForceScreenContentTools = h.SeqChooseScreenContentTools ? kSelect : static_cast<uint8_t>(f.U(1));
  if (h.SeqForceScreenContentTools > 0) {
    h.SeqChooseIntegerMv = f.F();
    h.SeqForceIntegerMv = h.SeqChooseIntegerMv ? kSelect : static_cast<uint8_t>(f.U(1));
  } else {
    h.SeqForceIntegerMv = kSelect;
  }
  // The stream puts this after the screen content fields, so it can't move up into the other
  // EnableOrderHint block.
  if (h.EnableOrderHint) h.OrderHintBitsMinus1 = static_cast<uint8_t>(f.U(3));
}

}  // namespace

Error OBUSequenceHeader::Unmarshal(std::span<const uint8_t> obu) {
  OBUHeader hdr;
  if (auto err = hdr.Unmarshal(obu)) return err;
  std::span<const uint8_t> payload = obu.subspan(1);
  if (hdr.HasSize) {
    auto size = LEB128Unmarshal(payload);
    if (!size) return size.error();
    payload = payload.subspan(size->length);
    // The size must match exactly: trailing bytes are refused as well as missing ones, so the
    // input holds a single OBU.
    if (size->value != payload.size())
      return Error::New("wrong buffer size: expected " + std::to_string(size->value) + ", got " +
                        std::to_string(payload.size()));
  }
  // Up to here the object is unchanged. It is reset next because the parsers append to its
  // vectors, and reuse would otherwise keep old entries.
  if (payload.empty()) return Error::New("not enough bits");
  *this = OBUSequenceHeader();
  Fields f(payload);
  auto& h = *this;
  h.SeqProfile = static_cast<uint8_t>(f.U(3));
  h.StillPicture = f.F();
  h.ReducedStillPictureHeader = f.F();
  if (h.ReducedStillPictureHeader) {
    // A reduced header describes one operating point and sends only its level. The other entries
    // are filled in so that index 0 exists, except in InitialDisplayDelayMinus1.
    h.OperatingPointIdc.push_back(0);
    h.SeqLevelIdx.push_back(static_cast<uint8_t>(f.U(5)));
    h.SeqTier.push_back(false);
    h.DecoderModelPresentForThisOp.push_back(false);
    h.InitialDisplayPresentForThisOp.push_back(false);
  } else {
    uint64_t bufferDelayLength = 0;
    h.TimingInfoPresentFlag = f.F();
    if (h.TimingInfoPresentFlag) {
      h.TimingInfo.NumUnitsInDisplayTick = static_cast<uint32_t>(f.U(32));
      h.TimingInfo.TimeScale = static_cast<uint32_t>(f.U(32));
      h.TimingInfo.EqualPictureInterval = static_cast<uint8_t>(f.U(1));
      if (h.TimingInfo.EqualPictureInterval) h.TimingInfo.NumTicksPerPictureMinus1 = static_cast<int64_t>(f.Uvlc());
      h.DecoderModelInfoPresentFlag = f.F();
      if (h.DecoderModelInfoPresentFlag) {
        // Gives 1 to 32 bits. The initial 0 is never used as a width, since ParseOperatingPoints
        // reads the delays only when the decoder model flag is set.
        bufferDelayLength = f.U(5) + 1;
        f.U(32);  // num_units_in_decoding_tick
        f.U(10);  // buffer_removal_time_length_minus_1, frame_presentation_time_length_minus_1
      }
    }
    ParseOperatingPoints(f, h, bufferDelayLength);
  }
  // The stream first says how many bits each dimension takes, 1 to 16. A width of 1920 is stored
  // as 1919, which fits in 11 bits, sent as 10.
  int wBits = static_cast<int>(f.U(4)) + 1;
  int hBits = static_cast<int>(f.U(4)) + 1;
  h.MaxFrameWidthMinus1 = static_cast<uint32_t>(f.U(wBits));
  h.MaxFrameHeightMinus1 = static_cast<uint32_t>(f.U(hBits));
  if (!h.ReducedStillPictureHeader) {
    h.FrameIDNumbersPresentFlag = f.F();
    if (h.FrameIDNumbersPresentFlag) f.U(7);
  }
  h.Use128x128Superblock = f.F();
  h.EnableFilterIntra = f.F();
  h.EnableIntraEdgeFilter = f.F();
  if (h.ReducedStillPictureHeader) {
    h.SeqForceScreenContentTools = kSelect;
    h.SeqForceIntegerMv = kSelect;
  } else {
    ParseTools(f, h);
  }
  h.EnableSuperRes = f.F();
  h.EnableCdef = f.F();
  h.EnableRestoration = f.F();
  ParseColorConfig(f, h.SeqProfile, h.ColorConfig);
  // The one check for all reads above. On failure the fields are partly filled and must not be
  // used.
  return f.Err();
}

Error AV1CodecConfigurationRecord::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() < 4) return kErrRecordTooShort;
  Marker = b[0] >> 7;
  Version = b[0] & 0x7F;
  if (Marker == 0) return ErrInvalidMarker;
  if (Version != 1) return ErrUnsupportedVersion;
  SeqProfile = b[1] >> 5;
  SeqLevelIdx0 = b[1] & 0x1F;
  SeqTier0 = b[2] >> 7;
  HighBitdepth = (b[2] >> 6) & 1;
  TwelveBit = (b[2] >> 5) & 1;
  Monochrome = (b[2] >> 4) & 1;
  ChromaSubsamplingX = (b[2] >> 3) & 1;
  ChromaSubsamplingY = (b[2] >> 2) & 1;
  ChromaSamplePosition = b[2] & 3;
  InitialPresentationDelayPresent = (b[3] >> 4) & 1;
  // The low four bits count as a delay only when the present bit is set.
  InitialPresentationDelayMinusOne = InitialPresentationDelayPresent ? (b[3] & 0x0F) : 0;
  // No bytes are copied, so the caller's buffer must outlive any use of ConfigOBUs. SequenceHeader
  // holds its own values and has no such tie.
  ConfigOBUs = b.size() > 4 ? b.subspan(4) : std::span<const uint8_t>();
  auto seq = AV1FindSequenceHeader(ConfigOBUs);
  if (!seq) return seq.error();
  return SequenceHeader.Unmarshal(*seq);
}

std::expected<std::vector<uint8_t>, Error> AV1FindSequenceHeader(std::span<const uint8_t> bitstream) {
  // The whole input is split before the search, so a damaged OBU fails the call even if it comes
  // after a sequence header.
  auto obus = BitstreamUnmarshal(bitstream, true);
  if (!obus) return std::unexpected(obus.error());
  for (auto& o : *obus) {
    OBUHeader h;
    if (auto err = h.Unmarshal(o)) return std::unexpected(err);
    if (h.Type == kObuTypeSequenceHeader) return std::move(o);
  }
  return std::unexpected(ErrSequenceHeaderNotFound);
}

namespace {
// Must agree with the size loop in BitstreamMarshal, as it supplies the reserved length: 127 takes
// one byte, 128 two.
size_t Leb128Len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
}  // namespace

std::expected<std::vector<uint8_t>, Error> BitstreamMarshal(const std::vector<std::vector<uint8_t>>& obus) {
  size_t total = 0;
  for (const auto& o : obus) {
    OBUHeader h;
    // Rejects empty OBUs too, which is what makes o.size() - 1 and the o[0] of the second pass
    // valid.
    if (auto err = h.Unmarshal(o)) return std::unexpected(err);
    total += o.size();
    if (!h.HasSize) total += Leb128Len(o.size() - 1);
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  for (const auto& o : obus) {
    if (o[0] & 0x02) {
      out.insert(out.end(), o.begin(), o.end());
      continue;
    }
    // Sets the has-size bit to match the size written next: 0x08 0xAA 0xBB becomes 0x0A 0x02 0xAA
    // 0xBB.
    out.push_back(o[0] | 0x02);
    uint64_t v = o.size() - 1;
    // The body runs at least once, so an OBU with no payload still gets its size byte, 0.
    do {
      uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v) byte |= 0x80;
      out.push_back(byte);
    } while (v);
    out.insert(out.end(), o.begin() + 1, o.end());
  }
  return out;
}

bool IsKeyFrame(const std::vector<std::vector<uint8_t>>& obus) {
  for (const auto& o : obus) {
    OBUHeader h;
    // A bad header ends the search with false, but one that comes after a sequence header is never
    // reached.
    if (h.Unmarshal(o)) return false;
    if (h.Type == kObuTypeSequenceHeader) return true;
  }
  return false;
}

}  // namespace av1
