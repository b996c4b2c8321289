// The fan-out of one message to every output, the GOP catch-up of players that joined since the
// previous message, timestamps, codec statistics; and the players' add and remove operations.
#include <chrono>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/av1/sequence_header.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/avc/sps.h"
#include "vidadedav/pkg/base/httpsub/merge_writer.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/httpflv/sub_session.h"
#include "vidadedav/pkg/httpfmp4/sub_session.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/logic/group_relay.h"
#include "vidadedav/pkg/remux/dummy_audio_filter.h"
#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"
#include "vidadedav/pkg/remux/rtmp2rtsp_remuxer.h"
#include "vidadedav/pkg/rtmp/metadata.h"

namespace logic::detail {

namespace {

// Enhanced players get classic HEVC in the enhanced form; H.264 and messages already enhanced
// pass unchanged. (A classic AV1 message has no "hvc1" form and also passes unchanged.)
bool NeedEnhanced(const base::RtmpMsg& m) {
  return m.IsVideo() && !m.IsEnhanced() && m.VideoCodecId() == base::kRtmpCodecIdHevc;
}
base::RtmpMsg FormFor(const base::RtmpMsg& m, bool enhanced) {
  return enhanced && NeedEnhanced(m) ? base::EncodeEnhancedMsg(m) : m;
}

connection::Block ChunksOf(const base::RtmpMsg& m, bool enhanced) {
  remux::LazyRtmpChunkDivider d(FormFor(m, enhanced));
  return connection::Block::Of(d.GetEnsureWithoutSdf());
}
connection::Block TagOf(const base::RtmpMsg& m, bool enhanced) {
  remux::LazyRtmpMsg2FlvTag t(FormFor(m, enhanced));
  return connection::Block::Of(t.GetEnsureWithoutSdf());
}

// The current message in one wire form, made once on first demand for every player of a kind.
class LazyForm {
 public:
  using Make = connection::Block (*)(const base::RtmpMsg&, bool);
  LazyForm(const base::RtmpMsg& m, Make make) : m_(m), make_(make) {}
  const connection::Block& Get(bool enhanced) {
    bool enh = enhanced && NeedEnhanced(m_);
    auto& slot = enh ? enh_ : plain_;
    if (!slot) slot = make_(m_, enh);
    return *slot;
  }

