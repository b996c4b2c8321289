#include "vidadedav/pkg/rtc/sessions.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"

namespace rtc {

namespace {

// An H.264 format the player decodes: packetization-mode 1 first, as browsers offer several.
const OfferCodec* PickH264(const OfferMedia& m) {
  const OfferCodec* any = nullptr;
  for (const auto& c : m.codecs) {
    if (c.clockRate != 90000 || strcasecmp(c.name.c_str(), "H264") != 0) continue;
    if (c.fmtp.find("packetization-mode=1") != std::string::npos) {
      if (c.fmtp.find("42e01f") != std::string::npos) return &c;
      if (!any) any = &c;
    }
  }
  return any;
}

}  // namespace

std::string HexAddr(const void* p) { return fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(p)); }

SubSession::SubSession(IRtcServerHandlerObserver* observer, std::string remoteAddr, std::shared_ptr<PeerConnection> pc,
                       bool isSafari, bool isDatachannel, base::UrlContext urlCtx)
    : RtcSessionOf(base::SessionTypeRtcSub, std::move(remoteAddr), std::move(pc), std::move(urlCtx)),
      observer_(observer),
      isSafari_(isSafari),
      isDatachannel_(isDatachannel) {
  log_ = base::Log().WithPrefix(HexAddr(this));
  log_.Infof("new rtc sub session, uniquekey:{}, url:{}", stat_.UniqueKey(), base::RedactSecretInUrl(urlCtx_.Url));
}

SubSession::~SubSession() = default;

std::string SubSession::GetAnswerSDP() {
  if (!sdpCtx_) return {};
  const auto& ctx = *sdpCtx_;
  std::vector<AnswerMedia> plan;
  if (isDatachannel_) {
    bool sctp = false;
    for (const auto& m : pc_->Offer().media) {
      AnswerMedia a;
      a.offer = &m;
      // Only the first SCTP section is answered; media sections are refused.
      if (m.kind == "application" && sctp) a.offer = nullptr;
      if (m.kind == "application") sctp = true;
      if (a.offer) plan.push_back(a);
    }
    if (!sctp) {
      log_.Errorf("no sctp section in the offer");
      return {};
    }
    pc_->EnableDataChannel(StreamName(), 5);
    return pc_->Answer(std::move(plan));
  }
  for (const auto& m : pc_->Offer().media) {
    AnswerMedia a;
    a.offer = &m;
    if (m.kind == "video" && videoTrack_ < 0 && ctx.HasVideoAControl()) {
      const OfferCodec* c = nullptr;
      std::string packer;
      if (ctx.GetVideoPayloadTypeBase() == base::AvPacketPtAvc) {
        c = PickH264(m);
        packer = "H264";
      } else if (ctx.GetVideoPayloadTypeBase() == base::AvPacketPtHevc && isSafari_) {
        c = m.FindCodec("H265", 90000);
        packer = "SafariHevc";
      }
      if (c) {
        videoTrack_ = pc_->AddSendTrack(true, c->pt, 90000);
        videoPacker_ = SharedPacker::For(AppName() + "/" + StreamName(), packer, ctx.Vps, ctx.Sps, ctx.Pps);
        safariTs_ = packer == "SafariHevc";
        log_.Infof("{}", packer == "H264" ? "create h264 packer" : "create hevc safari packer");
        a.pt = c->pt;
        a.direction = Direction::kSendOnly;
        a.ssrc = pc_->TrackSsrc(videoTrack_);
        a.msid = "Brisal video";
      }
    } else if (m.kind == "audio" && audioTrack_ < 0 && ctx.HasAudioAControl()) {
      const OfferCodec* c = nullptr;
      std::string packer;
      int clock = 8000;
      switch (ctx.GetAudioPayloadTypeBase()) {
        case base::AvPacketPtG711U: c = m.FindCodec("PCMU", 8000); packer = "PCMU"; break;
        case base::AvPacketPtG711A: c = m.FindCodec("PCMA", 8000); packer = "PCMA"; break;
        case base::AvPacketPtOpus: c = m.FindCodec("opus", 48000); packer = "OPUS"; clock = 48000; break;
        default: log_.Infof("unsupport audio codeid:{}", static_cast<int>(ctx.GetAudioPayloadTypeBase()));
      }
      if (c) {
        audioTrack_ = pc_->AddSendTrack(false, c->pt, clock);
        audioPacker_ = SharedPacker::For(AppName() + "/" + StreamName(), packer, {}, {}, {});
        log_.Infof("create audio packer, mimeType:{}", packer);
        a.pt = c->pt;
        a.direction = Direction::kSendOnly;
        a.ssrc = pc_->TrackSsrc(audioTrack_);
        a.msid = "Brisal audio";
      }
    }
    plan.push_back(a);
  }
  if (videoTrack_ < 0 && audioTrack_ < 0) return {};
  return pc_->Answer(std::move(plan));
}

