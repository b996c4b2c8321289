/*
 * Turns a stream's samples into numbered segment files and a manifest. FeedFragements passes each
 * sample to feedVideo or feedAudio, which adds it to the track's open part or first ends that part
 * through closePart and opens the next. closePart writes the file, slides the track's window and
 * has writeMpd publish the result. Video leads: its cut sets cutAudio_, and audio cuts at its next
 * sample. The init calls belong before the samples, because they set the codec strings, the sample
 * rate and the flag that makes audio follow video.
 */
#include "vidadedav/pkg/dash/muxer.h"

#include <algorithm>

#include <fmt/format.h>

#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/dash/path_strategy.h"
#include "vidadedav/pkg/fmp4/muxer.h"
#include "vidadedav/pkg/hevc/hevc.h"

namespace dash {

using vornikerrors::Error;

namespace {

// Sample timestamps are in nanoseconds, while segment starts and durations are kept in
// milliseconds.
constexpr int64_t kNsPerMs = 1'000'000;
constexpr double kNsPerSec = 1e9;

// Zero means "not set", so a configured 0 cannot be told from a missing value. Negative values
// pass through unchanged.
void DefaultIfZero(int& v, int def) {
  if (v == 0) v = def;
}

}  // namespace

// Each byte becomes two lowercase hex digits: 100, 0, 31 gives "avc1.64001f".
std::string AvcCodecsString(uint8_t profile, uint8_t compatibility, uint8_t level) {
  return fmt::format("avc1.{:02x}{:02x}{:02x}", profile, compatibility, level);
}
// The level is printed in decimal, unlike the AVC string: profile 1, level 93 gives
// "hvc1.1.4.L93.B0". The "4" and "B0" parts are fixed and do not come from the stream.
std::string HevcCodecsString(uint8_t profile, uint8_t level) { return fmt::format("hvc1.{}.4.L{}.B0", profile, level); }
std::string AacCodecsString(uint8_t aot) {
  switch (aot) {
    case 2: return "mp4a.40.2";
    case 5: return "mp4a.40.5";
    case 29: return "mp4a.40.29";
    default: return "unknown";
  }
}

std::unique_ptr<Muxer> NewMuxer(std::string streamName, Config& config) {
  // The defaults go in before the muxer is made, because it keeps its own copy of config and later
  // changes to config do not reach it.
  DefaultIfZero(config.FragmentNum, Config::kDefaultFragmentNum);
  DefaultIfZero(config.FragmentDuration, Config::kDefaultFragmentDuration);
  DefaultIfZero(config.DeleteThreshold, Config::kDefaultDeleteThreshold);
  return std::make_unique<Muxer>(std::move(streamName), config);
}

Muxer::Muxer(std::string streamName, const Config& config)
    : UniqueKey(base::GenUkDashMuxer()),
      StreamName(std::move(streamName)),
      startTime_(std::chrono::system_clock::now()),
      config_(config),
      log_(Log()) {
  // The parameter streamName has been moved from by now, so the body reads the member StreamName.
  // outPath_ comes first because the other names build on it: "/dash-out" and "cam1" give
  // "/dash-out/cam1", then "/dash-out/cam1/cam1.mpd".
  IPathStrategy& ps = PathStrategy();
  outPath_ = ps.GetMuxerOutPath(config_.OutPath, StreamName);
  playlistFileName_ = ps.GetLiveMpdFileNameWithPath(outPath_, ps.GetLiveMpdFileName(StreamName));
  playlistFileNameBak_ = playlistFileName_ + ".bak";
  videoInitFmp4FileName_ = ps.GetVideoInitFmp4FileName(outPath_, StreamName);
  audioInitFmp4FileName_ = ps.GetAudioInitFmp4FileName(outPath_, StreamName);
  log_.Infof("[{}] lifecycle new dash muxer. muxer={}, streamName={}", UniqueKey, static_cast<const void*>(this),
             StreamName);
}

Muxer& Muxer::WithLog(vorniklog::Logger log) {
  log_ = std::move(log);
  return *this;
}

void Muxer::Start() {
  log_.Infof("[{}] start dash muxer. outPath={}", UniqueKey, outPath_);
  // Segments and the manifest are written through separate layers, so the folder is made in each.
  SegmentLayer().MkdirAll(outPath_, 0777);
  log_.Assert(Error(), MpdLayer().MkdirAll(outPath_, 0777));
}

void Muxer::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  log_.Infof("[{}] lifecycle dispose dash muxer.", UniqueKey);
  // No next sample exists to mark the end, so it is the part's start plus the length gathered so
  // far. A part begun at 2000 ms whose last frame is at 2400 ms becomes a 400 ms segment.
  if (video_.part) closePart(video_, video_.part->StartVideoDts() + video_.part->VideoPartDuration(), true, true);
  if (audio_.part) closePart(audio_, audio_.part->StartAudioDts() + audio_.part->AudioPartDuration(), true, false);
}

