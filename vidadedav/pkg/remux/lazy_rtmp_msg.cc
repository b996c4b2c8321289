#include "vidadedav/pkg/remux/lazy_rtmp_msg.h"

#include "vidadedav/pkg/rtmp/chunk_divider.h"
#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/pkg/rtmp/metadata.h"

namespace remux {

namespace {

std::atomic<uint64_t> g_encodes{0};

int64_t CsidOf(uint8_t typeId) {
  switch (typeId) {
    case base::kRtmpTypeIdAudio: return 6;
    case base::kRtmpTypeIdVideo: return 7;
    default: return 5;
  }
}

// Metadata with the prefix added or removed, on a private copy; other messages unchanged.
base::RtmpMsg Prepared(const base::RtmpMsg& msg, bool withSdf) {
  if (msg.Header.MsgTypeId != base::kRtmpTypeIdMetadata) return msg;
  base::RtmpMsg m = msg;
  auto [b, err] = withSdf ? rtmp::MetadataEnsureWithSdf(msg.Payload) : rtmp::MetadataEnsureWithoutSdf(msg.Payload);
  m.Payload = base::SharedBytes::Adopt(std::move(b));
  m.Header.MsgLen = static_cast<uint32_t>(m.Payload.size());
  return m;
}

}  // namespace

uint64_t LazyEncodeCount() { return g_encodes.load(std::memory_order_relaxed); }

base::SharedBytes LazyRtmpChunkDivider::Make(bool withSdf) const {
  base::RtmpMsg m = Prepared(msg_, withSdf);
  base::RtmpHeader h;
  h.Csid = CsidOf(m.Header.MsgTypeId);
  h.MsgLen = m.Header.MsgLen;
  h.MsgTypeId = m.Header.MsgTypeId;
  h.MsgStreamId = 1;
  h.TimestampAbs = m.Header.TimestampAbs;
  g_encodes.fetch_add(1, std::memory_order_relaxed);
  return base::SharedBytes::Adopt(rtmp::Message2Chunks(m.Payload, h, nullptr, rtmp::LocalChunkSize));
}

const base::SharedBytes& LazyRtmpChunkDivider::GetEnsureWithSdf() {
  if (!chunksSdf_) chunksSdf_ = Make(true);
  return *chunksSdf_;
}

const base::SharedBytes& LazyRtmpChunkDivider::GetEnsureWithoutSdf() {
  if (!chunksNoSdf_) chunksNoSdf_ = Make(false);
  return *chunksNoSdf_;
}

const base::SharedBytes& LazyRtmpMsg2FlvTag::GetEnsureWithoutSdf() {
  if (!tagNoSdf_) {
    g_encodes.fetch_add(1, std::memory_order_relaxed);
    tagNoSdf_ = base::SharedBytes::Adopt(RtmpMsg2FlvTag(Prepared(msg_, false)).Raw);
  }
  return *tagNoSdf_;
}

httpflv::Tag RtmpMsg2FlvTag(const base::RtmpMsg& msg) {
  httpflv::Tag t;
  t.Header.Type = msg.Header.MsgTypeId;
  t.Header.DataSize = msg.Header.MsgLen;
  t.Header.Timestamp = msg.Header.TimestampAbs;
  t.Raw = httpflv::PackHttpflvTag(msg.Header.MsgTypeId, msg.Header.TimestampAbs, msg.Payload);
  return t;
}

}  // namespace remux
