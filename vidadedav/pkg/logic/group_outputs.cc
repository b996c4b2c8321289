// The group's outputs that are not players: the live HLS segmenters (TS and fMP4), the live
// DASH segmenter and the continuous FLV, TS and MP4 recording files of one input. They are made
// when the input is admitted, closed when it leaves, and fed by the remux sinks below and by
// the fan-out (the FLV file).
//
// Every output reference is set and cleared with both the group lock and the input lock held.
// The sinks run under the input lock (inside a message's fan-out or the removal's flush), the
// liveness queries under the group lock, so neither ever meets an output that is being closed.
#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "vidadedav/pkg/dash/muxer.h"
#include "vidadedav/pkg/fmp4/muxer.h"
#include "vidadedav/pkg/hls/fmp4_muxer.h"
#include "vidadedav/pkg/hls/path_strategy.h"
#include "vidadedav/pkg/hls/ts_muxer.h"
#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/mpegts/ts_packer.h"

namespace logic::detail {

using vornikerrors::Error;

// The live HLS muxers' observer: finished segments go to the group observer; opening one
// needs nothing.
struct HlsSegmentSink final : hls::ITsMuxerObserver, hls::IFmp4MuxerObserver {
  explicit HlsSegmentSink(IGroupObserver* o) : obs(o) {}
  void OnFragmentOpen() override {}
  void OnHlsMakeTs(base::HlsMakeTsInfo info) override {
    if (obs) obs->OnHlsMakeTs(info);
  }
  void OnHlsMakeFmp4(base::HlsMakeFmp4Info info) override {
    if (obs) obs->OnHlsMakeFmp4(info);
  }
  IGroupObserver* obs;
};

namespace {

hls::MuxerConfig ToHlsMuxerConfig(const MuxerConfig& c) {
  hls::MuxerConfig h;
  h.OutPath = c.OutPath;
  h.FragmentDurationMs = c.FragmentDurationMs;
  h.FragmentNum = c.FragmentNum;
  h.DeleteThreshold = c.DeleteThreshold;
  h.BoundaryByVideo = c.BoundaryByVideo;
  h.Fmp4InitCombine = c.Fmp4InitCombine;
  h.CleanupMode = c.CleanupMode;
  // A live muxer always writes its live playlist and never moves segments (the record plan's
  // muxers do that); the section's Record switch only adds the record playlist.
  h.Record = false;
  h.RecordPlaylist = c.Record;
  h.Conf = c.Conf;
  return h;
}

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

dash::Config ToDashConfig(const DashMuxerConfig& c) {
  dash::Config d;
  d.OutPath = c.OutPath;
  d.FragmentNum = ClampInt(c.FragmentNum);
  d.FragmentDuration = ClampInt(c.FragmentDuration);
  d.DeleteThreshold = ClampInt(c.DeleteThreshold);
  return d;
}

bool Either(const CommonHttpServerConfig& c) { return c.Enable || c.EnableHttps; }

// Stream names come from publishers; a recording file name must stay one name in its folder.
bool UsableFileName(const std::string& streamName) {
  return !streamName.empty() && streamName.find('/') == std::string::npos &&
         streamName.find('\0') == std::string::npos;
}

}  // namespace

bool GroupImpl::hlsTsEnabled() const { return Either(conf.HlsConfig.CommonHttpServerConfig); }
bool GroupImpl::hlsFmp4Enabled() const { return Either(conf.HlsConfig.Fmp4); }
bool GroupImpl::dashEnabled() const { return Either(conf.DashConfig.CommonHttpServerConfig); }

HlsSegmentSink* GroupImpl::hlsSegmentSink() {
  if (!hlsSink) hlsSink = std::make_shared<HlsSegmentSink>(g->observer_.load());
  return hlsSink.get();
}

// The output folder is removed later by the manager's clean-up: a stream name that would
// put it at or above the configured root gets no live muxer at all. (HLS also splits the name
// at its first "_", so each half must be a plain folder name too.)
bool GroupImpl::liveFolderInside(const std::string& root, const std::string& folder, const char* kind) {
  bool nameOk = std::string_view(kind) != "hls" || hls::IsSafeStreamName(g->streamName_);
  if (nameOk && hls::IsPathInside(root, folder)) return true;
  log.Errorf("[{}] stream name leaves the {} output root, no muxer made. streamName={}", key, kind, g->streamName_);
  return false;
}

void GroupImpl::startOutputs() {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(g->clock_->Now().time_since_epoch()).count();
  std::lock_guard in(inMu);
  startHlsTsIfNeeded();
  startHlsFmp4IfNeeded();
  startDashIfNeeded();
  startRecordFlvIfNeeded(now);
  startRecordMpegtsIfNeeded(now);
  startRecordFmp4IfNeeded(now);
}

// --- live muxers ---

void GroupImpl::startHlsTsIfNeeded() {
  if (!hlsTsEnabled()) return;
  // An input that timed out left its outputs behind: they end before the new ones start.
  stopHlsTsIfNeeded();
  auto m = std::shared_ptr<hls::TsMuxer>(hls::NewTsMuxer(g->streamName_, ToHlsMuxerConfig(conf.HlsConfig.MuxerConfig),
                                                         hlsSegmentSink(), nullptr));
  if (!liveFolderInside(conf.HlsConfig.MuxerConfig.OutPath, m->OutPath(), "hls")) return;
  m->WithLog(log);
  hlsTsMuxer = m;
  m->Start();
}

void GroupImpl::startHlsFmp4IfNeeded() {
  if (!hlsFmp4Enabled()) return;
  stopHlsFmp4IfNeeded();
  auto m = std::shared_ptr<hls::Fmp4Muxer>(hls::NewFmp4Muxer(
      g->streamName_, ToHlsMuxerConfig(conf.HlsConfig.MuxerConfig), hlsSegmentSink(), nullptr));
  if (!liveFolderInside(conf.HlsConfig.MuxerConfig.OutPath, m->OutPath(), "hls")) return;
  m->WithLog(log);
  hlsFmp4Muxer = m;
  m->Start();
}

void GroupImpl::startDashIfNeeded() {
  if (!dashEnabled()) return;
  stopDashIfNeeded();
  dash::Config dc = ToDashConfig(conf.DashConfig.Config);
  auto m = std::shared_ptr<dash::Muxer>(dash::NewMuxer(g->streamName_, dc));
  if (!liveFolderInside(dc.OutPath, m->OutPath(), "dash")) return;
  m->WithLog(log).WithMaxPartBytes(conf.GopCacheConfig.SingleGopMaxBytes);
  dashMuxer = m;
  m->Start();
}

void GroupImpl::stopHlsTsIfNeeded() {
  if (!hlsTsEnabled() || !hlsTsMuxer) return;
  hlsTsMuxer->Dispose();
  if (auto* o = g->observer_.load()) o->CleanupHlsTsIfNeeded(g->appName_, g->streamName_, hlsTsMuxer->OutPath());
  hlsTsMuxer.reset();
}

void GroupImpl::stopHlsFmp4IfNeeded() {
  if (!hlsFmp4Enabled() || !hlsFmp4Muxer) return;
  hlsFmp4Muxer->Dispose();
  if (auto* o = g->observer_.load()) o->CleanupHlsFmp4IfNeeded(g->appName_, g->streamName_, hlsFmp4Muxer->OutPath());
  hlsFmp4Muxer.reset();
}

void GroupImpl::stopDashIfNeeded() {
  if (!dashEnabled() || !dashMuxer) return;
  dashMuxer->Dispose();
  if (auto* o = g->observer_.load()) o->CleanupDashIfNeeded(g->appName_, g->streamName_, dashMuxer->OutPath());
  dashMuxer.reset();
}

// --- recording files ---

namespace {

// "<folder>/<stream>-<seconds>.<ext>"; empty when the stream name cannot be a file name.
std::string RecordFileName(const std::string& folder, const std::string& streamName, int64_t sec, const char* ext) {
  if (!UsableFileName(streamName)) return {};
  return hls::JoinPath({folder, fmt::format("{}-{}.{}", streamName, sec, ext)});
}

const Error& ErrBadRecordName() {
  static const Error e = Error::New("vaz.logic: stream name is not usable as a file name");
  return e;
}

// A recording write's failure, logged at the first failure of a file and when writes come
// back (a full disk fails every unit).
void noteRecordWrite(vorniklog::Logger& log, base::FailureLog& fl, const std::string& key, const char* what,
                     const std::string& err, const std::string& file) {
  switch (fl.Note(!err.empty())) {
    case base::FailureLog::kFailing: log.Errorf("[{}] record {} error. err={}", key, what, err); break;
    case base::FailureLog::kRecovered: log.Infof("[{}] record {} ok again. filename={}", key, what, file); break;
    case base::FailureLog::kNone: break;
  }
}

}  // namespace

void GroupImpl::startRecordFlvIfNeeded(int64_t unixSec) {
  if (!conf.RecordConfig.EnableFlv) return;
  stopRecordFlvIfNeeded();
  std::string name = RecordFileName(conf.RecordConfig.FlvOutPath, g->streamName_, unixSec, "flv");
  auto w = std::make_shared<httpflv::FlvFileWriter>();
  Error err = name.empty() ? ErrBadRecordName() : w->Open(name);
  if (err) {
    log.Errorf("[{}] record flv open file failed. filename={}, err={}", key, name, err.Text());
    return;
  }
  if (Error e = w->WriteFlvHeader()) {
    log.Errorf("[{}] record flv write flv header failed. filename={}, err={}", key, name, e.Text());
    w->Dispose();
    return;
  }
  recordFlv = std::move(w);
  recordFlvFail.Reset();
}

void GroupImpl::startRecordMpegtsIfNeeded(int64_t unixSec) {
  if (!conf.RecordConfig.EnableMpegts) return;
  stopRecordMpegtsIfNeeded();
  std::string name = RecordFileName(conf.RecordConfig.MpegtsOutPath, g->streamName_, unixSec, "ts");
  auto w = std::make_shared<mpegts::FileWriter>();
  std::string err = name.empty() ? ErrBadRecordName().Text() : w->Create(name);
  if (!err.empty()) {
    log.Errorf("[{}] record mpegts open file failed. filename={}, err={}", key, name, err);
    return;
  }
  recordMpegts = std::move(w);
  recordMpegtsFail.Reset();
}

void GroupImpl::startRecordFmp4IfNeeded(int64_t unixSec) {
  if (!conf.RecordConfig.EnableFmp4) return;
  stoptRecordFmp4IfNeeded();
  std::string name = RecordFileName(conf.RecordConfig.Fmp4OutPath, g->streamName_, unixSec, "mp4");
  auto w = std::make_shared<fmp4::FileWriter>();
  Error err = name.empty() ? ErrBadRecordName() : w->Create(name);
  if (err) {
    log.Errorf("[{}] record fmp4 open file failed. filename={}, err={}", key, name, err.Text());
    return;
  }
  recordFmp4 = std::move(w);
  recordFmp4Fail.Reset();
}

void GroupImpl::stopRecordFlvIfNeeded() {
  if (!conf.RecordConfig.EnableFlv || !recordFlv) return;
  recordFlv->Dispose();
  recordFlv.reset();
}

void GroupImpl::stopRecordMpegtsIfNeeded() {
  if (!conf.RecordConfig.EnableMpegts || !recordMpegts) return;
  if (std::string e = recordMpegts->Dispose(); !e.empty()) {
    log.Errorf("[{}] record mpegts close file failed. err={}", key, e);
  }
  recordMpegts.reset();
}

void GroupImpl::stoptRecordFmp4IfNeeded() {
  if (!conf.RecordConfig.EnableFmp4 || !recordFmp4) return;
  if (Error e = recordFmp4->Dispose()) log.Errorf("[{}] record fmp4 close file failed. err={}", key, e.Text());
  recordFmp4.reset();
}

void GroupImpl::writeRecordFlv(std::span<const uint8_t> tag) {
  if (!recordFlv) return;
  Error e = recordFlv->WriteRaw(tag);
  noteRecordWrite(log, recordFlvFail, key, "flv write", e ? e.Text() : std::string(), recordFlv->Name());
  // A partial tag that could not be cut off closed the file: nothing may follow it.
  if (e && recordFlv->Name().empty()) recordFlv.reset();
}

// --- remux sinks ---

void GroupImpl::OnPatPmt(std::vector<uint8_t> b) {
  if (hlsTsMuxer) hlsTsMuxer->FeedPatPmt(b);
  if (recordMpegts) {
    std::string e = recordMpegts->Write(b);
    noteRecordWrite(log, recordMpegtsFail, key, "mpegts write fragment header", e, recordMpegts->Name());
    if (!e.empty() && recordMpegts->Name().empty()) recordMpegts.reset();
  }
  patpmt = std::move(b);
}

void GroupImpl::OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) {
  if (hlsTsMuxer) hlsTsMuxer->FeedMpegts(tsPackets, frame, boundary);
  if (recordMpegts) {
    std::string e = recordMpegts->Write(tsPackets);
    noteRecordWrite(log, recordMpegtsFail, key, "mpegts write", e, recordMpegts->Name());
    if (!e.empty() && recordMpegts->Name().empty()) recordMpegts.reset();
  }
}

