/*
 * Writes the fMP4 initialization segment: the file type, then a movie box with one track box per
 * track and the defaults for later fragments. Each track first checks its codec and parses the
 * video parameter sets into a VideoInfo, from which both the track header and the sample entry
 * take their values. The sample entry helpers leave their outer box open so that the bitrate box
 * can be added inside it; InitTrack::marshal then closes it. Boxes must be closed in the reverse
 * order of opening.
 */
#include "vidadedav/pkg/fmp4/init.h"

#include "vidadedav/pkg/av1/sequence_header.h"
#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/pcm/flac.h"

namespace fmp4 {

const Error ErrCodecNotForTrack = Error::New("codec is not for track");
const Error ErrH264ParamsMissing = Error::New("H264 parameters not provided");
const Error ErrH265ParamsMissing = Error::New("H265 parameters not provided");
const Error ErrAv1HeaderMissing = Error::New("AV1 sequence header not provided");
const Error ErrH264ParseSps = Error::New("h264 parse sps failed");
const Error ErrHevcParseSps = Error::New("hevc parse sps failed");
const Error ErrAv1HeaderParse = Error::New("av1 header parse failed");

namespace {

void unityMatrix(mp4Writer& w) {
  // Identity transform. The first two ones are 16.16 fixed point, the last is 2.30, so 1.0 looks
  // different there.
  const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t v : m) w.U32(v);
}

// The length has 16 bits, so a parameter set must stay below 65536 bytes.
void nalWithLength(mp4Writer& w, const std::vector<uint8_t>& n) {
  w.U16(static_cast<uint16_t>(n.size()));
  w.Raw(n);
}

// An expandable descriptor size in its four-byte form.
void descSize(mp4Writer& w, uint32_t n) {
  // Each byte carries 7 bits, and the top bit says that another follows: 200 becomes 80 80 81 48
  // in hex. The fixed width keeps the size sums in the esds box simple.
  w.U8(static_cast<uint8_t>(0x80 | ((n >> 21) & 0x7F)));
  w.U8(static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7F)));
  w.U8(static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7F)));
  w.U8(static_cast<uint8_t>(n & 0x7F));
}

// Writes the part common to all video entries and leaves the box open; the codec's configuration
// box follows as its child.
void visualEntry(mp4Writer& w, const char* type, uint32_t width, uint32_t height) {
  w.StartBox(type);
  w.Zeros(6);
  w.U16(1);  // data_reference_index
  w.Zeros(16);  // pre_defined, reserved, pre_defined[3]
  w.U16(static_cast<uint16_t>(width));
  w.U16(static_cast<uint16_t>(height));
  w.U32(0x00480000);
  w.U32(0x00480000);
  w.U32(0);
  w.U16(1);  // frame_count
  w.Zeros(32);
  w.U16(0x0018);
  w.U16(0xFFFF);
}

// Leaves the box open like visualEntry does, for the codec's own box and the bitrates.
void audioEntry(mp4Writer& w, const char* type, uint16_t channels, uint32_t rate) {
  w.StartBox(type);
  w.Zeros(6);
  w.U16(1);
  w.U16(0);  // entry version
  w.Zeros(6);
  w.U16(channels);
  w.U16(16);
  w.U16(0);
  w.U16(0);
  // 16.16 fixed point with the whole hertz in the upper half: 48000 becomes 0xBB800000.
  w.U32(rate << 16);
}

// Carries the picture size and the parsed parameters from checkVideo to the writers. Only the
// record of the track's own codec is filled.
struct VideoInfo {
  uint32_t width = 0, height = 0;
  avc::SpsContext avc;
  hevc::SpsContext hevc;
  av1::AV1CodecConfigurationRecord av1;
};

