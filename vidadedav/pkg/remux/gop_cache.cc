#include "vidadedav/pkg/remux/gop_cache.h"

#include "vidadedav/pkg/remux/rtmp2mpegts_remuxer.h"

namespace remux {

GopCacheMsg::GopCacheMsg(std::string t, std::string uniqueKey, int gopNum, int singleGopMaxFrameNum)
    : t_(std::move(t)),
      uniqueKey_(std::move(uniqueKey)),
      gopSize_(std::max(gopNum, 0) + 1),
      singleGopMaxFrameNum_(singleGopMaxFrameNum),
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
    int next = (gopRingLast_ + 1) % gopSize_;
    if (next == gopRingFirst_) gopRingFirst_ = (gopRingFirst_ + 1) % gopSize_;
    gopRing_[gopRingLast_].Clear();
    gopRing_[gopRingLast_].Feed(msg);
    gopRingLast_ = next;
    return true;
  }
  if (gopRingFirst_ == gopRingLast_) return true;
  GopMsg& newest = gopRing_[(gopRingLast_ - 1 + gopSize_) % gopSize_];
  if (singleGopMaxFrameNum_ != 0 && newest.len() > singleGopMaxFrameNum_) return false;
  newest.Feed(msg);
  return true;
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
}

}  // namespace remux
