/*
 * Collects samples into one fragment and writes it as a moof followed by an mdat. WriteVideo and
 * WriteAudio gather the samples; encode settles their durations, builds a Part and either marshals
 * it whole into buffer_ or, for EncodeFragment, hands out the head and the payload buffers without
 * joining them. marshalHead computes where a track's data will lie, so whoever writes the bytes
 * has to keep to the same order: tracks in turn, their samples in turn, Prefix before Payload.
 */
#include "vidadedav/pkg/fmp4/part.h"

#include <algorithm>
#include <cstring>

#include "vidadedav/pkg/av1/sequence_header.h"

namespace fmp4 {

// Sizes the output first, then fills it: units of 3 and 2 bytes give 7 + 6 = 13.
std::vector<uint8_t> AVCCMarshal(const std::vector<std::span<const uint8_t>>& nalus) {
  size_t n = 0;
  for (const auto& u : nalus) n += 4 + u.size();
  std::vector<uint8_t> out(n);
  uint8_t* p = out.data();
  for (const auto& u : nalus) {
    uint32_t l = static_cast<uint32_t>(u.size());
    p[0] = static_cast<uint8_t>(l >> 24), p[1] = static_cast<uint8_t>(l >> 16);
    p[2] = static_cast<uint8_t>(l >> 8), p[3] = static_cast<uint8_t>(l);
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!u.empty()) std::memcpy(p + 4, u.data(), u.size());
    p += 4 + u.size();
  }
  return out;
}

PartSample NewPartSampleH26x(int32_t ptsOffset, bool randomAccess, const std::vector<std::span<const uint8_t>>& nalus,
                             uint32_t duration, int64_t dts) {
  PartSample s;
  s.Dts = dts;
  s.Duration = duration;
  s.PTSOffset = ptsOffset;
  s.IsNonSyncSample = !randomAccess;
  s.Payload = base::SharedBytes::Adopt(AVCCMarshal(nalus));
  return s;
}

std::optional<PartSample> NewPartSampleAV1(int32_t ptsOffset, bool randomAccess,
                                           const std::vector<std::vector<uint8_t>>& obus, uint32_t duration,
                                           int64_t dts) {
  auto bs = av1::BitstreamMarshal(obus);
  if (!bs) return std::nullopt;
  PartSample s;
  s.Dts = dts;
  s.Duration = duration;
  s.PTSOffset = ptsOffset;
  s.IsNonSyncSample = !randomAccess;
  s.Payload = base::SharedBytes::Adopt(std::move(*bs));
  return s;
}

std::vector<uint8_t> PartSample::ToVector() const {
  std::vector<uint8_t> v;
  v.reserve(Size());
  v.insert(v.end(), Prefix.begin(), Prefix.end());
  v.insert(v.end(), Payload.begin(), Payload.end());
  return v;
}

size_t Fragment::Size() const {
  size_t n = Head.size();
  for (const auto& p : Payloads) n += p.size();
  return n;
}

std::vector<uint8_t> Fragment::Join() const {
  std::vector<uint8_t> v;
  v.reserve(Size());
  v.insert(v.end(), Head.begin(), Head.end());
  for (const auto& p : Payloads) v.insert(v.end(), p.begin(), p.end());
  return v;
}

uint64_t DurationToTicks(int64_t ns, uint32_t timeScale) {
  if (ns <= 0) return 0;
  uint64_t u = static_cast<uint64_t>(ns);
  // Whole seconds and the remainder are scaled apart, since ns * 90000 in one step would overflow
  // 64 bits after about 57 hours. 1.5 s at 90 kHz is 90000 + 45000 = 135000; fractions of a tick
  // are cut off.
  return u / 1000000000 * timeScale + u % 1000000000 * timeScale / 1000000000;
}

void MuxerPart::Reserve(size_t video, size_t audio) {
  // emplace discards samples already held, so Reserve has to come before the first write.
  if (video) VideoSamples.emplace().reserve(video);
  if (audio) AudioSamples.emplace().reserve(audio);
}

void MuxerPart::WriteVideo(PartSample s) {
  if (!videoStartDTSFilled_) {
    videoStartDTS_ = s.Dts;
    videoStartDTSFilled_ = true;
  }
  videoPartDuration_ = s.Dts - videoStartDTS_;
  payloadBytes_ += static_cast<int64_t>(s.Size());
  if (!VideoSamples) VideoSamples.emplace();
  VideoSamples->push_back(std::move(s));
}

