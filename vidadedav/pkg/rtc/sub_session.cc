#include "vidadedav/pkg/rtc/sessions.h"

#include <fmt/format.h>
#include <strings.h>

#include <array>
#include <charconv>

#include <boost/asio/post.hpp>

#include "vidadedav/pkg/base/log.h"
#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"

namespace rtc {

namespace {

// H.264 profiles as peers compare them: profile_idc and the constraint flags that matter
// (constrained baseline is told by constraint_set1; the low four flag bits must be clear).
enum class AvcProfile { kUnknown, kConstrainedBaseline, kBaseline, kMain, kHigh, kConstrainedHigh, kHigh444 };

AvcProfile ProfileOf(uint8_t idc, uint8_t iop) {
  struct Pattern {
    uint8_t idc, mask, value;
    AvcProfile profile;
  };
  static constexpr Pattern kPatterns[] = {
      {0x42, 0x4F, 0x40, AvcProfile::kConstrainedBaseline}, {0x4D, 0x8F, 0x80, AvcProfile::kConstrainedBaseline},
      {0x58, 0xCF, 0xC0, AvcProfile::kConstrainedBaseline}, {0x42, 0x4F, 0x00, AvcProfile::kBaseline},
      {0x58, 0xCF, 0x80, AvcProfile::kBaseline},            {0x4D, 0xAF, 0x00, AvcProfile::kMain},
      {0x64, 0xFF, 0x00, AvcProfile::kHigh},                {0x64, 0xFF, 0x0C, AvcProfile::kConstrainedHigh},
      {0xF4, 0xFF, 0x00, AvcProfile::kHigh444}};
  for (const auto& p : kPatterns)
    if (p.idc == idc && (iop & p.mask) == p.value) return p.profile;
  return AvcProfile::kUnknown;
}

// The three bytes of a "profile-level-id=" in format parameters; 42e01f when absent.
std::optional<std::array<uint8_t, 3>> OfferedProfileLevel(const std::string& fmtp) {
  size_t at = fmtp.find("profile-level-id=");
  if (at == std::string::npos) return std::array<uint8_t, 3>{0x42, 0xe0, 0x1f};
  std::array<uint8_t, 3> b{};
  for (size_t i = 0; i < 3; i++) {
    size_t pos = at + 17 + 2 * i;
    if (pos + 2 > fmtp.size()) return std::nullopt;
    unsigned v = 0;
    auto r = std::from_chars(fmtp.data() + pos, fmtp.data() + pos + 2, v, 16);
    if (r.ec != std::errc() || r.ptr != fmtp.data() + pos + 2) return std::nullopt;
    b[i] = static_cast<uint8_t>(v);
  }
  return b;
}

struct H264Pick {
  const OfferCodec* codec = nullptr;
  std::string fmtp;  // the answer's: profile and level of the stream
};

// The offered H.264 format (packetization-mode 1) of the stream's profile; failing that one
// the player decodes anyway (42e01f first), as its decoder takes any profile. The answer's
// profile-level-id is the stream's, or, where the player offered no such profile, the
// offered profile with the stream's level (peers refuse an answer of a profile they did not
// offer).
H264Pick PickH264(const OfferMedia& m, std::span<const uint8_t> sps) {
  std::optional<std::array<uint8_t, 3>> stream;
  if (sps.size() >= 4) stream = std::array<uint8_t, 3>{sps[1], sps[2], sps[3]};
  AvcProfile want = stream ? ProfileOf((*stream)[0], (*stream)[1]) : AvcProfile::kUnknown;
  const OfferCodec *same = nullptr, *cb = nullptr, *any = nullptr;
  for (const auto& c : m.codecs) {
    if (c.clockRate != 90000 || strcasecmp(c.name.c_str(), "H264") != 0) continue;
    if (c.fmtp.find("packetization-mode=1") == std::string::npos) continue;
    auto pl = OfferedProfileLevel(c.fmtp);
    if (!pl) continue;
    AvcProfile got = ProfileOf((*pl)[0], (*pl)[1]);
    if (!same && want != AvcProfile::kUnknown && got == want) same = &c;
    if (!cb && c.fmtp.find("42e01f") != std::string::npos) cb = &c;
    if (!any) any = &c;
  }
  H264Pick p;
  p.codec = same ? same : cb ? cb : any;
  if (!p.codec) return p;
  std::string fmtp = p.codec->fmtp;
  if (stream) {
    auto pl = *OfferedProfileLevel(fmtp);
    std::array<uint8_t, 3> out = same ? *stream : std::array<uint8_t, 3>{pl[0], pl[1], (*stream)[2]};
    std::string v = fmt::format("profile-level-id={:02x}{:02x}{:02x}", out[0], out[1], out[2]);
    size_t at = fmtp.find("profile-level-id=");
    if (at == std::string::npos)
      fmtp += (fmtp.empty() ? "" : ";") + v;
    else
      fmtp.replace(at, v.size(), v);
  }
  p.fmtp = std::move(fmtp);
  return p;
}

const char* VideoCodecName(base::AvPacketPt pt) {
  switch (pt) {
    case base::AvPacketPtAvc: return "H.264";
    case base::AvPacketPtHevc: return "H.265";
    case base::AvPacketPtAv1: return "AV1";
    default: return "unknown";
  }
}

const char* AudioCodecName(base::AvPacketPt pt) {
  switch (pt) {
    case base::AvPacketPtG711U: return "G.711 mu-law";
    case base::AvPacketPtG711A: return "G.711 A-law";
    case base::AvPacketPtOpus: return "Opus";
    case base::AvPacketPtAac: return "AAC";
    default: return "unknown";
  }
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
        auto pick = PickH264(m, ctx.Sps);
        c = pick.codec;
        a.fmtp = std::move(pick.fmtp);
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
  if (videoTrack_ < 0 && audioTrack_ < 0) {
    refusal_ = refusalText();
    log_.Warnf("{}", refusal_);
    return {};
  }
  return pc_->Answer(std::move(plan));
}

// Why a player gets no track at all, in words an operator can act on.
std::string SubSession::refusalText() const {
  const auto& ctx = *sdpCtx_;
  std::string why;
  auto add = [&why](std::string s) { why += (why.empty() ? "" : "; ") + std::move(s); };
  bool offersVideo = false, offersAudio = false;
  for (const auto& m : pc_->Offer().media) {
    offersVideo = offersVideo || m.kind == "video";
    offersAudio = offersAudio || m.kind == "audio";
  }
  if (ctx.HasVideoAControl()) {
    base::AvPacketPt v = ctx.GetVideoPayloadTypeBase();
    if (!offersVideo)
      add("the offer has no video section");
    else if (v == base::AvPacketPtHevc && !isSafari_)
      add("the stream's video is H.265, which WebRTC play sends only to players whose User-Agent names Safari");
    else if (v == base::AvPacketPtHevc || v == base::AvPacketPtAvc)
      add(fmt::format("the stream's video is {}, which the offer does not take", VideoCodecName(v)));
    else
      add(fmt::format("the stream's video is {}, which WebRTC play does not send", VideoCodecName(v)));
  }
  if (ctx.HasAudioAControl()) {
    base::AvPacketPt a = ctx.GetAudioPayloadTypeBase();
    if (!offersAudio)
      add("the offer has no audio section");
    else if (a == base::AvPacketPtG711U || a == base::AvPacketPtG711A || a == base::AvPacketPtOpus)
      add(fmt::format("the stream's audio is {}, which the offer does not take", AudioCodecName(a)));
    else
      add(fmt::format("the stream's audio is {}, which WebRTC play does not send", AudioCodecName(a)));
  }
  if (why.empty()) why = "the stream has no audio or video yet";
  return "no track to play: " + why;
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
