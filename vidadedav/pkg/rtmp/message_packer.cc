/*
 * Encodes RTMP control and command messages into one reusable buffer. Each message method starts
 * with Begin, which leaves room for a chunk header, appends its body to b_ and finishes in
 * ChunkAndWrite. That last step either fills in the header in place or, for a long body, cuts the
 * body into chunks in chunked_. The returned span views one of these two buffers, so it has to be
 * written out before the next message is built.
 */
#include "vidadedav/pkg/rtmp/message_packer.h"

#include <fmt/format.h>

#include "vidadedav/pkg/base/session.h"
#include "vidadedav/pkg/rtmp/amf0.h"
#include "vidadedav/pkg/rtmp/chunk_divider.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

namespace {
// Room for one full chunk header: 1 basic header byte plus 11 message header bytes.
constexpr size_t kReserved = 12;
void PutBe32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t x[4];
  bele::BePutUint32(x, v);
  b.insert(b.end(), x, x + 4);
}
void PutBe16(std::vector<uint8_t>& b, uint16_t v) {
  uint8_t x[2];
  bele::BePutUint16(x, v);
  b.insert(b.end(), x, x + 2);
}
}  // namespace

// No storage until the first message: a player's packer makes a reply now and then.
MessagePacker::MessagePacker() = default;

// Drops the previous body but keeps the vector's capacity, so later messages of similar size need
// no new allocation.
void MessagePacker::Begin() { b_.assign(kReserved, 0); }

// Begin must have run first, otherwise the subtraction of kReserved would wrap around. A body of
// exactly LocalChunkSize bytes still goes out as a single chunk.
std::span<const uint8_t> MessagePacker::ChunkAndWrite(int csid, uint8_t typeId, uint32_t streamId) {
  uint32_t bodyLen = static_cast<uint32_t>(b_.size() - kReserved);
  if (bodyLen > LocalChunkSize) {
    base::RtmpHeader h;
    h.Csid = csid;
    h.MsgLen = bodyLen;
    h.MsgTypeId = typeId;
    h.MsgStreamId = streamId;
    // The reserved bytes are skipped here because the chunks in chunked_ carry their own headers.
    chunked_ = Message2Chunks(std::span<const uint8_t>(b_).subspan(kReserved), h, nullptr, LocalChunkSize);
    return chunked_;
  }
  // The whole of b_ is returned, so the header has to fill all 12 reserved bytes. An
  // acknowledgement, for example, is 12 + 4 = 16 bytes.
  writeSingleChunkHeader(b_.data(), csid, bodyLen, typeId, streamId);
  return b_;
}

// The body must not view b_, which an earlier call may have returned, because Begin resets it
// before the body is copied.
std::span<const uint8_t> MessagePacker::writeRaw(int csid, uint8_t typeId, uint32_t streamId,
                                                 std::span<const uint8_t> body) {
  Begin();
  b_.insert(b_.end(), body.begin(), body.end());
  return ChunkAndWrite(csid, typeId, streamId);
}

// Fits the control messages whose body is a single 32-bit value. They travel on message stream 0.
std::span<const uint8_t> MessagePacker::writeProtocolControlMessage(uint8_t typeId, uint32_t value) {
  Begin();
  PutBe32(b_, value);
  return ChunkAndWrite(kCsidProtocolControl, typeId, 0);
}

std::span<const uint8_t> MessagePacker::writeAcknowledgement(uint32_t seq) {
  Begin();
  PutBe32(b_, seq);
  return ChunkAndWrite(kCsidProtocolControl, 3, 0);
}

// Message type 6 has a 5-byte body: the window size and one byte for the limit type.
std::span<const uint8_t> MessagePacker::writePeerBandwidth(uint32_t size, uint8_t limitType) {
  Begin();
  PutBe32(b_, size);
  b_.push_back(limitType);
  return ChunkAndWrite(kCsidProtocolControl, 6, 0);
}

// Message type 4 is a user control message. Its body starts with a 16-bit event type, here 0,
// followed by the stream id.
std::span<const uint8_t> MessagePacker::writeStreamBegin(uint32_t streamId) {
  Begin();
  PutBe16(b_, 0);
  PutBe32(b_, streamId);
  return ChunkAndWrite(kCsidProtocolControl, 4, 0);
}

std::span<const uint8_t> MessagePacker::writeStreamIsRecorded(uint32_t streamId) {
  Begin();
  // This 4 is the event type, while the 4 passed to ChunkAndWrite is the message type.
  PutBe16(b_, 4);
  PutBe32(b_, streamId);
  return ChunkAndWrite(kCsidProtocolControl, 4, 0);
}

