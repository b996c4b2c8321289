// Record-plan recording: the switch, the record remuxer and muxer pairs (TS or fMP4 by the
// storage format), their priming from the GOP cache and their sinks.
#include "vidadedav/pkg/logic/group_record_plan.h"

#include <strings.h>

#include "lib/pkg/system/system.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/storage/storage.h"

namespace logic {

namespace detail {

namespace {

constexpr int64_t kRecordFragmentNum = 6;
constexpr int64_t kRecordDeleteThreshold = 2;

// A record remuxer starts with the decoder configuration and the cached GOPs, so each
// recording opens at a key frame when the cache holds one.
template <class Push>
void Prime(const remux::GopCacheMsg& gop, Push&& push) {
  if (gop.MetaDataMsg) push(*gop.MetaDataMsg);
  if (gop.VideoSeqHeaderMsg) push(*gop.VideoSeqHeaderMsg);
  if (gop.AacSeqHeaderMsg) push(*gop.AacSeqHeaderMsg);
  for (int i = 0; i < gop.GetGopCount(); ++i) {
    for (const auto& m : gop.GetGopDataAt(i)) push(m);
  }
}

// Asks the recording store for a disk-usage pass after each segment moved in.
void TriggerOverwrite() {
  if (auto e = base::DefaultStorageEngine()) e->OverWrite();
}

}  // namespace

void RecordGroup::SetRecordPlanEnabled(bool enable) {
  bool expected = !enable;
  if (!recordPlanEnabled.compare_exchange_strong(expected, enable)) return;
  if (enable) {
    std::string format;
    {
      std::lock_guard lk(storage::SettingsMutex());
      format = g_.conf.Bootstrap.Storage.Format;
    }
    g_.log.Infof("[{}] record plan on. format={}", g_.key, format);
    if (strcasecmp(format.c_str(), "mp4") == 0) {
      startHLSFmp4RecordIfNeeded();
    } else {
      startHlsTsRecordIfNeeded();
    }
    return;
  }
  g_.log.Infof("[{}] record plan off.", g_.key);
  stopHlsTsRecordIfNeeded();
  stopHLSFmp4RecordIfNeeded();
}

hls::MuxerConfig RecordGroup::muxerConfig(bool fmp4) {
  std::string path;
  int64_t fragmentMs = 0;
  {
    std::lock_guard lk(storage::SettingsMutex());
    path = g_.conf.Bootstrap.Storage.Path;
    fragmentMs = g_.conf.Bootstrap.Storage.FragmentDurationMS();
  }
  hls::MuxerConfig c;
  if (auto abs = sys::Abs(path)) {
    c.OutPath = std::move(*abs);
  } else {
    g_.log.Errorf("[{}] record storage path not resolved, used as given. path={}, err={}", g_.key, path, abs.error());
    c.OutPath = sys::Clean(path);
  }
  c.Record = true;
  c.FragmentDurationMs = fragmentMs;
  c.CleanupMode = hls::CleanupModeNever;
  c.FragmentNum = kRecordFragmentNum;
  c.DeleteThreshold = kRecordDeleteThreshold;
  // The muxer follows later changes of the fragment length; the record lives as long as the
  // group's configuration.
  c.Conf = std::shared_ptr<storage::Bootstrap>(g_.g->GetConfig(), &g_.conf.Bootstrap);
  c.Fmp4InitCombine = fmp4;
  c.BoundaryByVideo = false;
  return c;
}

void RecordGroup::startHlsTsRecordIfNeeded() {
  hls::MuxerConfig c = muxerConfig(false);
  std::lock_guard lk(recMu);
  if (!recordPlanEnabled.load() || hlsTsRecordMuxer) return;
  auto r = remux::NewRtmp2MpegtsRemuxer(this);
  r->WithLog(g_.log);
  if (auto old = std::exchange(rtmp2MpegtsRecordRemuxer, std::move(r))) old->FlushAudio();
  auto m = hls::NewTsMuxer(g_.g->StreamName(), std::move(c), this, &TriggerOverwrite);
  m->WithLog(g_.log);
  m->Start();
  hlsTsRecordMuxer = std::move(m);
}

void RecordGroup::startHLSFmp4RecordIfNeeded() {
  hls::MuxerConfig c = muxerConfig(true);
  std::lock_guard lk(recMu);
  if (!recordPlanEnabled.load() || hlsFmp4RecordMuxer) return;
  auto r = std::make_unique<remux::Rtmp2Fmp4Remuxer>(this);
  r->WithLog(g_.log).WithMaxPartBytes(g_.conf.GopCacheConfig.SingleGopMaxBytes);
  rtmp2Fmp4RecordRemuxer = std::move(r);
  auto m = hls::NewFmp4Muxer(g_.g->StreamName(), std::move(c), this, &TriggerOverwrite);
  m->WithLog(g_.log);
  m->Start();
  hlsFmp4RecordMuxer = std::move(m);
}

void RecordGroup::stopTsLocked() {
  if (auto r = std::move(rtmp2MpegtsRecordRemuxer)) {
    // The buffered audio still reaches the open segment.
    r->FlushAudio();
    rtmp2MpegtsRecordRemuxerFirst = true;
  }
  if (auto m = std::move(hlsTsRecordMuxer)) m->Dispose();
}

void RecordGroup::stopFmp4Locked() {
  if (auto r = std::move(rtmp2Fmp4RecordRemuxer)) {
    // The pending part holds the last seconds of the recording: it goes into the open segment
    // before the muxer closes it.
    r->FlushLastSegment();
    rtmp2Fmp4RecordRemuxerFirst = true;
  }
  if (auto m = std::move(hlsFmp4RecordMuxer)) m->Dispose();
}

void RecordGroup::stopHlsTsRecordIfNeeded() {
  std::lock_guard lk(recMu);
  stopTsLocked();
}

void RecordGroup::stopHLSFmp4RecordIfNeeded() {
  std::lock_guard lk(recMu);
  stopFmp4Locked();
}

void RecordGroup::OnInputLeft() {
  bool was = recordPlanEnabled.exchange(false);
  std::lock_guard lk(recMu);
  stopTsLocked();
  stopFmp4Locked();
  rtmp2MpegtsRecordRemuxerFirst = true;
  rtmp2Fmp4RecordRemuxerFirst = true;
  if (was) g_.log.Infof("[{}] record plan off, the input left.", g_.key);
}

void RecordGroup::Feed(const base::RtmpMsg& msg) {
  if (!recordPlanEnabled.load()) return;
  std::lock_guard lk(recMu);
  // The muxer names each segment by when its first frame arrived: the cached frames that
  // begin a recording arrived before it was switched on.
  auto arrived = [](hls::segmenterCore* m, const base::RtmpMsg& in) {
    if (!m) return;
    m->SetFrameTimeMs(in.CreateTime == std::chrono::system_clock::time_point{}
                          ? 0
                          : std::chrono::duration_cast<std::chrono::milliseconds>(in.CreateTime.time_since_epoch())
                                .count());
  };
  if (rtmp2MpegtsRecordRemuxer) {
    auto& r = *rtmp2MpegtsRecordRemuxer;
    hls::segmenterCore* m = hlsTsRecordMuxer.get();
    if (rtmp2MpegtsRecordRemuxerFirst) {
      rtmp2MpegtsRecordRemuxerFirst = false;
      Prime(g_.gopCache, [&](const base::RtmpMsg& c) {
        arrived(m, c);
        r.FeedRtmpMessage(c);
      });
    }
    arrived(m, msg);
    r.FeedRtmpMessage(msg);
  } else if (rtmp2Fmp4RecordRemuxer) {
    auto& r = *rtmp2Fmp4RecordRemuxer;
    hls::segmenterCore* m = hlsFmp4RecordMuxer.get();
    if (rtmp2Fmp4RecordRemuxerFirst) {
      rtmp2Fmp4RecordRemuxerFirst = false;
      Prime(g_.gopCache, [&](const base::RtmpMsg& c) {
        arrived(m, c);
        r.Push(c);
      });
    }
    arrived(m, msg);
    r.Push(msg);
  }
}

// The sinks run inside Feed or a stop, with recMu held.

void RecordGroup::OnPatPmt(std::vector<uint8_t> b) {
  if (hlsTsRecordMuxer) hlsTsRecordMuxer->FeedPatPmt(b);
}

void RecordGroup::OnTsPackets(std::vector<uint8_t> tsPackets, const mpegts::Frame& frame, bool boundary) {
  if (hlsTsRecordMuxer) hlsTsRecordMuxer->FeedMpegts(tsPackets, frame, boundary);
}

void RecordGroup::OnInitFmp4(std::vector<uint8_t> init) {
  if (hlsFmp4RecordMuxer) hlsFmp4RecordMuxer->FeedInitFmp4(init);
}

void RecordGroup::OnFmp4Packets(std::vector<uint8_t> b, int64_t partDuration, bool last) {
  if (hlsFmp4RecordMuxer) hlsFmp4RecordMuxer->OnFmp4Packets(std::move(b), partDuration, last);
}

void RecordGroup::OnHlsMakeTs(base::HlsMakeTsInfo info) {
  if (auto* o = g_.g->observer_.load()) o->OnHlsMakeTs(info);
}

void RecordGroup::OnHlsMakeFmp4(base::HlsMakeFmp4Info info) {
  if (auto* o = g_.g->observer_.load()) o->OnHlsMakeFmp4(info);
}

}  // namespace detail

void Group::SetRecordPlanEnabled(bool enable) { impl_->recordGroup.SetRecordPlanEnabled(enable); }

bool Group::RecordPlanEnabled() const { return impl_->recordGroup.Enabled(); }

}  // namespace logic