void MuxerPart::WriteAudio(PartSample s) {
  if (!audioStartDTSFilled_) {
    audioStartDTS_ = s.Dts;
    audioStartDTSFilled_ = true;
  }
  audioPartDuration_ = s.Dts - audioStartDTS_;
  payloadBytes_ += static_cast<int64_t>(s.Size());
  if (!AudioSamples) AudioSamples.emplace();
  AudioSamples->push_back(std::move(s));
}

namespace {

// The muxer gives each sample the gap since the previous one, so the first sample of a track
// would last 0 ticks and share its decode time with the next. A fragment's sample lasts until
// the next sample; the last one keeps the gap it came with (one more frame period), or runs
// to endDts when that is all there is.
void settleDurations(std::vector<PartSample>& v, uint32_t timeScale, int64_t endDts) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    // Subtracts converted times instead of converting the gap, so rounding does not add up. At
    // 44100, steps of 23 ms fall at 0, 1014, 2028, 3042 and 4057: the durations sum to 4057, where
    // four converted gaps would give 4056.
    uint64_t a = DurationToTicks(v[i].Dts, timeScale), b = DurationToTicks(v[i + 1].Dts, timeScale);
    v[i].Duration = b > a ? static_cast<uint32_t>(std::min<uint64_t>(b - a, 0xFFFFFFFFu)) : 0;
  }
  if (!v.empty() && v.back().Duration == 0) {
    uint64_t a = DurationToTicks(v.back().Dts, timeScale), b = DurationToTicks(endDts, timeScale);
    if (v.size() > 1) v.back().Duration = v[v.size() - 2].Duration;
    // A lone sample has no neighbour to copy from: with Dts 0 and endDts 1 s at 90 kHz it lasts
    // 90000 ticks.
    if (v.back().Duration == 0 && b > a) v.back().Duration = static_cast<uint32_t>(std::min<uint64_t>(b - a, 0xFFFFFFFFu));
  }
}

}  // namespace

Error MuxerPart::Encode(int64_t endDts, bool last) { return encode(endDts, last, nullptr); }

Error MuxerPart::EncodeFragment(int64_t endDts, bool last, Fragment& out) { return encode(endDts, last, &out); }

Error MuxerPart::encode(int64_t endDts, bool last, Fragment* out) {
  // Room made by Reserve alone is no track.
  if (VideoSamples && VideoSamples->empty()) VideoSamples.reset();
  if (AudioSamples && AudioSamples->empty()) AudioSamples.reset();
  if (VideoSamples) settleDurations(*VideoSamples, kVideoTimeScale, endDts);
  if (AudioSamples) settleDurations(*AudioSamples, audioTimeScale_, endDts);
  Part p;
  p.SequenceNumber = static_cast<uint32_t>(partId_);
  // Moving from the vector leaves the optional engaged; the restore on failure and hasVideo below
  // rely on that.
  if (VideoSamples) p.Tracks.push_back({1, DurationToTicks(videoStartDTS_, kVideoTimeScale), std::move(*VideoSamples)});
  if (AudioSamples) {
    // A part of audio alone still names the audio track of a stream that has video.
    int id = audioTrackId_ ? static_cast<int>(audioTrackId_) : static_cast<int>(p.Tracks.size()) + 1;
    p.Tracks.push_back({id, DurationToTicks(audioStartDTS_, audioTimeScale_), std::move(*AudioSamples)});
  }
  Error err;
  if (out) {
    Buffer head;
    err = p.MarshalHead(head);
    if (!err) {
      out->Head = head.Take();
      out->Payloads.clear();
      size_t n = 0;
      for (const auto& t : p.Tracks) n += t.Samples.size();
      out->Payloads.reserve(n);
      // Same order as marshalHead counted; a skipped empty buffer adds no bytes, so the offsets
      // still hold.
      for (auto& t : p.Tracks) {
        for (auto& s : t.Samples) {
          if (!s.Prefix.empty()) out->Payloads.push_back(std::move(s.Prefix));
          if (!s.Payload.empty()) out->Payloads.push_back(std::move(s.Payload));
        }
      }
    }
  } else {
    err = p.Marshal(buffer_);
  }
  const bool hasVideo = VideoSamples.has_value();
  if (err) {
    // The samples stay with the part.
    size_t i = 0;
    // Video comes first in p.Tracks, so i is 1 for audio beside video and 0 for audio alone.
    // Payloads are moved out above only after success, so the samples come back intact.
    if (VideoSamples) *VideoSamples = std::move(p.Tracks[i++].Samples);
    if (AudioSamples) *AudioSamples = std::move(p.Tracks[i].Samples);
    return err;
  }
  if (last) {
    partDuration_ = hasVideo ? videoPartDuration_ : audioPartDuration_;
  } else {
    // With more to come the part runs up to endDts, which covers the last sample as well; video
    // sets the length when present.
    partDuration_ = endDts - (hasVideo ? videoStartDTS_ : audioStartDTS_);
  }
  VideoSamples.reset();
  AudioSamples.reset();
  return {};
}

