#include "vidadedav/pkg/remux/gop_cache.h"

#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace remux {

GopCacheMsg::GopCacheMsg(std::string t, std::string uniqueKey, int gopNum, int singleGopMaxFrameNum,
                         int64_t singleGopMaxBytes)
    : t_(std::move(t)),
      uniqueKey_(std::move(uniqueKey)),
      gopSize_(std::max(gopNum, 0) + 1),
      singleGopMaxFrameNum_(singleGopMaxFrameNum),
      singleGopMaxBytes_(std::max<int64_t>(singleGopMaxBytes, 0)),
      log_(Log()) {
  gopRing_.resize(static_cast<size_t>(gopSize_));
}

void GopCacheMsg::StoreHeader(std::optional<base::RtmpMsg>& slot, const base::RtmpMsg& msg, const char* what) {
  if (!slot) {
    slot = msg;
    log_.Debugf("[{}] cache {} {} seq header. size:{}", uniqueKey_, t_, what, msg.Payload.size());
  } else if (!(slot->Payload == msg.Payload)) {
    slot = msg;
    log_.Debugf("[{}] update {} {} seq header. size:{}", uniqueKey_, t_, what, msg.Payload.size());
  }
}

bool GopCacheMsg::Feed(const base::RtmpMsg& msg) {
  switch (msg.Header.MsgTypeId) {
    case base::kRtmpTypeIdAudio:
      IsHaveAudio = true;
      if (msg.IsAacSeqHeader()) {
        StoreHeader(AacSeqHeaderMsg, msg, "aac");
        return true;
      }
      break;
    case base::kRtmpTypeIdVideo:
      IsHaveVideo = true;
      if (msg.IsVideoKeySeqHeader()) {
        StoreHeader(VideoSeqHeaderMsg, msg, "video");
        return true;
      }
      break;
    case base::kRtmpTypeIdMetadata:
      MetaDataMsg = msg;
      return true;
    default:
      break;
  }
  if (gopSize_ <= 1) return true;
  if (msg.IsVideo() && msg.IsVideoKeyNalu()) {
    openGop(msg);
    return true;
  }
  if (dropping_ || gopRingFirst_ == gopRingLast_) return true;
  GopMsg& newest = gopRing_[(gopRingLast_ - 1 + gopSize_) % gopSize_];
  // Inputs that send their sound in bunches (RTP) deliver it up to a few hundred ms after the
  // pictures of its time.
  if (msg.IsAudio() && !newest.HasAudio() &&
      static_cast<int32_t>(msg.Header.TimestampAbs - newest.Data().front().Header.TimestampAbs) < 0) {
    if (GetGopCount() >= 2) gopRing_[(gopRingLast_ - 2 + gopSize_) % gopSize_].Feed(msg);
    return true;
  }
  if (singleGopMaxFrameNum_ != 0 && newest.len() > singleGopMaxFrameNum_) return false;
  int64_t wouldBe = newest.Bytes() + static_cast<int64_t>(msg.Payload.size());
  if (singleGopMaxBytes_ != 0 && wouldBe > singleGopMaxBytes_) {
    dropNewest(wouldBe);
    return true;
  }
  newest.Feed(msg);
  return true;
}

std::vector<base::RtmpMsg> GopMsg::TakeTrailingAudioFrom(uint32_t ts) {
  size_t from = data_.size();
  while (from > 1 && data_[from - 1].IsAudio() && static_cast<int32_t>(data_[from - 1].Header.TimestampAbs - ts) >= 0)
    --from;
  std::vector<base::RtmpMsg> out(data_.begin() + static_cast<std::ptrdiff_t>(from), data_.end());
  for (const auto& m : out) bytes_ -= static_cast<int64_t>(m.Payload.size());
  data_.resize(from);
  return out;
}

void GopCacheMsg::openGop(const base::RtmpMsg& key) {
  // The GOP that ends here was kept whole: the stream is back within the bound.
  if (overWarned_ && !dropping_) {
    log_.Infof("[{}] {} cache keeps whole gops again.", uniqueKey_, t_);
    overWarned_ = false;
  }
  // Inputs whose pictures come later than their sound (WebRTC) deliver sound of the key
  // frame's time before it.
  std::vector<base::RtmpMsg> early;
  if (!dropping_ && gopRingFirst_ != gopRingLast_)
    early = gopRing_[(gopRingLast_ - 1 + gopSize_) % gopSize_].TakeTrailingAudioFrom(key.Header.TimestampAbs);
  dropping_ = false;
  int next = (gopRingLast_ + 1) % gopSize_;
  if (next == gopRingFirst_) gopRingFirst_ = (gopRingFirst_ + 1) % gopSize_;
  gopRing_[gopRingLast_].Clear();
  gopRing_[gopRingLast_].Feed(key);
  for (const auto& m : early) gopRing_[gopRingLast_].Feed(m);
  gopRingLast_ = next;
  if (singleGopMaxBytes_ != 0 && gopRing_[(gopRingLast_ - 1 + gopSize_) % gopSize_].Bytes() > singleGopMaxBytes_)
    dropNewest(static_cast<int64_t>(key.Payload.size()));
}

// The GOP under way outgrew the bound: it goes whole (a part of it would not start at its key
// frame), and players that join meanwhile wait for the next key frame.
void GopCacheMsg::dropNewest(int64_t wouldBe) {
  gopRingLast_ = (gopRingLast_ - 1 + gopSize_) % gopSize_;
  gopRing_[gopRingLast_].Release();
  dropping_ = true;
  if (overWarned_) return;
  overWarned_ = true;
  log_.Warnf("[{}] {} over {} bytes for a single gop ({} bytes), dropped until the next key frame.", uniqueKey_, t_,
             singleGopMaxBytes_, wouldBe);
}

const std::vector<base::RtmpMsg>& GopCacheMsg::GetGopDataAt(int pos) const {
  static const std::vector<base::RtmpMsg> kEmpty;
  if (pos < 0 || pos >= GetGopCount()) return kEmpty;
  return gopRing_[(gopRingFirst_ + pos) % gopSize_].Data();
}

void GopCacheMsg::Clear() {
  VideoSeqHeaderMsg.reset();
  AacSeqHeaderMsg.reset();
  gopRingFirst_ = gopRingLast_ = 0;
  // The input has left: its frames need not stay alive until a slot is used again.
  for (auto& g : gopRing_) g.Clear();
  dropping_ = overWarned_ = false;
}

}  // namespace remux
