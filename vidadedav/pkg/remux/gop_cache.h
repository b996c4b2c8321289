// What a late subscriber needs to start at once: the latest metadata, video and AAC sequence
// headers and the most recent GOPs, each starting at a key frame. Messages are held by
// reference (their payloads are shared, never copied). The owner serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

class GopMsg {
 public:
  void Feed(const base::RtmpMsg& msg) {
    data_.push_back(msg);
    bytes_ += static_cast<int64_t>(msg.Payload.size());
    hasAudio_ = hasAudio_ || msg.IsAudio();
  }
  void Clear() {
    data_.clear();
    bytes_ = 0;
    hasAudio_ = false;
  }
  // Clear, and give the list's storage back too (a dropped GOP may have held very many).
  void Release() {
    std::vector<base::RtmpMsg>().swap(data_);
    bytes_ = 0;
    hasAudio_ = false;
  }
  bool HasAudio() const { return hasAudio_; }
  // Takes the audio messages at the end of the list (after its last video) whose timestamps are
  // not before ts, in their order.
  std::vector<base::RtmpMsg> TakeTrailingAudioFrom(uint32_t ts);
  int len() const { return static_cast<int>(data_.size()); }
  int64_t Bytes() const { return bytes_; }
  const std::vector<base::RtmpMsg>& Data() const { return data_; }

 private:
  std::vector<base::RtmpMsg> data_;
  int64_t bytes_ = 0;  // payload bytes of data_
  bool hasAudio_ = false;
};

class GopCacheMsg {
 public:
  // gopNum GOPs are kept; singleGopMaxFrameNum messages may follow the key frame (0: no limit).
  // A GOP whose payloads grow past singleGopMaxBytes (0: no limit) is dropped whole, and what
  // follows it is not kept until the next key frame.
  GopCacheMsg(std::string t, std::string uniqueKey, int gopNum, int singleGopMaxFrameNum,
              int64_t singleGopMaxBytes = 0);
  GopCacheMsg& WithLog(vorniklog::Logger l) {
    log_ = std::move(l);
    return *this;
  }

  // False only when the single-GOP frame limit refused the message; the byte bound logs its
  // drops itself, once per change between dropping and keeping. A GOP's sound starts at its
  // key frame: sound older than the key frame it follows, ahead of any other sound of that GOP,
  // is kept with the GOP before (where it plays), and sound of the key frame's time that came
  // just before it moves into its GOP, after the key frame.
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
  void openGop(const base::RtmpMsg& key);
  void dropNewest(int64_t wouldBe);

  std::string t_;
  std::string uniqueKey_;
  std::vector<GopMsg> gopRing_;
  int gopRingFirst_ = 0;
  int gopRingLast_ = 0;
  int gopSize_ = 1;
  int singleGopMaxFrameNum_ = 0;
  int64_t singleGopMaxBytes_ = 0;
  bool dropping_ = false;     // the GOP under way was dropped by the byte bound
  bool overWarned_ = false;   // the drop was logged and no GOP was kept since
  vorniklog::Logger log_;
};

}  // namespace remux