Error Muxer::FeedVideoInitFmp4(std::span<const uint8_t> init, fmp4::CodecPtr codec) {
  // Set even if the write below fails. From here on audio cuts follow video cuts and the manifest
  // lists video.
  hasVideo_ = true;
  vcodec_ = codec;
  if (auto* h264 = dynamic_cast<const fmp4::CodecH264*>(codec.get())) {
    avc::SpsContext ctx;
    // An SPS that fails to parse is replaced by a default context, so half-read values do not
    // reach the manifest.
    if (avc::ParseSps(h264->SPS, ctx)) ctx = {};
    width_ = static_cast<int>(ctx.Width);
    height_ = static_cast<int>(ctx.Height);
    fps_ = static_cast<int>(ctx.FrameRate);
    vcodecs_ = AvcCodecsString(ctx.Profile, ctx.ProfileCompatibility, ctx.Level);
  } else if (auto* h265 = dynamic_cast<const fmp4::CodecH265*>(codec.get())) {
    hevc::SpsContext ctx;
    if (hevc::ParseSps(h265->SPS, ctx)) ctx = {};
    width_ = static_cast<int>(ctx.Width);
    height_ = static_cast<int>(ctx.Height);
    fps_ = static_cast<int>(ctx.FrameRate);
    vcodecs_ = HevcCodecsString(ctx.GeneralProfileIDC, ctx.GeneralLevelIDC);
  }
  Error err = SegmentLayer().WriteFile(videoInitFmp4FileName_, init, 0666);
  if (err) log_.Errorf("[{}] write video init fmp4 file failed. err={}", UniqueKey, err.Text());
  return err;
}

Error Muxer::FeedAudioInitFmp4(std::span<const uint8_t> init, fmp4::CodecPtr codec) {
  acodec_ = codec;
  // Without an AAC context the rate stays 0 and the codecs string empty; feedAudio then takes its
  // time scale from the codec.
  if (auto* a = dynamic_cast<const fmp4::CodecAAC*>(codec.get()); a && a->Ctx) {
    if (auto sr = a->Ctx->GetSamplingFrequency()) samplerate_ = *sr;
    acodecs_ = AacCodecsString(a->Ctx->AudioObjectType);
  }
  Error err = SegmentLayer().WriteFile(audioInitFmp4FileName_, init, 0666);
  if (err) log_.Warnf("[{}] write audio init fmp4 file failed. err={}", UniqueKey, err.Text());
  return err;
}

Error Muxer::FeedFragements(const fmp4::PartSample& sample, const base::RtmpMsg& msg) {
  if (disposed_) return {};
  // Every message type other than video is treated as audio, so callers should pass just these
  // two.
  if (msg.Header.MsgTypeId == base::kRtmpTypeIdVideo) return feedVideo(sample, msg.IsVideoKeyNalu());
  return feedAudio(sample);
}

