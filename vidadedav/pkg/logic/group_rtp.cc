// The group's border with RTP and AV packets: SDP of RTP-style inputs, RTP to RTSP players,
// access units gathered from slices, and the sinks of the group's remuxers.
#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group_impl.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace logic::detail {

void GroupImpl::feedSdpToWaitingRtspSubs(const sdp::LogicContext& ctx) {
  {
    std::lock_guard gl(rtspGopMu);
    rtspGop.Reset(ctx.HasVideo() ? ctx.GetVideoPayloadTypeOrigin() : -1, ctx.GetVideoPayloadTypeBase(),
                  conf.GopCacheConfig.GopNum > 0);
  }
  rtspSubSessionSet.Range([&](const void*, const std::shared_ptr<IRtspSubSession>& s) {
    if (s->Stage.load() == 0) s->FeedSdp(ctx);
    return true;
  });
}

void GroupImpl::OnSdp(const sdp::LogicContext& ctx) {
  std::shared_ptr<remux::AvPacket2RtmpRemuxer> remuxer;
  {
    std::lock_guard lk(mu);
    {
      std::lock_guard sl(sdpMu);
      sdpCtx = ctx;
    }
    remuxer = rtsp2RtmpRemuxer;
  }
  if (auto f = rtspPullDumpFile.load()) (void)f->WriteWithType(ctx.RawSdp, 18);
  feedSdpToWaitingRtspSubs(ctx);
  if (remuxer) {
    // RTP times: presentation times, one clock per track.
    remuxer->WithTimes(remux::AvPacketTimes::kTrackClock);
    auto opt = [](const std::vector<uint8_t>& v) -> std::optional<std::span<const uint8_t>> {
      if (v.empty()) return std::nullopt;
      return std::span<const uint8_t>(v);
    };
    remuxer->InitWithAvConfig(opt(ctx.Asc), opt(ctx.Vps), opt(ctx.Sps), opt(ctx.Pps));
  }
}

void GroupImpl::onSdpFromRemux(sdp::LogicContext ctx) {
  {
    std::lock_guard sl(sdpMu);
    sdpCtx = ctx;
  }
  feedSdpToWaitingRtspSubs(ctx);
}

// A player that has not started yet starts at a key frame: the one this packet begins, else
// the cached GOP's; with none cached it waits for the next one when the setting says so.
void GroupImpl::fanOutRtp(const rtprtcp::RtpPacket& pkt) {
  std::lock_guard gl(rtspGopMu);
  const bool keyStart = rtspGop.StartsKeyFrame(pkt);
  rtspSubSessionSet.Range([&](const void*, const std::shared_ptr<IRtspSubSession>& s) {
    if (s->Stage.load() != 2) return true;
    if (s->ShouldWaitVideoKeyFrame.load()) {
      if (!keyStart && rtspGop.HasVideo()) {
        if (!rtspGop.Empty()) {
          rtspGop.ForEach([&](const rtprtcp::RtpPacket& p) { s->WriteRtpPacket(p); });
        } else if (conf.RtspConfig.OutWaitKeyFrameFlag) {
          return true;
        }
      }
      s->ShouldWaitVideoKeyFrame.store(false);
    }
    if (s->ResumeAtKeyFrame.load()) {
      if (!keyStart && rtspGop.HasVideo()) return true;
      s->ResumeAtKeyFrame.store(false);
    }
    s->WriteRtpPacket(pkt);
    return true;
  });
  rtspGop.Feed(pkt, keyStart);
}

void GroupImpl::OnRtpPacket(const rtprtcp::RtpPacket& pkt) {
  fanOutRtp(pkt);
  if (auto f = rtspPullDumpFile.load()) (void)f->WriteWithType(pkt.Raw.span(), 17);
}

void GroupImpl::onRtpPacketFromRemux(const rtprtcp::RtpPacket& pkt) { fanOutRtp(pkt); }

void GroupImpl::onAvPacket(const base::AvPacket& pkt) {
  std::shared_ptr<remux::AvPacket2RtmpRemuxer> remuxer;
  {
    std::lock_guard lk(mu);
    remuxer = rtsp2RtmpRemuxer;
  }
  if (remuxer) remuxer->FeedAvPacket(pkt);
}

// Slices of one picture are joined into one access unit in the remuxer's framing.
void GroupImpl::OnAvPacket(const base::AvPacket& pkt) {
  bool annexb;
  {
    std::lock_guard lk(mu);
    if (!rtsp2RtmpRemuxer) return;
    annexb = rtsp2RtmpRemuxer->Option().VideoFormat != base::kAvPacketFormatAvcc;
  }
  auJoiner.Feed(pkt, annexb, [this](const base::AvPacket& au) { onAvPacket(au); });
}

// The remux sinks (live HLS, DASH and record files) are in group_outputs.cc.

}  // namespace logic::detail

namespace logic {

void Group::OnSdp(const sdp::LogicContext& sdpCtx) { impl_->OnSdp(sdpCtx); }

std::optional<sdp::LogicContext> Group::GetSdpCtx() {
  std::lock_guard sl(impl_->sdpMu);
  return impl_->sdpCtx;
}
void Group::OnRtpPacket(const rtprtcp::RtpPacket& pkt) { impl_->OnRtpPacket(pkt); }
void Group::OnAvPacket(const base::AvPacket& pkt) { impl_->OnAvPacket(pkt); }

}  // namespace logic