// Missing parameter sets and ones that do not parse give different errors. A codec that is not one
// of the three video types is refused, and videoSampleEntry relies on that.
Error checkVideo(const Codec& c, VideoInfo& vi) {
  if (auto* h = dynamic_cast<const CodecH264*>(&c)) {
    if (h->SPS.empty() || h->PPS.empty()) return ErrH264ParamsMissing;
    if (avc::ParseSps(h->SPS, vi.avc)) return ErrH264ParseSps;
    vi.width = vi.avc.Width, vi.height = vi.avc.Height;
  } else if (auto* h5 = dynamic_cast<const CodecH265*>(&c)) {
    if (h5->VPS.empty() || h5->SPS.empty() || h5->PPS.empty()) return ErrH265ParamsMissing;
    if (hevc::ParseSps(h5->SPS, vi.hevc)) return ErrHevcParseSps;
    vi.width = vi.hevc.Width, vi.height = vi.hevc.Height;
  } else if (auto* a = dynamic_cast<const CodecAV1*>(&c)) {
    if (a->SequenceHeader.empty()) return ErrAv1HeaderMissing;
    if (vi.av1.Unmarshal(a->SequenceHeader)) return ErrAv1HeaderParse;
    vi.width = vi.av1.SequenceHeader.Width(), vi.height = vi.av1.SequenceHeader.Height();
  } else {
    return ErrCodecNotForTrack;
  }
  return {};
}

void btrt(mp4Writer& w, uint32_t maxBr, uint32_t avgBr) {
  w.StartBox("btrt");
  w.U32(0);
  w.U32(maxBr);
  w.U32(avgBr);
  w.EndBox();
}

// Needs a VideoInfo that checkVideo filled without error for the same codec. The last branch casts
// to a reference, which would throw for any other type.
void videoSampleEntry(mp4Writer& w, const Codec& c, const VideoInfo& vi) {
  if (auto* h = dynamic_cast<const CodecH264*>(&c)) {
    visualEntry(w, "avc1", vi.width, vi.height);
    w.StartBox("avcC");
    w.U8(1);
    w.U8(vi.avc.Profile);
    // Byte 0 of the SPS is the NAL header and byte 1 the profile, so byte 2 holds the constraint
    // flags that avcC repeats.
    w.U8(h->SPS.size() > 2 ? h->SPS[2] : 0);
    w.U8(vi.avc.Level);
    w.U8(0xFF);  // lengthSizeMinusOne 3
    w.U8(0xE1);  // one SPS
    nalWithLength(w, h->SPS);
    w.U8(1);
    nalWithLength(w, h->PPS);
    w.EndBox();
  } else if (auto* h5 = dynamic_cast<const CodecH265*>(&c)) {
    const auto& s = vi.hevc;
    visualEntry(w, "hev1", vi.width, vi.height);
    w.StartBox("hvcC");
    w.U8(1);
    w.U8(s.GeneralProfileIDC & 0x1F);
    w.U32(s.GeneralProfileCompatibilityFlags);
    // The constraint flags are 48 bits wide and go out as the upper 16, then the lower 32.
    w.U16(static_cast<uint16_t>(s.GeneralConstraintIndicatorFlags >> 32));
    w.U32(static_cast<uint32_t>(s.GeneralConstraintIndicatorFlags));
    w.U8(s.GeneralLevelIDC);
    w.U16(0xF000);
    w.U8(0xFC);
    // Reserved bits in these three bytes must be ones: chroma format 1 gives 0xFD, and 8-bit luma
    // gives 0xF8.
    w.U8(static_cast<uint8_t>(0xFC | (s.ChromaFormat & 3)));
    w.U8(static_cast<uint8_t>(0xF8 | (s.BitDepthLumaMinus8 & 7)));
    w.U8(static_cast<uint8_t>(0xF8 | (s.BitDepthChromaMinus8 & 7)));
    w.U16(0);
    w.U8(0x0B);  // constantFrameRate 0, numTemporalLayers 1, temporalIdNested 0, lengthSizeMinusOne 3
    w.U8(3);
    // The numbers are the HEVC NAL unit types of VPS, SPS and PPS. Each array holds exactly one
    // unit, matching the count of 3 written before.
    const std::pair<uint8_t, const std::vector<uint8_t>*> arrays[] = {{32, &h5->VPS}, {33, &h5->SPS}, {34, &h5->PPS}};
    for (const auto& [type, nal] : arrays) {
      w.U8(type);
      w.U16(1);
      nalWithLength(w, *nal);
    }
    w.EndBox();
  } else {
    const auto& r = vi.av1;
    const auto& rec = dynamic_cast<const CodecAV1&>(c).SequenceHeader;
    visualEntry(w, "av01", vi.width, vi.height);
    w.StartBox("av1C");
    w.U8(0x81);
    // Three bits of profile, then five of level: profile 0 with level index 8 gives 0x08.
    w.U8(static_cast<uint8_t>((r.SeqProfile & 7) << 5 | (r.SeqLevelIdx0 & 0x1F)));
    w.U8(static_cast<uint8_t>((r.SeqTier0 & 1) << 7 | (r.HighBitdepth & 1) << 6 | (r.TwelveBit & 1) << 5 |
                              (r.Monochrome & 1) << 4 | (r.ChromaSubsamplingX & 1) << 3 |
                              (r.ChromaSubsamplingY & 1) << 2 | (r.ChromaSamplePosition & 3)));
    w.U8(0);
    // The record's 4-byte head was rebuilt above from the parsed fields, so only the configuration
    // OBUs after it are copied. A record without any adds nothing.
    if (rec.size() > 4) w.Raw(std::span<const uint8_t>(rec).subspan(4));
    w.EndBox();
  }
}

