// fMP4 fragments: one moof and one mdat holding the samples of at most one video and one
// audio track, and the accumulator that callers fill sample by sample.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/fmp4/buffer.h"

namespace fmp4 {

inline constexpr uint32_t kVideoTimeScale = 90000;
// A fragment that waits for a key frame is closed once its samples reach this many bytes (the
// stream server's single-GOP byte bound), so a stream without key frames cannot grow it
// without end.
inline constexpr int64_t kDefaultMaxPartBytes = 32 << 20;

struct PartSample {
  int64_t Dts = 0;  // ns on the track's timeline
  uint32_t Duration = 0;  // ticks
  int32_t PTSOffset = 0;  // ticks
  bool IsNonSyncSample = false;
  // Written before Payload (a key frame's parameter sets), so Payload can stay a view of the
  // message it came from instead of a copy per muxer.
  base::SharedBytes Prefix;
  base::SharedBytes Payload;

  size_t Size() const { return Prefix.size() + Payload.size(); }
  std::vector<uint8_t> ToVector() const;
};

struct PartTrack {
  int ID = 0;
  uint64_t BaseTime = 0;  // ticks
  std::vector<PartSample> Samples;
};

struct Part {
  uint32_t SequenceNumber = 0;
  std::vector<PartTrack> Tracks;

  Error Marshal(Buffer& w) const;
  // The moof and the mdat header alone; the samples' bytes follow them on the wire.
  Error MarshalHead(Buffer& w) const;
};

// An encoded part as its small head (moof and mdat header) and the sample bytes it is
// followed by, held by reference.
struct Fragment {
  std::vector<uint8_t> Head;
  std::vector<base::SharedBytes> Payloads;

  size_t Size() const;
  // Head and payloads in one buffer: the bytes as they go on the wire.
  std::vector<uint8_t> Join() const;
};

// Every NAL unit behind its 4-byte big-endian length.
std::vector<uint8_t> AVCCMarshal(const std::vector<std::span<const uint8_t>>& nalus);

PartSample NewPartSampleH26x(int32_t ptsOffset, bool randomAccess, const std::vector<std::span<const uint8_t>>& nalus,
                             uint32_t duration, int64_t dts);
// Nothing when the OBUs cannot be written back as a bitstream.
std::optional<PartSample> NewPartSampleAV1(int32_t ptsOffset, bool randomAccess,
                                           const std::vector<std::vector<uint8_t>>& obus, uint32_t duration,
                                           int64_t dts);

// ns to ticks: whole seconds exactly, the rest rounded down. Negative times give 0.
uint64_t DurationToTicks(int64_t ns, uint32_t timeScale);

class MuxerPart {
 public:
  // audioTrackId: the audio track's id in the init segment; 0: the one after this part's video.
  MuxerPart(uint64_t partId, uint32_t audioTimeScale, uint32_t audioTrackId = 0)
      : audioTimeScale_(audioTimeScale), audioTrackId_(audioTrackId), partId_(partId) {}

  // Room for this many samples, so the lists are not left with doubled capacity.
  void Reserve(size_t video, size_t audio);
  size_t AudioSampleCount() const { return AudioSamples ? AudioSamples->size() : 0; }
  void WriteVideo(PartSample s);
  void WriteAudio(PartSample s);
  Error Encode(int64_t endDts, bool last);
  // Like Encode, but the sample bytes are not copied: out gets the head and references to
  // them (Bytes stays empty).
  Error EncodeFragment(int64_t endDts, bool last, Fragment& out);

  std::span<const uint8_t> Bytes() const { return buffer_.Bytes(); }
  std::vector<uint8_t> TakeBytes() { return buffer_.Take(); }
  int64_t Duration() const { return partDuration_; }
  int64_t StartVideoDts() const { return videoStartDTS_; }
  int64_t StartAudioDts() const { return audioStartDTS_; }
  bool HasVideo() const { return VideoSamples && !VideoSamples->empty(); }
  bool HasAudio() const { return AudioSamples && !AudioSamples->empty(); }
  size_t VideoSampleCount() const { return VideoSamples ? VideoSamples->size() : 0; }
  int64_t AudioPartDuration() const { return audioPartDuration_; }
  int64_t VideoPartDuration() const { return videoPartDuration_; }
  // Sample payload bytes written so far (what the part holds before Encode).
  int64_t PayloadBytes() const { return payloadBytes_; }

  std::optional<std::vector<PartSample>> VideoSamples;
  std::optional<std::vector<PartSample>> AudioSamples;

 private:
  Error encode(int64_t endDts, bool last, Fragment* out);

  uint32_t audioTimeScale_;
  uint32_t audioTrackId_;
  bool videoStartDTSFilled_ = false;
  int64_t videoStartDTS_ = 0;
  bool audioStartDTSFilled_ = false;
  int64_t audioStartDTS_ = 0;
  Buffer buffer_;
  uint64_t partId_;
  int64_t partDuration_ = 0;
  int64_t videoPartDuration_ = 0;
  int64_t audioPartDuration_ = 0;
  int64_t payloadBytes_ = 0;
};

}  // namespace fmp4
