// The wire forms of one broadcast message, each made at most once on first demand and shared
// read-only by every subscriber of a kind: RTMP chunks (metadata with or without
// "@setDataFrame") and one whole FLV tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/base/shared_bytes.h"
#include "vidadedav/pkg/httpflv/flv.h"

namespace remux {

class LazyRtmpChunkDivider {
 public:
  explicit LazyRtmpChunkDivider(base::RtmpMsg msg) : msg_(std::move(msg)) {}
  const base::SharedBytes& GetEnsureWithSdf();
  const base::SharedBytes& GetEnsureWithoutSdf();
  const base::RtmpMsg& Msg() const { return msg_; }

 private:
  base::SharedBytes Make(bool withSdf) const;
  base::RtmpMsg msg_;
  std::optional<base::SharedBytes> chunksSdf_;
  std::optional<base::SharedBytes> chunksNoSdf_;
};

class LazyRtmpMsg2FlvTag {
 public:
  explicit LazyRtmpMsg2FlvTag(base::RtmpMsg msg) : msg_(std::move(msg)) {}
  const base::SharedBytes& GetEnsureWithoutSdf();

 private:
  base::RtmpMsg msg_;
  std::optional<base::SharedBytes> tagNoSdf_;
};

httpflv::Tag RtmpMsg2FlvTag(const base::RtmpMsg& msg);

// How many chunked and FLV forms were made in the process (for the fan-out benchmark).
uint64_t LazyEncodeCount();

}  // namespace remux