void audioSampleEntry(mp4Writer& w, const Codec& c, int id, uint32_t maxBr, uint32_t avgBr) {
  if (auto* a = dynamic_cast<const CodecAAC*>(&c)) {
    // If the configuration did not parse, channels and rate are written as 0, while the raw
    // configuration bytes still go into the esds box.
    uint16_t ch = a->Ctx ? a->Ctx->ChannelConfiguration : 0;
    int rate = 0;
    if (a->Ctx) {
      auto r = a->Ctx->GetSamplingFrequency();
      rate = r ? *r : 0;
    }
    audioEntry(w, "mp4a", ch, static_cast<uint32_t>(rate));
    uint32_t l = static_cast<uint32_t>(a->AscData.size());
    w.StartFullBox("esds", 0, 0);
    w.U8(0x03);
    // Counts what follows: 3 bytes of ID and flags, 5 + 13 + 5 + l for the decoder configuration
    // with its nested data, and 6 for the last descriptor. With the usual 2 bytes of AAC
    // configuration that is 34.
    descSize(w, l + 32);
    w.U16(static_cast<uint16_t>(id));
    w.U8(0);
    w.U8(0x04);
    // 13 bytes of fixed fields, plus a tag, a four-byte size and the l bytes of the nested
    // descriptor.
    descSize(w, l + 18);
    w.U8(0x40);
    w.U8(0x15);
    w.U24(0);
    w.U32(maxBr);
    w.U32(avgBr);
    w.U8(0x05);
    descSize(w, l);
    w.Raw(a->AscData);
    w.U8(0x06);
    descSize(w, 1);
    w.U8(0x02);
    w.EndBox();
  } else if (auto* o = dynamic_cast<const CodecOpus*>(&c)) {
    audioEntry(w, "Opus", static_cast<uint16_t>(o->ChannelCount), 48000);
    w.StartBox("dOps");
    w.U8(0);
    w.U8(static_cast<uint8_t>(o->ChannelCount));
    w.U16(312);
    w.U32(48000);
    w.U16(0);
    w.U8(0);
    w.EndBox();
  } else {
    const auto& f = dynamic_cast<const CodecFLAC&>(c);
    // A-law and mu-law sources share this mono 8000 Hz entry; the codec id is passed only to the
    // FLAC header.
    audioEntry(w, "fLaC", 1, 8000);
    w.StartBox("dfLa");
    auto h = pcm::Flac(8000, f.CodecId).GetHeader(false);
    w.Raw(h);
    w.EndBox();
  }
}

// Guards the last branch of audioSampleEntry, whose cast to a reference throws for an unknown
// type.
bool isKnownAudio(const Codec& c) {
  return dynamic_cast<const CodecAAC*>(&c) || dynamic_cast<const CodecOpus*>(&c) || dynamic_cast<const CodecFLAC*>(&c);
}

}  // namespace