Error Muxer::feedVideo(const fmp4::PartSample& sample, bool keyFrame) {
  Error err;
  if (video_.part) {
    int64_t start = video_.part->StartVideoDts();
    // A cut needs a key frame at least FragmentDuration after the start. With 2 s and a key frame
    // each second, the one at 1000 ms is passed over and the one at 2000 ms cuts. A timestamp
    // equal to the start takes the second arm too.
    bool cut = sample.Dts > start
                   ? keyFrame && static_cast<double>(sample.Dts - start) / kNsPerSec >= config_.FragmentDuration
                   : keyFrame;  // timestamps went back: the next key frame starts afresh
    // Only a regular cut re-arms the warning; a cut made by overBound must leave it set, or every
    // segment of a long run would warn.
    if (cut) overWarned_ = false;
    cut = cut || overBound(*video_.part, sample);
    if (!cut) {
      video_.part->WriteVideo(sample);
      return {};
    }
    // Stays set until audio next cuts, so several video cuts without audio between them lead to a
    // single audio cut.
    cutAudio_ = true;
    // The cutting sample's timestamp ends the old part and the same sample opens the new one, so
    // the segments meet without a gap.
    err = closePart(video_, sample.Dts, false, true);
  }
  openPart(video_, 0);
  video_.part->WriteVideo(sample);
  return err;
}

Error Muxer::feedAudio(const fmp4::PartSample& sample) {
  Error err;
  if (audio_.part) {
    // With video, audio waits for the flag. Alone, it measures its own length: samples 23 ms apart
    // from 0 cut at 2001 ms, the first one at or past 2 s.
    bool cut = hasVideo_ ? cutAudio_
                         : static_cast<double>(sample.Dts - audio_.part->StartAudioDts()) / kNsPerSec >=
                               config_.FragmentDuration;
    cut = cut || overBound(*audio_.part, sample);
    if (!cut) {
      audio_.part->WriteAudio(sample);
      return {};
    }
    cutAudio_ = false;
    err = closePart(audio_, sample.Dts, false, false);
  }
  // The part's ticks follow the init segment's time scale; never 0, which would divide by 0.
  uint32_t ts = samplerate_ > 0 ? static_cast<uint32_t>(samplerate_) : fmp4::AudioTimeScale(acodec_);
  openPart(audio_, ts > 0 ? ts : 1000);
  audio_.part->WriteAudio(sample);
  return err;
}

// A segment that waits for a key frame is closed at the byte bound, so a stream without key
// frames cannot hold memory without end; said once per run of such segments.
bool Muxer::overBound(const fmp4::MuxerPart& part, const fmp4::PartSample& sample) {
  // The incoming sample is counted before it is added. With a bound of 30 and 3-byte samples, the
  // tenth still fits (27 + 3 = 30) and the eleventh closes the part. A single sample larger than
  // the bound still gets a part of its own, since a new part takes its first sample unchecked.
  if (maxPartBytes_ <= 0 || part.PayloadBytes() + static_cast<int64_t>(sample.Size()) <= maxPartBytes_)
    return false;
  if (!overWarned_) {
    overWarned_ = true;
    log_.Warnf("[{}] dash segment over {} bytes without a key frame, closed there.", UniqueKey, maxPartBytes_);
  }
  return true;
}

void Muxer::openPart(Track& t, uint32_t audioTimeScale) {
  // The part carries the number before the increment, and closePart names the file with the number
  // after it: the first part has 0 and its file has 1.
  t.part.emplace(t.seqNumber, audioTimeScale);
  ++t.seqNumber;
}

