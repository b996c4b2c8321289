#include "vidadedav/pkg/logic/customize_pubsession.h"

#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"

namespace logic {

const vornikerrors::Error ErrDupInStream = vornikerrors::Error::New("vaz.logic: in stream already exist at group");
const vornikerrors::Error ErrDisposedInStream = vornikerrors::Error::New("vaz.logic: in stream already disposed");

CustomizePubSessionContext::CustomizePubSessionContext(std::string streamName) : streamName_(std::move(streamName)) {}
CustomizePubSessionContext::~CustomizePubSessionContext() = default;
CustomizePubSessionContext& CustomizePubSessionContext::WithOnRtmpMsg(OnRtmpMsg onRtmpMsg) {
  onRtmpMsg_ = std::move(onRtmpMsg);
  return *this;
}
CustomizePubSessionContext& CustomizePubSessionContext::WithCustomizePubSessionContextOption(
    const ModCustomizePubSessionOption&) {
  return *this;
}
vornikerrors::Error CustomizePubSessionContext::FeedAudioSpecificConfig(std::span<const uint8_t>) { return {}; }
vornikerrors::Error CustomizePubSessionContext::FeedAvPacket(const base::AvPacket&) { return {}; }
vornikerrors::Error CustomizePubSessionContext::FeedRtmpMsg(const base::RtmpMsg&) { return {}; }
void CustomizePubSessionContext::WithOption(const ModAvPacketStreamOption&) {}
void CustomizePubSessionContext::Dispose() {}

std::shared_ptr<CustomizePubSessionContext> NewCustomizePubSessionContext(std::string streamName) {
  return std::make_shared<CustomizePubSessionContext>(std::move(streamName));
}

}  // namespace logic
