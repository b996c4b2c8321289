/*
 * Turns a stream's latest statistics into JSON and wraps that JSON in an HTML page. The /view
 * route only renders the page and does not ask whether the stream exists; the frame in the page
 * calls /interview, which looks the stream up, flattens its records with BuildFrameView and
 * marshals the result. A stream that appears later therefore shows up at a later reload.
 */
#include "vidadedav/pkg/httpapi/dataview/dataview.h"

#include "vidadedav/pkg/httpapi/middle/script_text.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace dataview {

namespace {

vorniklog::Logger& Log() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("dataview");
  return l;
}


constexpr const char* kPageHead = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>动态显示音视频时间戳</title>
</head>
<body>
<h1>动态显示音视频时间戳</h1>
<iframe id="frameview" width="100%" height="800px" frameborder="0"></iframe>
<script>
var streamName = )";

// The view's address is relative, so the page works whatever host and port served it.
constexpr const char* kPageTail = R"(;
function reload() {
  document.getElementById("frameview").src = "/dataview/interview?stream_name=" + encodeURIComponent(streamName);
}
window.onload = function () {
  reload();
  setInterval(reload, 1000);
};
</script>
</body>
</html>
)";

}  // namespace

std::optional<FrameViewResp> BuildFrameView(const base::StatGroup& stat) {
  FrameViewResp r;
  for (const auto& rec : stat.FrameInfos) {
    // Either list may be unset in a record and then adds nothing.
    if (rec.Videos) r.Videos.insert(r.Videos.end(), rec.Videos->begin(), rec.Videos->end());
    if (rec.Audios) r.Audios.insert(r.Audios.end(), rec.Audios->begin(), rec.Audios->end());
  }
  if (r.Videos.empty() && r.Audios.empty()) return std::nullopt;
  // Only the first frame decides the codec, so a change within the records does not show. A kind
  // without frames keeps an empty codec.
  if (!r.Videos.empty()) r.VideoCodec = r.Videos.front().Codec;
  if (!r.Audios.empty()) r.AudioCodec = r.Audios.front().Codec;
  return r;
}

std::string RenderFramePage(const StreamInfo& info) {
  // ScriptString supplies the quotes, so the fixed parts have none around the name.
  return std::string(kPageHead) + middle::ScriptString(info.StreamName) + kPageTail;
}

// The copy made here shares the observer, which thus lives at least as long as the handlers.
void PacketDataView::AddRouter(http::RouterGroup& engine) {
  // The routes hold their own copy, so this value need not outlive the engine.
  auto self = std::make_shared<PacketDataView>(*this);
  auto g = engine.Group("/dataview");
  g.GET("/favicon.ico", [](http::Context& c) { c.Status(200); });
  g.GET("/view", [self](http::Context& c) { self->HandleView(c); });
  g.GET("/interview", [self](http::Context& c) { self->HandleInterview(c); });
}

void PacketDataView::HandleView(http::Context& c) {
  std::string name = c.Query("stream_name");
  if (name.empty()) {
    Log().Errorf("invalid streamName: {}", c.Req().target);
    c.Status(400);
    return;
  }
  c.Data(200, "text/html", RenderFramePage({.StreamName = name}));
}

void PacketDataView::HandleInterview(http::Context& c) {
  std::string name = c.Query("stream_name");
  if (name.empty()) {
    c.Status(400);
    return;
  }
  // A missing observer and an unknown stream both end in 404.
  auto stat = observer_ ? observer_->StatGroup(name) : std::nullopt;
  if (!stat) {
    c.Status(404);
    return;
  }
  auto view = BuildFrameView(*stat);
  if (!view) {
    c.Status(404);
    return;
  }
  c.JSONText(200, jsonx::Marshal(*view));
}

}  // namespace dataview
