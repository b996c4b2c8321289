// Builds the protocol control, user control and AMF0 command messages of the RTMP
// connection sequence. Each operation returns the chunked bytes to write, valid until the
// next operation; the storage is reused for every message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/pkg/rtmp/errors.h"

namespace rtmp {

inline constexpr int kCsidProtocolControl = 2;
inline constexpr int kCsidOverConnection = 3;
inline constexpr int kCsidOverStream = 5;

class MessagePacker {
 public:
  MessagePacker();
  void SetLog(vorniklog::Logger l) { log_ = std::make_unique<vorniklog::Logger>(std::move(l)); }

  std::span<const uint8_t> writeProtocolControlMessage(uint8_t typeId, uint32_t value);
  std::span<const uint8_t> writeAcknowledgement(uint32_t seq);
  std::span<const uint8_t> writePeerBandwidth(uint32_t size, uint8_t limitType);
  std::span<const uint8_t> writeStreamBegin(uint32_t streamId);
  std::span<const uint8_t> writeStreamIsRecorded(uint32_t streamId);
  std::span<const uint8_t> writePingResponse(uint32_t value);
  std::span<const uint8_t> writeConnect(std::string_view app, std::string_view tcUrl, bool publishing);
  std::span<const uint8_t> writeConnectResult(double transactionId, double objectEncoding);
  std::span<const uint8_t> writeCreateStream();
  std::span<const uint8_t> writeCreateStreamResult(double transactionId);
  std::span<const uint8_t> writePlay(std::string_view streamName, uint32_t streamId);
  std::span<const uint8_t> writePublish(std::string_view appName, std::string_view streamName, uint32_t streamId);
  std::span<const uint8_t> writeOnStatusPublish(uint32_t streamId);
  // An onStatus with level "status" and the given code and description.
  std::span<const uint8_t> writeOnStatusPlay(std::string_view code, std::string_view description, uint32_t streamId);
  std::span<const uint8_t> writeOnStatusPlay(uint32_t streamId) {
    return writeOnStatusPlay("NetStream.Play.Start", "Start live", streamId);
  }
  // Any AMF0 command body already encoded (for replies the table above does not cover).
  std::span<const uint8_t> writeRaw(int csid, uint8_t typeId, uint32_t streamId, std::span<const uint8_t> body);

 private:
  void Begin();
  std::span<const uint8_t> ChunkAndWrite(int csid, uint8_t typeId, uint32_t streamId);

  std::vector<uint8_t> b_;
  std::vector<uint8_t> chunked_;
  std::unique_ptr<vorniklog::Logger> log_;  // unset: the package logger
};

}  // namespace rtmp