// Event type 7 answers a ping, and value should be the one that came with the request.
std::span<const uint8_t> MessagePacker::writePingResponse(uint32_t value) {
  Begin();
  PutBe16(b_, 7);
  PutBe32(b_, value);
  return ChunkAndWrite(kCsidProtocolControl, 4, 0);
}

std::span<const uint8_t> MessagePacker::writeConnect(std::string_view app, std::string_view tcUrl, bool publishing) {
  Begin();
  amf0::WriteString(b_, "connect");
  // The client commands use fixed transaction ids: 1 for connect, 2 for createStream and 3 for
  // play or publish. A reply is matched to its command by this number.
  amf0::WriteNumber(b_, 1);
  ObjectPairArray o;
  o.push_back({"app", std::string(app)});
  o.push_back({"type", std::string("nonprivate")});
  // Only the flashVer text depends on the direction, the other keys are the same for publishing
  // and playing.
  o.push_back({"flashVer", publishing ? fmt::format("FMLE/3.0 (compatible; {})", base::ServerName)
                                      : std::string("LNX 9,0,124,2")});
  o.push_back({"fpad", false});
  o.push_back({"tcUrl", std::string(tcUrl)});
  amf0::WriteObject(b_, o);
  return ChunkAndWrite(kCsidOverConnection, 20, 0);
}

// The transaction id must be the one from the client's connect. Two objects follow it: the
// server's properties, then the status information.
std::span<const uint8_t> MessagePacker::writeConnectResult(double transactionId, double objectEncoding) {
  Begin();
  amf0::WriteString(b_, "_result");
  amf0::WriteNumber(b_, transactionId);
  ObjectPairArray a;
  a.push_back({"fmsVer", std::string("FMS/3,0,1,123")});
  a.push_back({"capabilities", 31.0});
  amf0::WriteObject(b_, a);
  ObjectPairArray o;
  o.push_back({"level", std::string("status")});
  o.push_back({"code", std::string("NetConnection.Connect.Success")});
  o.push_back({"description", std::string("Connection succeeded.")});
  o.push_back({"objectEncoding", objectEncoding});
  o.push_back({"version", base::VersionWithComma});
  amf0::WriteObject(b_, o);
  return ChunkAndWrite(kCsidOverConnection, 20, 0);
}

std::span<const uint8_t> MessagePacker::writeCreateStream() {
  Begin();
  amf0::WriteString(b_, "createStream");
  amf0::WriteNumber(b_, 2);
  amf0::WriteNull(b_);
  return ChunkAndWrite(kCsidOverConnection, 20, 0);
}

std::span<const uint8_t> MessagePacker::writeCreateStreamResult(double transactionId) {
  Begin();
  amf0::WriteString(b_, "_result");
  amf0::WriteNumber(b_, transactionId);
  amf0::WriteNull(b_);
  // The new stream id is 1 on every call, so nothing here tells several streams on one connection
  // apart.
  amf0::WriteNumber(b_, 1);
  return ChunkAndWrite(kCsidOverConnection, 20, 0);
}

// Sent on the stream id that createStream returned, not on stream 0 like the connection commands.
std::span<const uint8_t> MessagePacker::writePlay(std::string_view streamName, uint32_t streamId) {
  Begin();
  amf0::WriteString(b_, "play");
  amf0::WriteNumber(b_, 3);
  amf0::WriteNull(b_);
  amf0::WriteString(b_, streamName);
  return ChunkAndWrite(kCsidOverStream, 20, streamId);
}

std::span<const uint8_t> MessagePacker::writePublish(std::string_view appName, std::string_view streamName,
                                                     uint32_t streamId) {
  Begin();
  amf0::WriteString(b_, "publish");
  amf0::WriteNumber(b_, 3);
  amf0::WriteNull(b_);
  amf0::WriteString(b_, streamName);
  amf0::WriteString(b_, "live");
  return ChunkAndWrite(kCsidOverStream, 20, streamId);
}

// Shares the onStatus builder with play, since the two replies differ only in code and
// description.
std::span<const uint8_t> MessagePacker::writeOnStatusPublish(uint32_t streamId) {
  return writeOnStatusPlay("NetStream.Publish.Start", "Start publishing", streamId);
}

std::span<const uint8_t> MessagePacker::writeOnStatusPlay(std::string_view code, std::string_view description,
                                                          uint32_t streamId) {
  Begin();
  amf0::WriteString(b_, "onStatus");
  // Transaction id 0 marks a command that expects no reply.
  amf0::WriteNumber(b_, 0);
  amf0::WriteNull(b_);
  ObjectPairArray o;
  o.push_back({"level", std::string("status")});
  o.push_back({"code", std::string(code)});
  o.push_back({"description", std::string(description)});
  amf0::WriteObject(b_, o);
  return ChunkAndWrite(kCsidOverStream, 20, streamId);
}

}  // namespace rtmp
