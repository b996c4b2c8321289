// Reads the chunk stream of one RTMP connection: reassembles the messages of every chunk
// stream id, applies the peer's Set Chunk Size, splits aggregates and hands each complete
// message to a callback. It is a push parser: the owner feeds whatever bytes arrived, and
// partial headers or chunks are kept for the next call, so one parser serves sockets, tests,
// fuzzing and benchmarks alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/rtmp/errors.h"

namespace rtmp {

// Bounds on what one peer can make the reader hold.
struct ChunkLimits {
  uint32_t MaxMsgLen = 0xFFFFFF;        // per message (the 24-bit length field allows this much)
  size_t MaxConnBytes = 64u << 20;      // bytes of half-gathered messages over all chunk streams
  size_t MaxChunkStreams = 64;          // distinct chunk stream ids
};

// The bytes of one message under assembly or delivered: storage of its own, or a view into
// shared bytes (aggregate sub-messages, handed-over storage).
class StreamMsg {
 public:
  std::span<const uint8_t> Bytes() const {
    if (shared_active_) return shared_.span().subspan(rpos_);
    return std::span<const uint8_t>(own_).subspan(rpos_);
  }
  uint32_t Len() const { return static_cast<uint32_t>(Bytes().size()); }
  void Skip(size_t n) { rpos_ += std::min<size_t>(n, Len()); }

 private:
  friend class ChunkComposer;
  friend class Stream;
  std::vector<uint8_t> own_;
  base::SharedBytes shared_;
  bool shared_active_ = false;
  size_t rpos_ = 0;
};

class Stream {
 public:
  base::RtmpHeader header;
  StreamMsg msg;
  bool absTsFlag = false;
  uint32_t timestamp = 0;

  // The message with its payload: the unread bytes of msg. Without buffer reuse the storage is
  // handed over (no copy) and stays valid as long as the payload is held; with reuse the bytes
  // would be overwritten by the next message, so they are copied.
  base::RtmpMsg toAvMsg();
  std::string toDebugString() const;

 private:
  friend class ChunkComposer;
  bool reuse_ = false;
};

using OnCompleteMessage = std::function<Error(Stream&)>;

class ChunkComposer {
 public:
  explicit ChunkComposer(ChunkLimits limits = {});

  void SetReuseBufferFlag(bool v) { reuseBufferFlag_ = v; }
  void SetLog(vorniklog::Logger l) { log_ = std::make_unique<vorniklog::Logger>(std::move(l)); }
  void SetPeerChunkSize(uint32_t v) { peerChunkSize_ = v; }
  uint32_t PeerChunkSize() const { return peerChunkSize_; }

  // Consumes every byte given. An error (a format failure, a broken limit, or the callback's
  // own error) is final: the connection is to be closed.
  Error Feed(std::span<const uint8_t> b, const OnCompleteMessage& cb);

 private:
  enum class State : uint8_t { kHeader, kPayload };
  Error OnHeaderDone(bool& more);
  Error OnChunkDone(const OnCompleteMessage& cb);
  Error Complete(Stream& s, const OnCompleteMessage& cb);
  Error SplitAggregate(Stream& s, const OnCompleteMessage& cb);
  Stream* FindOrCreate(uint32_t csid, Error& err);
  void ResetMsg(Stream& s);

  ChunkLimits limits_;
  uint32_t peerChunkSize_ = 128;
  bool reuseBufferFlag_ = false;
  // The package logger unless SetLog gave another (a copy per reader would be a heap block per
  // connection).
  vorniklog::Logger& log() const { return log_ ? *log_ : Log(); }
  std::unique_ptr<vorniklog::Logger> log_;
  // A connection uses a handful of chunk stream ids (at most MaxChunkStreams): a short list
  // searched in order holds less than a hash table and is as quick.
  std::vector<std::pair<uint32_t, std::unique_ptr<Stream>>> csid2stream_;
  std::unique_ptr<Stream> aggregate_;
  size_t heldBytes_ = 0;

  // Parser state.
  State state_ = State::kHeader;
  uint8_t hdr_[18] = {};
  size_t hdrHave_ = 0;
  size_t hdrNeed_ = 1;
  int phase_ = 0;  // 0 first byte, 1 basic header, 2 message header, 3 extended timestamp
  uint8_t fmt_ = 0;
  uint32_t csid_ = 0;
  size_t basicLen_ = 1;
  size_t msgHdrLen_ = 0;
  Stream* cur_ = nullptr;
  uint32_t chunkLeft_ = 0;
};

}  // namespace rtmp
