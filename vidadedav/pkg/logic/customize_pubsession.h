// The in-process publisher: code inside the process feeds AV packets, an AAC configuration or
// ready RTMP messages into a stream group without a network session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/logic/group_au_joiner.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace base {
class DumpFile;
}
namespace remux {
class AvPacket2RtmpRemuxer;
}

namespace logic {

// "vaz.logic: in stream already exist at group"
extern const vornikerrors::Error ErrDupInStream;
// "vaz.logic: in stream already disposed"
extern const vornikerrors::Error ErrDisposedInStream;

using ModAvPacketStreamOption = std::function<void(base::AvPacketStreamOption*)>;

class ICustomizePubSessionContext {
 public:
  virtual ~ICustomizePubSessionContext() = default;
  virtual vornikerrors::Error FeedAudioSpecificConfig(std::span<const uint8_t> asc) = 0;
  virtual vornikerrors::Error FeedAvPacket(const base::AvPacket& packet) = 0;
  virtual vornikerrors::Error FeedRtmpMsg(const base::RtmpMsg& msg) = 0;
  virtual std::string StreamName() = 0;
  virtual std::string UniqueKey() = 0;
  virtual void WithOption(const ModAvPacketStreamOption& modOption) = 0;
};

struct CustomizePubSessionOption {
  std::string DebugDumpPacket;  // dump file path; empty: no dump
};
using ModCustomizePubSessionOption = std::function<void(CustomizePubSessionOption*)>;

class CustomizePubSessionContext final : public ICustomizePubSessionContext {
 public:
  using OnRtmpMsg = std::function<void(const base::RtmpMsg&)>;

  explicit CustomizePubSessionContext(std::string streamName);
  ~CustomizePubSessionContext() override;
  CustomizePubSessionContext(const CustomizePubSessionContext&) = delete;
  CustomizePubSessionContext& operator=(const CustomizePubSessionContext&) = delete;

  CustomizePubSessionContext& WithOnRtmpMsg(OnRtmpMsg onRtmpMsg);
  CustomizePubSessionContext& WithCustomizePubSessionContextOption(const ModCustomizePubSessionOption& modOption);

  vornikerrors::Error FeedAudioSpecificConfig(std::span<const uint8_t> asc) override;
  vornikerrors::Error FeedAvPacket(const base::AvPacket& packet) override;
  vornikerrors::Error FeedRtmpMsg(const base::RtmpMsg& msg) override;
  std::string StreamName() override { return streamName_; }
  std::string UniqueKey() override { return uniqueKey_; }
  void WithOption(const ModAvPacketStreamOption& modOption) override;

  // Refuses every later feed; does not detach the context from its group.
  void Dispose();

 private:
  std::string uniqueKey_;
  std::string streamName_;
  std::unique_ptr<remux::AvPacket2RtmpRemuxer> remuxer_;
  OnRtmpMsg onRtmpMsg_;
  CustomizePubSessionOption option_;
  std::unique_ptr<base::DumpFile> dumpFile_;
  AccessUnitJoiner joiner_;  // hosts may feed one slice per packet
  std::atomic<bool> disposeFlag_{false};
};

std::shared_ptr<CustomizePubSessionContext> NewCustomizePubSessionContext(std::string streamName);

}  // namespace logic
