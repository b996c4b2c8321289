// What a late subscriber needs to start at once: the latest metadata, video and AAC sequence
// headers and the most recent GOPs, each starting at a key frame. Messages are held by
// reference (their payloads are shared, never copied). The owner serialises every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

class GopMsg {
 public:
  void Feed(const base::RtmpMsg& msg) { data_.push_back(msg); }
  void Clear() { data_.clear(); }
  int len() const { return static_cast<int>(data_.size()); }
  const std::vector<base::RtmpMsg>& Data() const { return data_; }

 private:
  std::vector<base::RtmpMsg> data_;
};

class GopCacheMsg {
 public:
  // gopNum GOPs are kept; singleGopMaxFrameNum messages may follow the key frame (0: no limit).
  GopCacheMsg(std::string t, std::string uniqueKey, int gopNum, int singleGopMaxFrameNum);
  GopCacheMsg& WithLog(vorniklog::Logger l) {
    log_ = std::move(l);
    return *this;
  }

  // False only when the single-GOP limit refused the message.
  bool Feed(const base::RtmpMsg& msg);
  int GetGopCount() const { return (gopRingLast_ + gopSize_ - gopRingFirst_) % gopSize_; }
  // GOP number pos (0 = oldest); empty outside the range.
  const std::vector<base::RtmpMsg>& GetGopDataAt(int pos) const;
  void Clear();

  std::optional<base::RtmpMsg> VideoSeqHeaderMsg;
  std::optional<base::RtmpMsg> AacSeqHeaderMsg;
  std::optional<base::RtmpMsg> MetaDataMsg;
  bool IsHaveVideo = false;
  bool IsHaveAudio = false;

 private:
  void StoreHeader(std::optional<base::RtmpMsg>& slot, const base::RtmpMsg& msg, const char* what);

  std::string t_;
  std::string uniqueKey_;
  std::vector<GopMsg> gopRing_;
  int gopRingFirst_ = 0;
  int gopRingLast_ = 0;
  int gopSize_ = 1;
  int singleGopMaxFrameNum_ = 0;
  vorniklog::Logger log_;
};

}  // namespace remux
