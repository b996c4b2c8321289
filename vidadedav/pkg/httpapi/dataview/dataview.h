// Frame data of one stream: the audio and video frames its group recorded in the last
// seconds, as of the stream's latest statistics report, as JSON (/dataview/interview) and as
// a page that reloads that JSON every second (/dataview/view).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/web/jsonx.h"
#include "platform/http/router.h"
#include "vidadedav/pkg/base/stat_group.h"

namespace dataview {

// What the views need of the manager: the latest statistics of a stream, or nothing.
class IPacketDataObserver {
 public:
  virtual ~IPacketDataObserver() = default;
  virtual std::optional<base::StatGroup> StatGroup(const std::string& streamName) = 0;
};

struct FrameViewResp {
  std::string VideoCodec;
  std::string AudioCodec;
  jsonx::Array<base::FrameInfo> Videos;
  jsonx::Array<base::FrameInfo> Audios;
};

struct StreamInfo {
  std::string StreamName;
};

// The frames of every per-second record, video and audio apart, in record order; nothing
// when the records hold no frame at all.
std::optional<FrameViewResp> BuildFrameView(const base::StatGroup& stat);
// The frame page of a stream; its script reloads the frame view of the same origin.
std::string RenderFramePage(const StreamInfo& info);

class PacketDataView {
 public:
  explicit PacketDataView(std::shared_ptr<IPacketDataObserver> observer) : observer_(std::move(observer)) {}
  // Adds the group "dataview" with /favicon.ico, /view and /interview.
  void AddRouter(http::RouterGroup& engine);

  void HandleView(http::Context& c);
  void HandleInterview(http::Context& c);

 private:
  std::shared_ptr<IPacketDataObserver> observer_;
};

}  // namespace dataview

OMB_REFLECT(dataview::FrameViewResp, OMB_FIELD(dataview::FrameViewResp, VideoCodec, "VideoCodec", R"(json:"video_codec")"),
            OMB_FIELD(dataview::FrameViewResp, AudioCodec, "AudioCodec", R"(json:"audio_codec")"),
            OMB_FIELD(dataview::FrameViewResp, Videos, "Videos", R"(json:"videos")"),
            OMB_FIELD(dataview::FrameViewResp, Audios, "Audios", R"(json:"audios")"));