 private:
  const base::RtmpMsg& m_;
  Make make_;
  std::optional<connection::Block> plain_, enh_;
};

template <class F>
void ForEachCached(const remux::GopCacheMsg& gop, F&& f) {
  for (int i = 0; i < gop.GetGopCount(); ++i) {
    for (const auto& m : gop.GetGopDataAt(i)) f(m);
  }
}

int64_t UnixSec(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void GroupImpl::OnReadRtmpAvMsg(const base::RtmpMsg& msg) {
  std::shared_ptr<remux::DummyAudioFilter> filter;
  {
    std::lock_guard lk(mu);
    filter = dummyAudioFilter;
  }
  if (filter) {
    filter->Feed(msg);
  } else {
    broadcastByRtmpMsg(msg);
  }
}

void GroupImpl::onCustomizeMsg(const CustomizePubSessionContext* ctx, const base::RtmpMsg& msg) {
  std::shared_ptr<remux::DummyAudioFilter> filter;
  {
    std::lock_guard lk(mu);
    if (customizePubSession.get() != ctx) return;
    filter = dummyAudioFilter;
  }
  if (filter) {
    filter->Feed(msg);
  } else {
    broadcastByRtmpMsg(msg);
  }
}

void GroupImpl::onRtmpMsgFromRemux(const base::RtmpMsg& msg) { OnReadRtmpAvMsg(msg); }

uint32_t GroupImpl::adjustDts(const base::RtmpMsg& msg) {
  if (msg.IsAudio()) {
    uint8_t codec = msg.AudioCodecId();
    if (codec != base::kRtmpSoundFormatAac && codec != base::kRtmpSoundFormatOpus &&
        codec != base::kRtmpSoundFormatG711A && codec != base::kRtmpSoundFormatG711U) {
      return msg.Header.TimestampAbs;
    }
    if (!audioDtsDecoder) {
      int64_t rate = 8000;
      if (codec == base::kRtmpSoundFormatOpus) {
        rate = 48000;
      } else if (codec == base::kRtmpSoundFormatAac) {
        // Without a readable configuration 44.1 kHz, the most common AAC rate, is assumed.
        rate = 44100;
        aac::AscContext asc;
        if (msg.Payload.size() >= 4 && !asc.Unpack(msg.Payload.span().subspan(2))) {
          if (auto f = asc.GetSamplingFrequency(); f && *f > 0) rate = *f;
        }
      }
      audioDtsDecoder.emplace(rate, msg.Header.TimestampAbs);
    }
    return static_cast<uint32_t>(audioDtsDecoder->Decode(msg.Header.TimestampAbs) / 1000000);
  }
  if (msg.IsVideo()) {
    uint8_t codec = msg.VideoCodecId();
    if (codec != base::kRtmpCodecIdAvc && codec != base::kRtmpCodecIdHevc && codec != base::kRtmpCodecIdAv1) {
      return msg.Header.TimestampAbs;
    }
    if (!videoDtsDecoder) videoDtsDecoder.emplace(90000, msg.Header.TimestampAbs);
    return static_cast<uint32_t>(videoDtsDecoder->Decode(msg.Header.TimestampAbs) / 1000000);
  }
  return msg.Header.TimestampAbs;
}

void GroupImpl::writev2RtmpSubSessions(std::vector<connection::Block> bs) {
  rtmpSubSessionSet.Range([&](const void*, const std::shared_ptr<RtmpSub>& sub) {
    if (sub->s->IsFresh || sub->s->ShouldWaitVideoKeyFrame) return true;
    sub->w->PushList(bs);
    return true;
  });
}

void GroupImpl::clearGopAndState() {
  gopCache.Clear();
  keyFrameSnap.Reset();
  {
    std::lock_guard lk(sdpMu);
    sdpCtx.reset();
  }
  patpmt.clear();
}

void GroupImpl::updateCodecStat(const base::RtmpMsg& msg) {
  std::lock_guard lk(statMu);
  if (msg.IsAudio() && stat.AudioCodec.empty()) {
    switch (msg.AudioCodecId()) {
      case base::kRtmpSoundFormatG711A: stat.AudioCodec = "PCMA"; break;
      case base::kRtmpSoundFormatG711U: stat.AudioCodec = "PCMU"; break;
      case base::kRtmpSoundFormatOpus: stat.AudioCodec = "OPUS"; break;
      case base::kRtmpSoundFormatAac:
        if (msg.IsAacSeqHeader()) stat.AudioCodec = "AAC";
        break;
      default: break;
    }
  }
  if (!msg.IsVideoKeySeqHeader()) return;
  const auto& p = msg.Payload;
  bool size = stat.VideoWidth == 0 || stat.VideoHeight == 0;
  if (msg.IsAvcKeySeqHeader()) {
    stat.VideoCodec = "H264";
    if (size) {
      if (auto sp = avc::ParseSpsPpsFromSeqHeaderWithoutMalloc(p.span())) {
        avc::SpsContext ctx;
        if (!avc::ParseSps(sp->Sps, ctx)) {
          stat.VideoWidth = ctx.Width;
          stat.VideoHeight = ctx.Height;
        }
      }
    }
  } else if (msg.IsHevcKeySeqHeader()) {
    stat.VideoCodec = "H265";
    if (size) {
      auto v = msg.IsEnhanced() ? hevc::ParseVpsSpsPpsFromEnhancedSeqHeader(p.span())
                                : hevc::ParseVpsSpsPpsFromSeqHeaderWithoutMalloc(p.span());
      if (v) {
        hevc::SpsContext ctx;
        if (!hevc::ParseSps(v->Sps, ctx)) {
          stat.VideoWidth = ctx.Width;
          stat.VideoHeight = ctx.Height;
        }
      }
    }
  } else if (msg.IsAV1KeySeqHeader()) {
    stat.VideoCodec = "AV1";
    if (size && p.size() > 5) {
      av1::AV1CodecConfigurationRecord rec;
      if (!rec.Unmarshal(p.span().subspan(5))) {
        stat.VideoWidth = static_cast<int64_t>(rec.SequenceHeader.MaxFrameWidthMinus1) + 1;
        stat.VideoHeight = static_cast<int64_t>(rec.SequenceHeader.MaxFrameHeightMinus1) + 1;
      }
    }
  }
}

// Metadata and sequence headers: a player waiting for its first key frame still takes them, or
// one that joined before the stream's first message could never decode it.
bool IsStreamHeader(const base::RtmpMsg& msg) {
  return msg.Header.MsgTypeId == base::kRtmpTypeIdMetadata || msg.IsVideoKeySeqHeader() || msg.IsAacSeqHeader();
}

// Players fed with messages (SRT, WebRTC).
template <class P, class Feed>
void ServeMsgPlayer(P& s, const remux::GopCacheMsg& gop, const base::RtmpMsg& msg, Feed&& feed, bool flvHeader) {
  if (s.IsFresh) {
    if (flvHeader) {
      if constexpr (requires { s.WriteFlvHeader(true, true); }) s.WriteFlvHeader(gop.IsHaveAudio, gop.IsHaveVideo);
    }
    if (gop.VideoSeqHeaderMsg) feed(*gop.VideoSeqHeaderMsg);
    if (gop.AacSeqHeaderMsg) feed(*gop.AacSeqHeaderMsg);
    if (gop.GetGopCount() > 0) {
      ForEachCached(gop, feed);
      s.ShouldWaitVideoKeyFrame = false;
    }
    // A stream without video has no key frame to wait for.
    if (!gop.IsHaveVideo && !msg.IsVideo()) s.ShouldWaitVideoKeyFrame = false;
    s.IsFresh = false;
  }
  if (s.ShouldWaitVideoKeyFrame) {
    if (msg.IsVideoKeyNalu()) {
      s.ShouldWaitVideoKeyFrame = false;
    } else if (!IsStreamHeader(msg)) {
      return;
    }
  }
  feed(msg);
}

// HTTP-TS players: one remux for all of them, made when the first comes (it catches up on the
// cached GOP, so that player starts at once) and dropped when the last has gone. A player
// starts with PAT and PMT and the run from the latest key frame, then takes every block.
void GroupImpl::fanOutTs(const base::RtmpMsg& msg) {
  if (httptsSubSessionSet.Len() == 0) {
    sharedTs.reset();
    return;
  }
  if (!sharedTs) {
    sharedTs = std::make_unique<httpts::SharedRemux>(log);
    if (gopCache.VideoSeqHeaderMsg) sharedTs->Feed(*gopCache.VideoSeqHeaderMsg);
    if (gopCache.AacSeqHeaderMsg) sharedTs->Feed(*gopCache.AacSeqHeaderMsg);
    ForEachCached(gopCache, [&](const base::RtmpMsg& m) { sharedTs->Feed(m); });
  }
  sharedTs->Feed(msg);
  httptsSubSessionSet.Range([&](const void*, const std::shared_ptr<TsSub>& sub) {
    auto& s = *sub->s;
    if (s.IsFresh) {
      if (!sharedTs->CanStart()) return true;
      sub->w->PushList(sharedTs->Start());
      s.IsFresh = false;
      s.ShouldWaitVideoKeyFrame = false;
      s.TsStartRun = sharedTs->Run();
    } else if (const auto& out = sharedTs->OutFor(s.TsStartRun); !out.empty()) {
      sub->w->PushList(out);
    }
    return true;
  });
}

void GroupImpl::broadcastByRtmpMsg(base::RtmpMsg msg) {
  if (msg.Header.MsgLen != msg.Payload.size()) {
    log.Errorf("[{}] diff. msgLen={}, payload len={}, {}", key, msg.Header.MsgLen, msg.Payload.size(), msg.DebugString());
  }
  if (msg.Header.MsgTypeId == base::kRtmpTypeIdMetadata && log.Enabled(vorniklog::LevelDebug)) {
    auto [opa, err] = rtmp::ParseMetadata(msg.Payload);
    log.Debugf("[{}] metadata. err={}, len={}, value={}", key, err.Text(), opa.size(), opa.DebugString());
  }
  msg.CreateTime = g->clock_->Now();
  if (msg.Payload.empty()) {
    log.Warnf("[{}] msg payload length is 0. {}", key, msg.DebugString());
    return;
  }
  if (msg.IsVideo() && !msg.IsVideoKeySeqHeader()) {
    msg.Id = videoId++;
  } else if (msg.IsAudioDataMsg()) {
    msg.Id = audioId++;
  }

  std::shared_ptr<remux::Rtmp2MpegtsRemuxer> tsRemuxer;
  std::shared_ptr<remux::Rtmp2RtspRemuxer> rtspRemuxer;
  std::shared_ptr<remux::Rtmp2DashRemuxer> dashRemuxer;
  std::shared_ptr<remux::Rtmp2Fmp4Remuxer> fmp4Remuxer;
  std::shared_ptr<ICustomizeHookSessionContext> hook;
  std::shared_ptr<base::MergeWriter> mergeWriter;
  std::shared_ptr<relaypush::IPushSessionManage> pushManage;
  bool psIn = false;
  {
    std::lock_guard lk(mu);
    tsRemuxer = rtmp2MpegtsRemuxer;
    rtspRemuxer = rtmp2RtspRemuxer;
    dashRemuxer = rtmp2DashRemuxer;
    fmp4Remuxer = rtmp2Fmp4Remuxer;
    hook = customizeHookSessionContext;
    mergeWriter = rtmpMergeWriter;
    pushManage = relayPush->relayPushSessionManage;
    psIn = psPubSession != nullptr;
  }
  // One message at a time, and never across an input-side teardown.
  std::lock_guard in(inMu);
  // The players this message wakes are woken once per loop, after all have it.
  SubWakeBatch wakes;

  if (g->config_->AdjustPts) msg.Header.TimestampAbs = adjustDts(msg);
  // The program-stream receiver stores its own key frames, before they are remuxed.
  if (!psIn && msg.IsVideo()) {
    if (auto pic = keyFrameSnap.Feed(msg)) base::DefaultSnapCache().Set(g->StreamName(), base::SharedBytes::Adopt(std::move(*pic)));
  }
  // Plan recording takes the cached GOPs once, then the message.
  recordGroup.Feed(msg);

  if (tsRemuxer) tsRemuxer->FeedRtmpMessage(msg);
  if (fmp4Remuxer) fmp4Remuxer->Push(msg);
  if (rtspRemuxer) rtspRemuxer->FeedRtmpMsg(msg);
  if (dashRemuxer) dashRemuxer->Push(msg);
  if (hook) hook->OnMsg(msg);

  // RTMP players: catch-up first, then the message once for all in each form.
  LazyForm chunks(msg, &ChunksOf);
  bool anyRtmp = false, split = false;
  rtmpSubSessionSet.Range([&](const void*, const std::shared_ptr<RtmpSub>& sub) {
    anyRtmp = true;
    auto& s = *sub->s;
    if (s.IsFresh) {
      auto push = [&](const base::RtmpMsg& m) {
        if (sub->audio.Pass(m)) sub->w->PushBytes(rtmpCatchup.Get(m, s.UseEnhanced && NeedEnhanced(m), &ChunksOf));
      };
      if (gopCache.MetaDataMsg) {
        log.Debugf("[{}] [{}] write metadata", key, s.UniqueKey());
        push(*gopCache.MetaDataMsg);
      }
      if (gopCache.VideoSeqHeaderMsg) {
        log.Debugf("[{}] [{}] write vsh", key, s.UniqueKey());
        push(*gopCache.VideoSeqHeaderMsg);
      }
      if (gopCache.AacSeqHeaderMsg) {
        log.Debugf("[{}] [{}] write ash", key, s.UniqueKey());
        push(*gopCache.AacSeqHeaderMsg);
      }
      if (int n = gopCache.GetGopCount(); n > 0) {
        log.Debugf("[{}] [{}] write gop cache. gop num={}", key, s.UniqueKey(), n);
        ForEachCached(gopCache, push);
        s.ShouldWaitVideoKeyFrame = false;
      }
      // What the merge writer holds belongs to the older players, not to the newcomer.
      if (mergeWriter) mergeWriter->Flush();
      s.IsFresh = false;
    }
    if (s.ShouldWaitVideoKeyFrame && msg.IsVideoKeyNalu()) {
      if (mergeWriter) mergeWriter->Flush();
      s.ShouldWaitVideoKeyFrame = false;
    } else if (s.ShouldWaitVideoKeyFrame && IsStreamHeader(msg)) {
      // Joined before the stream's headers: they are its only way to decode what follows.
      sub->w->PushBytes(chunks.Get(s.UseEnhanced));
    }
    sub->skip = !s.IsFresh && !s.ShouldWaitVideoKeyFrame && !sub->audio.Pass(msg);
    split = split || sub->skip;
    return true;
  });
  rtmpCatchup.EndMessage();
  if (anyRtmp) {
    // Late sound that some player must not get: the others take it one by one.
    if (mergeWriter && !split) {
      mergeWriter->Write(chunks.Get(false));
    } else {
      if (mergeWriter) mergeWriter->Flush();
      rtmpSubSessionSet.Range([&](const void*, const std::shared_ptr<RtmpSub>& sub) {
        auto& s = *sub->s;
        if (!s.IsFresh && !s.ShouldWaitVideoKeyFrame && !sub->skip) sub->w->PushBytes(chunks.Get(s.UseEnhanced));
        return true;
      });
    }
  }
  if (relayPush->pushEnable) feedStaticPushes(msg);

  LazyForm tags(msg, &TagOf);
  httpflvSubSessionSet.Range([&](const void*, const std::shared_ptr<FlvSub>& sub) {
    auto& s = *sub->s;
    if (s.IsFresh) {
      s.SetVideoFlag(gopCache.IsHaveVideo);
      s.SetAudioFlag(gopCache.IsHaveAudio);
      sub->w->Push(SubItem{SubItem::kFlvHeader, {}, {}});
      auto push = [&](const base::RtmpMsg& m) {
        if (sub->audio.Pass(m)) sub->w->PushBytes(flvCatchup.Get(m, s.UseEnhanced && NeedEnhanced(m), &TagOf));
      };
      if (gopCache.MetaDataMsg) push(*gopCache.MetaDataMsg);
      if (gopCache.VideoSeqHeaderMsg) push(*gopCache.VideoSeqHeaderMsg);
      if (gopCache.AacSeqHeaderMsg) push(*gopCache.AacSeqHeaderMsg);
      if (gopCache.GetGopCount() > 0) {
        ForEachCached(gopCache, push);
        s.ShouldWaitVideoKeyFrame = false;
      }
      s.IsFresh = false;
    }
    if (s.ShouldWaitVideoKeyFrame) {
      if (msg.IsVideoKeyNalu()) {
        s.ShouldWaitVideoKeyFrame = false;
      } else if (!IsStreamHeader(msg)) {
        return true;
      }
    }
    if (sub->audio.Pass(msg)) sub->w->PushBytes(tags.Get(s.UseEnhanced));
    return true;
  });
  flvCatchup.EndMessage();

  srtSubSessionSet.Range([&](const void*, const std::shared_ptr<IMsgSubSession>& s) {
    ServeMsgPlayer(*s, gopCache, msg, [&](const base::RtmpMsg& m) { s->Feed(m); }, false);
    return true;
  });
  rtcSubSessionSet.Range([&](const void*, const std::shared_ptr<IMsgSubSession>& s) {
    ServeMsgPlayer(*s, gopCache, msg, [&](const base::RtmpMsg& m) { s->Feed(m); }, true);
    return true;
  });
  fanOutTs(msg);
  // HTTP-fMP4 players: the players that would make the same bytes share one remuxer.
  sharedFmp4.Begin();
  httpFmp4SubSessionSet.Range([&](const void*, const std::shared_ptr<Fmp4Sub>& sub) {
    auto& s = *sub->s;
    sharedFmp4.Serve(s.Fmp4, gopCache, msg, s.IsWebSocket(), [&](const connection::Block& b) { sub->w->PushBytes(b); });
    s.IsFresh = false;
    return true;
  });
  // The relay-push manager and the FLV record file (later parts) are served here.
  if (pushManage) feedRelayPushManage(pushManage, msg);
  if (recordFlv) writeRecordFlv(tags.Get(false).span());

  if (!gopCache.Feed(msg)) log.Warnf("[{}] over frame number limit for a single gop in rtmp cache.", key);
  if (msg.IsAudio() || msg.IsVideoKeySeqHeader()) updateCodecStat(msg);
  if ((msg.IsVideo() && !msg.IsVideoKeySeqHeader()) || msg.IsAudioDataMsg()) {
    frameRecords.Add(UnixSec(msg.CreateTime), msg);
  }
}

}  // namespace logic::detail

// ---------------------------------------------------------------------------------------------
// Players: add and remove.

namespace logic {

using detail::GroupImpl;

namespace {

// An HTTP player's wake brings a tag or two (one per message fanned out); after a catch-up the
// queue keeps room for two, not eight, between wakes.
constexpr SubWriterLimits kHttpPlayerLimits{.KeepItems = 2};

bool NoVideoCodec(GroupImpl& im) {
  std::lock_guard sl(im.statMu);
  return im.stat.VideoCodec.empty();
}

template <class S>
std::function<void()> DisposeOnFail(const std::shared_ptr<S>& s) {
  return [w = std::weak_ptr<S>(s)] {
    if (auto p = w.lock()) p->Dispose();
  };
}

template <class Set>
void DelFrom(Set& set, const void* key) {
  auto [v, ok] = set.LoadAndDelete(key);
  if (ok && v) {
    if constexpr (requires { v->w; }) v->w->Close();
  }
}

}  // namespace

void Group::AddRtmpSubSession(const std::shared_ptr<rtmp::ServerSession>& session) {
  auto& im = *impl_;
  log_.Infof("[{}] [{}] add SubSession into group.", uniqueKey_, session->UniqueKey());
  // Fully set up before its writer runs or the group can reach it.
  session->SetLogAppAndStream(appName_, streamName_);
  {
    std::lock_guard lk(im.mu);
    if (NoVideoCodec(im)) session->ShouldWaitVideoKeyFrame = false;
  }
  auto sub = std::make_shared<detail::RtmpSub>();
  sub->s = session;
  // The writer runs on the player's own loop, so players spread over every loop.
  sub->w = SubWriter::Start(session->Executor(), detail::RtmpDrain(session), DisposeOnFail(session), {},
                            SubWriterDirect{session->Conn(), false});
  im.rtmpSubSessionSet.Store(session.get(), sub);
  // A watched stream starts pulling at once rather than at the next tick.
  im.pullOnSubJoin();
}

void Group::DelRtmpSubSession(const std::shared_ptr<rtmp::ServerSession>& session) {
  log_.Infof("[{}] [{}] del rtmp SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->rtmpSubSessionSet, session.get());
}

void Group::AddHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) {
  auto& im = *impl_;
  log_.Infof("[{}] [{}] add httpflv SubSession into group.", uniqueKey_, session->UniqueKey());
  // Fully set up (its logger too) before the first write runs on its loop.
  session->SetLogAppAndStream(appName_, streamName_);
  {
    std::lock_guard lk(im.mu);
    if (NoVideoCodec(im)) session->ShouldWaitVideoKeyFrame = false;
  }
  auto sub = std::make_shared<detail::FlvSub>();
  sub->s = session;
  sub->w = SubWriter::Start(session->Conn()->GetExecutor(), detail::FlvDrain(session), DisposeOnFail(session),
                            kHttpPlayerLimits,
                            SubWriterDirect{session->Conn(), session->IsWebSocket()});
  // The reply header goes first, ahead of any media.
  sub->w->Push(SubItem{SubItem::kHttpHeader, {}, {}});
  im.httpflvSubSessionSet.Store(session.get(), sub);
  impl_->pullOnSubJoin();
}

void Group::DelHttpflvSubSession(const std::shared_ptr<httpflv::SubSession>& session) {
  log_.Infof("[{}] [{}] del httpflv SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->httpflvSubSessionSet, session.get());
}

void Group::AddHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) {
  log_.Infof("[{}] [{}] add httpts SubSession into group.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  auto sub = std::make_shared<detail::TsSub>();
  sub->s = session;
  // The shared TS blocks take the byte path that HTTP-FLV players take; only the reply header
  // goes through the session.
  sub->w = SubWriter::Start(session->Conn()->GetExecutor(), detail::TsDrain(session), DisposeOnFail(session),
                            kHttpPlayerLimits,
                            SubWriterDirect{session->Conn(), session->IsWebSocket()});
  sub->w->Push(SubItem{SubItem::kHttpHeader, {}, {}});
  impl_->httptsSubSessionSet.Store(session.get(), sub);
  impl_->pullOnSubJoin();
}

void Group::DelHttptsSubSession(const std::shared_ptr<httpts::SubSession>& session) {
  log_.Infof("[{}] [{}] del httpts SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->httptsSubSessionSet, session.get());
}

void Group::AddHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) {
  log_.Infof("[{}] [{}] add http fmp4 SubSession into group.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  auto sub = std::make_shared<detail::Fmp4Sub>();
  sub->s = session;
  // The fragments are shared bytes that the writer sends itself; only the reply header goes
  // through the session. A fragment comes whole when it closes, so the queue holds two at the
  // remuxer's bound.
  SubWriterLimits lim;
  lim.MaxBytes = std::max(lim.MaxBytes, httpfmp4::SharedRemux::kQueueBytes);
  sub->w = SubWriter::Start(session->Conn()->GetExecutor(), detail::Fmp4Drain(session), DisposeOnFail(session), lim,
                            SubWriterDirect{session->Conn(), session->IsWebSocket()});
  sub->w->Push(SubItem{SubItem::kHttpHeader, {}, {}});
  impl_->httpFmp4SubSessionSet.Store(session.get(), sub);
  impl_->pullOnSubJoin();
}

void Group::DelHttpFmp4SubSession(const std::shared_ptr<httpfmp4::SubSession>& session) {
  log_.Infof("[{}] [{}] del http fmp4 SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->httpFmp4SubSessionSet, session.get());
}

std::pair<bool, std::string> Group::HandleNewRtspSubSessionDescribe(const std::shared_ptr<IRtspSubSession>& session) {
  auto& im = *impl_;
  log_.Infof("[{}] [{}] rtsp sub describe.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  im.rtspSubSessionSet.Store(session.get(), session);
  std::lock_guard lk(im.mu);
  std::lock_guard sl(im.sdpMu);
  if (im.sdpCtx) return {true, std::string(im.sdpCtx->RawSdp.begin(), im.sdpCtx->RawSdp.end())};
  log_.Warnf("[{}] [{}] rtsp subSession describe but sdp not exist.", uniqueKey_, session->UniqueKey());
  return {true, {}};
}

void Group::HandleNewRtspSubSessionPlay(const std::shared_ptr<IRtspSubSession>& session) {
  auto& im = *impl_;
  log_.Infof("[{}] [{}] rtsp sub play.", uniqueKey_, session->UniqueKey());
  std::lock_guard lk(im.mu);
  if (NoVideoCodec(im)) session->ShouldWaitVideoKeyFrame = false;
  im.pullIfNeeded();
}

void Group::DelRtspSubSession(const std::shared_ptr<IRtspSubSession>& session) {
  log_.Infof("[{}] [{}] del rtsp SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->rtspSubSessionSet, session.get());
}

void Group::AddHlsSubSession(const std::shared_ptr<IHlsSubSession>& session) {
  log_.Infof("[{}] [{}] add hls SubSession into group.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  impl_->hlsSubSessionSet.Store(session.get(), session);
  impl_->pullOnSubJoin();
}

void Group::DelHlsSubSession(const std::shared_ptr<IHlsSubSession>& session) {
  log_.Infof("[{}] [{}] del hls SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->hlsSubSessionSet, session.get());
}

void Group::AddSrtSubSession(const std::shared_ptr<ISrtSubSession>& session) {
  log_.Infof("[{}] [{}] add srt SubSession into group.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  impl_->srtSubSessionSet.Store(session.get(), session);
  impl_->pullOnSubJoin();
}

void Group::DelSrtSubSession(const std::shared_ptr<ISrtSubSession>& session) {
  log_.Infof("[{}] [{}] del srt SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->srtSubSessionSet, session.get());
}

void Group::AddRtcSubSession(const std::shared_ptr<IRtcSubSession>& session) {
  log_.Infof("[{}] [{}] add rtc SubSession into group.", uniqueKey_, session->UniqueKey());
  session->SetLogAppAndStream(appName_, streamName_);
  impl_->rtcSubSessionSet.Store(session.get(), session);
  impl_->pullOnSubJoin();
}

void Group::DelRtcSubSession(const std::shared_ptr<IRtcSubSession>& session) {
  log_.Infof("[{}] [{}] del rtc SubSession from group.", uniqueKey_, session->UniqueKey());
  DelFrom(impl_->rtcSubSessionSet, session.get());
}

void Group::OnReadRtmpAvMsg(const base::RtmpMsg& msg) { impl_->OnReadRtmpAvMsg(msg); }

}  // namespace logic