Error InitTrack::marshal(mp4Writer& w) const {
  w.StartBox("trak");
  if (!Codec) return ErrCodecNotForTrack;
  const bool video = Codec->IsVideo();
  VideoInfo vi;
  if (video) {
    // Runs before the track header, which already needs the picture size.
    if (Error e = checkVideo(*Codec, vi)) return e;
  } else if (!isKnownAudio(*Codec)) {
    return ErrCodecNotForTrack;
  }

  w.StartFullBox("tkhd", 0, 3);
  w.U32(0);
  w.U32(0);
  w.U32(static_cast<uint32_t>(ID));
  w.U32(0);
  w.U32(0);  // duration
  w.Zeros(8);
  w.U16(0);  // layer
  w.U16(video ? 0 : 1);
  // Volume in 8.8 fixed point: 0x0100 is full volume for sound, and video has none.
  w.U16(video ? 0 : 0x0100);
  w.U16(0);
  unityMatrix(w);
  // 16.16 fixed point: a width of 1920 becomes 0x07800000.
  w.U32(video ? vi.width << 16 : 0);
  w.U32(video ? vi.height << 16 : 0);
  w.EndBox();

  w.StartBox("mdia");
  w.StartFullBox("mdhd", 0, 0);
  w.U32(0);
  w.U32(0);
  w.U32(TimeScale);
  w.U32(0);
  // Three letters of 5 bits each, counted from 0x60: 21, 14 and 4 pack to 0x55C4.
  w.U16(0x55C4);  // "und"
  w.U16(0);
  w.EndBox();
  w.StartFullBox("hdlr", 0, 0);
  w.U32(0);
  w.Str(video ? "vide" : "soun");
  w.Zeros(12);
  w.Str(video ? "VideoHandler" : "SoundHandler");
  w.U8(0);
  w.EndBox();

  w.StartBox("minf");
  if (video) {
    w.StartFullBox("vmhd", 0, 1);
    w.Zeros(8);
  } else {
    w.StartFullBox("smhd", 0, 0);
    w.U32(0);
  }
  w.EndBox();
  w.StartBox("dinf");
  w.StartFullBox("dref", 0, 0);
  w.U32(1);
  // Flag 1 says that the media is in the same file, so no address follows.
  w.StartFullBox("url ", 0, 1);
  w.EndBox();
  w.EndBox();
  w.EndBox();

  w.StartBox("stbl");
  w.StartFullBox("stsd", 0, 0);
  w.U32(1);
  // Zero means not set. Peak and average fall back separately, each to the default of the track's
  // kind.
  uint32_t maxBr = MaxBitrate ? MaxBitrate : (video ? kDefaultVideoBitrate : kDefaultAudioBitrate);
  uint32_t avgBr = AvgBitrate ? AvgBitrate : (video ? kDefaultVideoBitrate : kDefaultAudioBitrate);
  if (video) {
    videoSampleEntry(w, *Codec, vi);
  } else {
    audioSampleEntry(w, *Codec, ID, maxBr, avgBr);
  }
  // Must come before the next EndBox, which closes the sample entry this box belongs to.
  btrt(w, maxBr, avgBr);
  w.EndBox();  // sample entry
  w.EndBox();  // stsd
  // The sample tables are required but stay empty, because the samples are described by the
  // fragments that follow.
  for (const char* t : {"stts", "stsc"}) {
    w.StartFullBox(t, 0, 0);
    w.U32(0);
    w.EndBox();
  }
  w.StartFullBox("stsz", 0, 0);
  w.U32(0);
  w.U32(0);
  w.EndBox();
  w.StartFullBox("stco", 0, 0);
  w.U32(0);
  w.EndBox();
  w.EndBox();  // stbl
  w.EndBox();  // minf
  w.EndBox();  // mdia
  w.EndBox();  // trak
  return {};
}

// On an error the bytes written so far stay in the buffer, with the movie box still open and its
// size 0. The content is an init segment only when the returned error is empty.
Error Init::Marshal(Buffer& b) const {
  mp4Writer w(b);
  w.StartBox("ftyp");
  w.Str("mp42");
  w.U32(1);
  // Four compatible brands of four characters each, written without separators.
  w.Str("mp41mp42isomhlsf");
  w.EndBox();

  w.StartBox("moov");
  w.StartFullBox("mvhd", 0, 0);
  w.U32(0);
  w.U32(0);
  // The movie's own time scale; each track's media header carries its separate TimeScale.
  w.U32(1000);
  w.U32(0);
  w.U32(0x00010000);
  w.U16(0x0100);
  w.Zeros(10);
  unityMatrix(w);
  w.Zeros(24);
  w.U32(0xFFFFFFFF);
  w.EndBox();
  for (const auto& t : Tracks) {
    if (Error e = t.marshal(w)) return e;
  }
  // Announces that fragments follow. Each track needs its own defaults here, under the same ID as
  // in its track header.
  w.StartBox("mvex");
  for (const auto& t : Tracks) {
    w.StartFullBox("trex", 0, 0);
    w.U32(static_cast<uint32_t>(t.ID));
    // Samples use description 1 by default, the only entry in the track's stsd box.
    w.U32(1);
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.EndBox();
  }
  w.EndBox();
  w.EndBox();
  return {};
}

}  // namespace fmp4