namespace {

// Writes one traf; returns the offset of its trun data_offset field.
int64_t marshalTrack(mp4Writer& w, const PartTrack& t) {
  w.StartBox("traf");
  // 0x020000 is default-base-is-moof: data offsets count from the first byte of the moof.
  w.StartFullBox("tfhd", 0, 0x020000);
  w.U32(static_cast<uint32_t>(t.ID));
  w.EndBox();
  w.StartFullBox("tfdt", 1, 0);
  w.U64(t.BaseTime);
  w.EndBox();
  bool nonSync = false, cts = false;
  for (const auto& s : t.Samples) {
    nonSync |= s.IsNonSyncSample;
    cts |= s.PTSOffset != 0;
  }
  // 0x301 announces data offset, duration and size; 0x400 and 0x800 add sample flags and
  // composition offsets when some sample needs them, and the entry loop below has to match. A
  // track with both gets 0xF01. Version 1 makes the composition offsets signed.
  uint32_t flags = 0x000301 | (nonSync ? 0x000400 : 0) | (cts ? 0x000800 : 0);
  w.StartFullBox("trun", 1, flags);
  w.U32(static_cast<uint32_t>(t.Samples.size()));
  int64_t dataOffsetAt = w.Pos();
  // Placeholder, patched by marshalHead once the length of the moof is known.
  w.U32(0);
  for (const auto& s : t.Samples) {
    w.U32(s.Duration);
    w.U32(static_cast<uint32_t>(s.Size()));
    if (nonSync) w.U32(s.IsNonSyncSample ? 0x00010000 : 0);
    if (cts) w.U32(static_cast<uint32_t>(s.PTSOffset));
  }
  w.EndBox();
  w.EndBox();
  return dataOffsetAt;
}

}  // namespace

namespace {

// The moof, then the mdat header; the samples' bytes are the caller's to write after it.
Error marshalHead(const Part& part, Buffer& b, size_t extra) {
  size_t payload = 0, entries = 0;
  for (const auto& t : part.Tracks) {
    entries += t.Samples.size();
    for (const auto& s : t.Samples) payload += s.Size();
  }
  // mdat must fit its 32-bit size field.
  if (payload > 0xFFFFFFFFu - 8) return Error::New("mdat too large");
  // 64 bytes cover a track's fixed boxes (traf 8, tfhd 16, tfdt 20, trun 20) and 16 the four
  // fields of an entry.
  b.Reserve(b.Len() + 64 + part.Tracks.size() * 64 + entries * 16 + (extra ? payload : 0));
  mp4Writer w(b);
  int64_t moofStart = w.StartBox("moof");
  w.StartFullBox("mfhd", 0, 0);
  w.U32(part.SequenceNumber);
  w.EndBox();
  std::vector<std::pair<int64_t, uint64_t>> offsets;  // data_offset field, data start in mdat
  uint64_t dataStart = 0;
  for (const auto& t : part.Tracks) {
    offsets.emplace_back(marshalTrack(w, t), dataStart);
    for (const auto& s : t.Samples) dataStart += s.Size();
  }
  w.EndBox();
  int64_t mdatStart = w.Pos();
  w.U32(static_cast<uint32_t>(8 + payload));
  w.Str("mdat");
  for (const auto& [at, start] : offsets) {
    // Distance from the moof to the track's first byte: moof length, 8 for the mdat header, then
    // the tracks before it. With a 200-byte moof and 1000 bytes of video, video lies at 208 and
    // audio at 1208.
    w.PatchU32(at, static_cast<uint32_t>(mdatStart - moofStart + 8 + static_cast<int64_t>(start)));
  }
  return {};
}

}  // namespace

Error Part::MarshalHead(Buffer& b) const { return marshalHead(*this, b, 0); }

Error Part::Marshal(Buffer& b) const {
  if (Error e = marshalHead(*this, b, 1)) return e;
  mp4Writer w(b);
  for (const auto& t : Tracks) {
    for (const auto& s : t.Samples) {
      w.Raw(s.Prefix.span());
      w.Raw(s.Payload.span());
    }
  }
  return {};
}

}  // namespace fmp4