Error Muxer::closePart(Track& t, int64_t endDts, bool last, bool video) {
  fmp4::MuxerPart& part = *t.part;
  Segment seg;
  // This is the open part's file number only until openPart runs again, so the old part must be
  // closed before the next is opened.
  seg.id = t.seqNumber;
  seg.filename = PathStrategy().GetFileNameWithPath(
      outPath_, video ? PathStrategy().GetVideoFileName(seg.id, StreamName)
                      : PathStrategy().GetAudioFileName(seg.id, StreamName));
  Error err = part.Encode(endDts, last);
  if (!err) {
    err = file_.OpenFile(seg.filename);
    if (!err) {
      Error werr = file_.WriteFile(part.Bytes());
      Error cerr = file_.CloseFile();
      // The file is closed even after a failed write, and the write error is the one reported.
      err = werr ? werr : cerr;
    }
  }
  if (err) {
    // The entry stays so that numbers and timeline keep matching; its request answers 404.
    log_.Errorf("[{}] write fragment file failed. filename={}, err={}", UniqueKey, seg.filename, err.Text());
    SegmentLayer().Remove(seg.filename);
  }
  // A timestamp reset makes end < start; a negative length would break the timeline.
  seg.duration = static_cast<double>(std::max<int64_t>(part.Duration(), 0) / kNsPerMs);
  // Integer division drops the fraction: 2,040,900,000 ns becomes 2040 ms. The start must be read
  // before the reset below, which destroys the object that part refers to.
  seg.startDts = (video ? part.StartVideoDts() : part.StartAudioDts()) / kNsPerMs;
  t.part.reset();

  t.segments.push_back(std::move(seg));
  // The window holds one less than DeleteThreshold: with 6, the sixth segment pushes out the first
  // and five remain. The max keeps a zero or negative setting from turning into a huge unsigned
  // number. One removal is enough, as each call adds one entry.
  if (t.segments.size() >= static_cast<size_t>(std::max(config_.DeleteThreshold, 1))) {
    // A reference into the front entry, so it is used before the erase.
    const std::string& stale = t.segments.front().filename;
    if (Error e = SegmentLayer().Remove(stale)) {
      log_.Warnf("[{}] remove stale fragment file failed. filename={}, err={}", UniqueKey, stale, e.Text());
    }
    t.segments.erase(t.segments.begin());
  }
  // Comes last, so the manifest lists the new segment and no longer the one just removed.
  writeMpd();
  return err;
}

void Muxer::writeMpd() {
  const auto& vs = video_.segments;
  const auto& as = audio_.segments;
  if (vs.empty() && as.empty()) return;
  // The spans look into the tracks' vectors, so they are valid only while those stay unchanged,
  // which holds within this call.
  auto listed = [this](const std::vector<Segment>& w) {
    size_t first = w.size() > static_cast<size_t>(config_.DeleteThreshold) ? w.size() - config_.DeleteThreshold : 0;
    return std::span<const Segment>(w).subspan(first);
  };
  double newest = !vs.empty() ? vs.back().duration : as.back().duration;
  // Twice the newest segment in whole seconds, with video preferred: 2000 ms gives 4, and 400 ms
  // gives 0 because the fraction is cut. Multiplied by a FragmentNum of 3, the 4 becomes a
  // time-shift depth of 12.
  int64_t t = static_cast<int64_t>(2 * newest / 1000);

  MpdInfo info;
  info.streamName = StreamName;
  info.availabilityStartTime = startTime_;
  info.publishTime = std::chrono::system_clock::now();
  info.minBufferTimeSec = t;
  info.minimumUpdatePeriodSec = config_.FragmentDuration;
  info.timeShiftBufferDepthSec = t * config_.FragmentNum;
  if (hasVideo_) info.video = {listed(vs), vcodecs_};
  info.frameRate = fps_;
  info.width = width_;
  info.height = height_;
  info.audio = {listed(as), acodecs_};
  info.audioSamplingRate = samplerate_;
  if (Error e = WriteMpdFile(BuildMpd(info), playlistFileName_, playlistFileNameBak_)) {
    // The previous manifest stays in place.
    log_.Warnf("[{}] write mpd file failed. filename={}, err={}", UniqueKey, playlistFileName_, e.Text());
  }
}

}  // namespace dash
