// Statistics of one stream (its input, players, relay pull and pushes) and the per-second
// frame trace of the messages that pass through its group.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/web/jsonx.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/session.h"

namespace base {

struct StatPub {
  base::StatSession StatSession;  // embedded
  int64_t PacketLossRate = 0;
  int64_t DelayMs = 0;
};

struct StatSub {
  base::StatSession StatSession;  // embedded
};

struct StatPull {
  base::StatSession StatSession;  // embedded
  std::string PullURL;
};

struct StatPush {
  base::StatSession StatSession;  // embedded
};

struct FrameInfo {
  std::string Type;
  std::string CreateTime;
  uint32_t Size = 0;
  uint64_t SeqenceNumber = 0;
  uint32_t Pts = 0;
  uint32_t Dts = 0;
  uint32_t Cts = 0;
  std::string Codec;
  std::string Data;
  bool IsKey = false;
};

FrameInfo NewFrameInfo(const RtmpMsg& msg);

// One second of the trace. A list never filled is written as null, one emptied for reuse as [].
struct RecordPerSec {
  int64_t UnixSec = 0;
  uint32_t V = 0;
  uint32_t A = 0;
  std::optional<jsonx::Array<FrameInfo>> Videos;
  std::optional<jsonx::Array<FrameInfo>> Audios;
};

// A ring of seconds, slot s mod n. Add runs on the fan-out task, the copy on the statistics
// task. A short lock keeps a copy from reading a list while Add grows it (a copy of the slot
// that is still filling is never taken anyway).
class PeriodRecord {
 public:
  explicit PeriodRecord(size_t n = 32) : ringBuf_(n == 0 ? 1 : n) {}

  void Add(int64_t unixSec, const RtmpMsg& msg);
  void Clear();

 private:
  friend struct StatGroup;
  std::mutex mu_;
  std::vector<RecordPerSec> ringBuf_;
  std::atomic<int32_t> rIdx_{0};
  std::atomic<int32_t> wIdx_{0};
  std::atomic<int32_t> nRecord_{0};
};

struct StatGroup {
  std::string StreamName;
  std::string AppName;
  std::string AudioCodec;
  std::string VideoCodec;
  int64_t VideoWidth = 0;
  int64_t VideoHeight = 0;
  int64_t IdleStartAt = 0;
  bool RecordPlanEnabled = false;
  base::StatPub StatPub;
  std::vector<base::StatSub> StatSubs;  // null when empty
  base::StatPull StatPull;
  std::vector<base::StatPush> StatPushs;  // null when empty
  std::vector<RecordPerSec> FrameInfos;   // never serialised here

  // The complete seconds started since the previous call, oldest first.
  void GetFrameInfosFrom(PeriodRecord& r);
};

// About what a record holds with its rows (the manager's map of the latest records frees a
// replaced large one soon instead of keeping it for a batch of its thread's).
inline std::size_t MapRetireBytes(const StatGroup& s) {
  return sizeof(StatGroup) + (s.StatSubs.size() + s.StatPushs.size()) * (sizeof(StatSub) + 64) +
         s.FrameInfos.size() * sizeof(RecordPerSec);
}
inline std::size_t MapRetireBytes(const std::shared_ptr<const StatGroup>& s) { return s ? MapRetireBytes(*s) : 0; }

}  // namespace base

OMB_REFLECT(base::StatPub, OMB_FIELD(base::StatPub, StatSession, "", ""),
            OMB_FIELD(base::StatPub, PacketLossRate, "PacketLossRate", R"(json:"packet_loss_rate")"),
            OMB_FIELD(base::StatPub, DelayMs, "DelayMs", R"(json:"delay_ms")"));
OMB_REFLECT(base::StatSub, OMB_FIELD(base::StatSub, StatSession, "", ""));
OMB_REFLECT(base::StatPull, OMB_FIELD(base::StatPull, StatSession, "", ""),
            OMB_FIELD(base::StatPull, PullURL, "PullURL", R"(json:"pull_url")"));
OMB_REFLECT(base::StatPush, OMB_FIELD(base::StatPush, StatSession, "", ""));
OMB_REFLECT(base::FrameInfo, OMB_FIELD(base::FrameInfo, Type, "Type", R"(json:"type")"),
            OMB_FIELD(base::FrameInfo, CreateTime, "CreateTime", R"(json:"create_time")"),
            OMB_FIELD(base::FrameInfo, Size, "Size", R"(json:"size")"),
            OMB_FIELD(base::FrameInfo, SeqenceNumber, "SeqenceNumber", R"(json:"seqence_number")"),
            OMB_FIELD(base::FrameInfo, Pts, "Pts", R"(json:"pts")"),
            OMB_FIELD(base::FrameInfo, Dts, "Dts", R"(json:"dts")"),
            OMB_FIELD(base::FrameInfo, Cts, "Cts", R"(json:"cts")"),
            OMB_FIELD(base::FrameInfo, Codec, "Codec", R"(json:"codec")"),
            OMB_FIELD(base::FrameInfo, Data, "Data", R"(json:"data")"),
            OMB_FIELD(base::FrameInfo, IsKey, "IsKey", R"(json:"is_key")"));
OMB_REFLECT(base::RecordPerSec, OMB_FIELD(base::RecordPerSec, UnixSec, "UnixSec", R"(json:"unix_sec")"),
            OMB_FIELD(base::RecordPerSec, V, "V", R"(json:"v")"),
            OMB_FIELD(base::RecordPerSec, A, "A", R"(json:"a")"),
            OMB_FIELD(base::RecordPerSec, Videos, "Videos", R"(json:"videos")"),
            OMB_FIELD(base::RecordPerSec, Audios, "Audios", R"(json:"audios")"));
OMB_REFLECT(base::StatGroup, OMB_FIELD(base::StatGroup, StreamName, "StreamName", R"(json:"stream_name")"),
            OMB_FIELD(base::StatGroup, AppName, "AppName", R"(json:"app_name")"),
            OMB_FIELD(base::StatGroup, AudioCodec, "AudioCodec", R"(json:"audio_codec")"),
            OMB_FIELD(base::StatGroup, VideoCodec, "VideoCodec", R"(json:"video_codec")"),
            OMB_FIELD(base::StatGroup, VideoWidth, "VideoWidth", R"(json:"video_width")"),
            OMB_FIELD(base::StatGroup, VideoHeight, "VideoHeight", R"(json:"video_height")"),
            OMB_FIELD(base::StatGroup, IdleStartAt, "IdleStartAt", R"(json:"idle_start_at")"),
            OMB_FIELD(base::StatGroup, RecordPlanEnabled, "RecordPlanEnabled", R"(json:"record_plan_enabled")"),
            OMB_FIELD(base::StatGroup, StatPub, "StatPub", R"(json:"pub")"),
            OMB_FIELD(base::StatGroup, StatSubs, "StatSubs", R"(json:"subs")"),
            OMB_FIELD(base::StatGroup, StatPull, "StatPull", R"(json:"pull")"),
            OMB_FIELD(base::StatGroup, StatPushs, "StatPushs", R"(json:"pushs")"),
            OMB_FIELD(base::StatGroup, FrameInfos, "FrameInfos", R"(json:"-")"));
