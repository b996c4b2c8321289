// Gives a stream without audio a made-up AAC track: holds back the first messages until it
// knows whether real audio comes within waitAudioMs of video time; if none comes, it sends an
// AAC sequence header next to every video sequence header and fixed AAC frames timed like
// 48 kHz AAC between the video messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace remux {

class DummyAudioFilter {
 public:
  DummyAudioFilter(std::string uk, int waitAudioMs, std::function<void(base::RtmpMsg)> onPop);
  DummyAudioFilter& WithLog(vorniklog::Logger l) {
    log_ = std::move(l);
    return *this;
  }
  void Feed(const base::RtmpMsg& msg);
  void OnReadRtmpAvMsg(const base::RtmpMsg& msg) { Feed(msg); }

 private:
  void HandleDummy(const base::RtmpMsg& msg);
  void Pop(base::RtmpMsg m) {
    if (onPop_) onPop_(std::move(m));
  }
  base::RtmpMsg MakeAac(bool seqHeader, uint32_t ts) const;

  std::string uk_;
  uint32_t waitAudioMs_;
  std::function<void(base::RtmpMsg)> onPop_;
  int stage_ = 1;
  std::vector<base::RtmpMsg> earlyStageQueue_;
  uint32_t firstVideoTs_ = 0xFFFFFFFF;
  uint32_t prevAudioTs_ = 0xFFFFFFFF;
  int audioCount_ = 0;
  vorniklog::Logger log_;
};

}  // namespace remux
