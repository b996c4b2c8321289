#include "vidadedav/pkg/sdp/logic_context.h"

namespace sdp {

const Error ErrSdp = Error::New("vaz.sdp: fxxk");

namespace {

std::string makeSetupUri(std::string_view uri, const std::string& control) {
  if (control.starts_with("rtsp://")) return control;
  return std::string(uri) + "/" + control;
}

}  // namespace

bool LogicContext::IsAudioUnpackable() const {
  return (audioPayloadTypeBase == base::AvPacketPtAac && !Asc.empty()) ||
         audioPayloadTypeBase == base::AvPacketPtG711A || audioPayloadTypeBase == base::AvPacketPtG711U ||
         audioPayloadTypeBase == base::AvPacketPtOpus;
}

bool LogicContext::IsVideoUnpackable() const {
  return videoPayloadTypeBase == base::AvPacketPtAvc || videoPayloadTypeBase == base::AvPacketPtHevc;
}

bool LogicContext::IsAudioUri(std::string_view uri) const {
  return !audioAControl.empty() && uri.ends_with(audioAControl);
}
bool LogicContext::IsVideoUri(std::string_view uri) const {
  return !videoAControl.empty() && uri.ends_with(videoAControl);
}
std::string LogicContext::MakeAudioSetupUri(std::string_view uri) const { return makeSetupUri(uri, audioAControl); }
std::string LogicContext::MakeVideoSetupUri(std::string_view uri) const { return makeSetupUri(uri, videoAControl); }

}  // namespace sdp
