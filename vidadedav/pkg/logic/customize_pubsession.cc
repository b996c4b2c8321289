/*
 * Turns what in-process code feeds into RTMP messages for a single callback. An AV packet goes
 * through the optional dump file, the joiner and the remuxer before its messages arrive there; an
 * audio configuration goes to the remuxer, while ready RTMP messages skip both. The feeds share
 * one dispose flag and refuse input once it is set. A ready message fed before a callback is set
 * is dropped without an error.
 */
#include "vidadedav/pkg/logic/customize_pubsession.h"

#include "vidadedav/pkg/base/dump_file.h"
#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/remux/avpacket2rtmp_remuxer.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace logic {

const vornikerrors::Error ErrDupInStream = vornikerrors::Error::New("vaz.logic: in stream already exist at group");
const vornikerrors::Error ErrDisposedInStream = vornikerrors::Error::New("vaz.logic: in stream already disposed");

CustomizePubSessionContext::CustomizePubSessionContext(std::string streamName)
    : uniqueKey_(base::GenUkCustomizePubSession()),
      streamName_(std::move(streamName)),
      remuxer_(std::make_unique<remux::AvPacket2RtmpRemuxer>()) {
  remuxer_->WithLog(vorniklog::DefaultLogger());
  vorniklog::Infof("[{}] NewCustomizePubSessionContext.", uniqueKey_);
}

// Defined here because the header only forward-declares the remuxer and the dump file, and
// unique_ptr needs the complete types to delete them.
CustomizePubSessionContext::~CustomizePubSessionContext() = default;

CustomizePubSessionContext& CustomizePubSessionContext::WithOnRtmpMsg(OnRtmpMsg onRtmpMsg) {
  onRtmpMsg_ = std::move(onRtmpMsg);
  remuxer_->WithOnRtmpMsg([this](base::RtmpMsg m) {
    if (onRtmpMsg_) onRtmpMsg_(m);
  });
  return *this;
}

CustomizePubSessionContext& CustomizePubSessionContext::WithCustomizePubSessionContextOption(
    const ModCustomizePubSessionOption& modOption) {
  if (modOption) modOption(&option_);
  if (!option_.DebugDumpPacket.empty()) {
    dumpFile_ = std::make_unique<base::DumpFile>();
    auto err = dumpFile_->OpenToWrite(option_.DebugDumpPacket);
    vorniklog::Assert(vornikerrors::Error(), err);
  }
  return *this;
}

vornikerrors::Error CustomizePubSessionContext::FeedAudioSpecificConfig(std::span<const uint8_t> asc) {
  if (disposeFlag_.load()) {
    vorniklog::Errorf("[{}] FeedAudioSpecificConfig while CustomizePubSessionContext disposed.", uniqueKey_);
    return ErrDisposedInStream;
  }
  if (dumpFile_) dumpFile_->WriteWithType(asc, 34);
  remuxer_->InitWithAvConfig(asc, std::nullopt, std::nullopt, std::nullopt);
  return {};
}

vornikerrors::Error CustomizePubSessionContext::FeedAvPacket(const base::AvPacket& packet) {
  if (disposeFlag_.load()) return ErrDisposedInStream;
  if (dumpFile_) dumpFile_->WriteAvPacket(packet, 33);
  // Read again for each packet, since WithOption may change the format between feeds; anything
  // other than AVCC is treated as Annex B.
  bool annexb = remuxer_->Option().VideoFormat != base::kAvPacketFormatAvcc;
  joiner_.Feed(packet, annexb, [this](const base::AvPacket& au) { remuxer_->FeedAvPacket(au); });
  return {};
}

vornikerrors::Error CustomizePubSessionContext::FeedRtmpMsg(const base::RtmpMsg& msg) {
  if (disposeFlag_.load()) return ErrDisposedInStream;
  if (onRtmpMsg_) onRtmpMsg_(msg);
  return {};
}

void CustomizePubSessionContext::WithOption(const ModAvPacketStreamOption& modOption) {
  if (modOption) remuxer_->WithOption(modOption);
}

void CustomizePubSessionContext::Dispose() {
  vorniklog::Infof("[{}] CustomizePubSessionContext::Dispose.", uniqueKey_);
  // Only the flag changes: a feed that has already passed its check still runs to its end and may
  // deliver messages after this returns.
  disposeFlag_.store(true);
}

std::shared_ptr<CustomizePubSessionContext> NewCustomizePubSessionContext(std::string streamName) {
  return std::make_shared<CustomizePubSessionContext>(std::move(streamName));
}

}  // namespace logic