void SubSession::RunLoop() {
  std::weak_ptr<SubSession> w = weak_from_this();
  pc_->OnState([w](PcState s) {
    auto self = w.lock();
    if (!self) return;
    self->log_.Infof("peer connection state:{} ", PcStateName(s));
    if (s == PcState::kDisconnected || s == PcState::kFailed || s == PcState::kClosed) self->ended();
  });
  if (isDatachannel_) {
    pc_->OnWritable([w] {
      if (auto self = w.lock()) self->flushKept();
    });
    // The player joins the stream only once its channel is open.
    pc_->OnChannel([w](bool open) {
      auto self = w.lock();
      if (!self) return;
      if (!open) {
        self->Dispose();
        return;
      }
      Error err = self->observer_ ? self->observer_->OnNewRtcSubSession(self) : Error{};
      if (!err) self->admitted_ = true;
      if (err) {
        self->log_.Warnf("[{}] dispose by observer. err={}", self->stat_.UniqueKey(), err.Text());
        self->Dispose();
      }
    });
  }
  // The player cannot be made to send a key frame by us: the group starts it on one.
  pc_->Start();
}

void SubSession::ended() {
  std::call_once(endOnce_, [this] {
    log_.Infof("rtc sub close, state:{}", static_cast<int>(PcState::kClosed));
    if (auto f = std::move(onEnd_)) f();
    // A data-channel player whose channel never opened never joined the stream.
    if (observer_ && (!isDatachannel_ || admitted_.load())) observer_->OnDelRtcSubSession(shared_from_this());
    Dispose();
  });
}

void SubSession::Feed(const base::RtmpMsg& msg) {
  if (disposed_.load()) return;
  if (queued_.fetch_add(1) >= kMaxQueued) {
    log_.Warnf("[{}]  rtc chan full dispose", stat_.UniqueKey());
    Dispose();
    return;
  }
  boost::asio::post(pc_->Executor(), [self = shared_from_this(), msg] {
    if (self->disposed_.load()) return;
    if (self->isDatachannel_) return self->write2DataChannel(msg);
    self->queued_.fetch_sub(1);
    self->send(msg);
  });
}

void SubSession::WriteFlvHeader(bool haveAudio, bool haveVideo) {
  if (!isDatachannel_ || disposed_.load()) return;
  log_.Debugf("[{}] > W http flv header.", stat_.UniqueKey());
  const uint8_t h[] = {'F', 'L', 'V', 1, static_cast<uint8_t>((haveAudio ? 4 : 0) | (haveVideo ? 1 : 0)),
                       0, 0, 0, 9, 0, 0, 0, 0};
  // On the loop that sends the messages, so the header leads them.
  boost::asio::post(pc_->Executor(), [self = shared_from_this(), b = base::SharedBytes::Copy(h)]() mutable {
    if (!self->disposed_.load()) self->keep({std::nullopt, std::move(b), 0});
  });
}

void SubSession::write2DataChannel(const base::RtmpMsg& msg) { keep({msg, {}, 0}); }

void SubSession::keep(Kept k) {
  kept_.push_back(std::move(k));
  if (kept_.size() == 1) flushKept();
}

void SubSession::flushKept() {
  // The channel's handlers may run inside a send; the outer call goes on with the queue.
  if (flushing_) return;
  flushing_ = true;
  bool ok = sendKept();
  flushing_ = false;
  if (!ok) {
    log_.Errorf("[{}] datachannel send rtc err={}", stat_.UniqueKey(), ErrSctp.Text());
    Dispose();
  }
  if (disposed_.load()) kept_.clear();
}

bool SubSession::sendKept() {
  while (!kept_.empty() && !disposed_.load()) {
    Kept& k = kept_.front();
    if (k.msg && k.bytes.empty()) k.bytes = remux::LazyRtmpMsg2FlvTag(*k.msg).GetEnsureWithoutSdf();
    auto all = k.bytes.span();
    while (k.off < all.size()) {
      auto piece = all.subspan(k.off, std::min(kMaxDcMessage, all.size() - k.off));
      auto r = pc_->SendData(piece);
      // A player that stays behind is ended by the queue limit in Feed.
      if (r == PeerConnection::DataSend::kFull) return true;
      if (r == PeerConnection::DataSend::kFailed) return false;
      stat_.AddWriteBytes(static_cast<int64_t>(piece.size()));
      k.off += piece.size();
    }
    if (k.msg) queued_.fetch_sub(1);
    kept_.pop_front();
  }
  return true;
}

void SubSession::send(const base::RtmpMsg& msg) {
  SharedPacker* p = nullptr;
  int track = -1;
  if (msg.IsVideo() && !msg.IsVideoKeySeqHeader() && videoTrack_ >= 0 && videoPacker_ && videoPacker_->Valid()) {
    p = videoPacker_.get();
    track = videoTrack_;
  } else if (msg.IsAudio() && audioTrack_ >= 0 && audioPacker_ && audioPacker_->Valid()) {
    p = audioPacker_.get();
    track = audioTrack_;
  }
  if (!p) return;
  auto pkts = p->Encode(msg);
  if (!pkts || pkts->empty()) return;
  uint32_t tsSub = 0;
  if (track == videoTrack_ && safariTs_) {
    // The shared H.265 packer counts from the first message it saw; this player from its own.
    const auto& first = pkts->front();
    uint32_t ts = uint32_t{first[4]} << 24 | uint32_t{first[5]} << 16 | uint32_t{first[6]} << 8 | first[7];
    if (!videoTsBase_) videoTsBase_ = ts;
    tsSub = *videoTsBase_;
  }
  if (size_t n = pc_->SendRtp(track, pkts, tsSub)) stat_.AddWriteBytes(static_cast<int64_t>(n));
}

Error SubSession::Dispose() {
  std::call_once(disposeOnce_, [this] {
    disposed_ = true;
    log_.Infof("lifecycle dispose rtc SubSession.");
    pc_->Close();
  });
  return {};
}

}  // namespace rtc