void GroupImpl::OnInitFmp4(std::vector<uint8_t> init) {
  if (hlsFmp4Muxer) hlsFmp4Muxer->FeedInitFmp4(init);
  if (recordFmp4) {
    Error e = recordFmp4->Write(init);
    noteRecordWrite(log, recordFmp4Fail, key, "fmp4 write init.mp4", e ? e.Text() : std::string(), recordFmp4->Name());
    if (e && recordFmp4->Name().empty()) recordFmp4.reset();
  }
}

void GroupImpl::OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) {
  if (hlsFmp4Muxer) {
    // Write failures are logged inside the muxer; the rest is logged here.
    hlsFmp4Muxer->FeedM4s(b, partDuration, last);
  }
  if (recordFmp4) {
    Error e = recordFmp4->Write(b);
    noteRecordWrite(log, recordFmp4Fail, key, "fmp4 write m4s", e ? e.Text() : std::string(), recordFmp4->Name());
    if (e && recordFmp4->Name().empty()) recordFmp4.reset();
  }
}

void GroupImpl::OnDashVideoInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) {
  if (dashMuxer) dashMuxer->FeedVideoInitFmp4(init, std::move(codec));
}

void GroupImpl::OnDashAudioInitFmp4(std::vector<uint8_t> init, fmp4::CodecPtr codec) {
  if (dashMuxer) dashMuxer->FeedAudioInitFmp4(init, std::move(codec));
}

void GroupImpl::OnDashSample(const fmp4::PartSample& sample, const base::RtmpMsg& msg) {
  if (dashMuxer) dashMuxer->FeedFragements(sample, msg);
}

}  // namespace logic::detail

namespace logic {

bool Group::IsHlsTsMuxerAlive() {
  std::lock_guard lk(impl_->mu);
  return impl_->hlsTsMuxer != nullptr;
}

bool Group::IsHlsFmp4MuxerAlive() {
  std::lock_guard lk(impl_->mu);
  return impl_->hlsFmp4Muxer != nullptr;
}

bool Group::IsDashMuxerAlive() {
  std::lock_guard lk(impl_->mu);
  return impl_->dashMuxer != nullptr;
}

}  // namespace logic
