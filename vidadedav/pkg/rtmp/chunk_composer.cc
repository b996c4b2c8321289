/*
 * Rebuilds RTMP messages from a byte stream that may be cut at any point. Feed collects header
 * bytes in hdr_ and hands them to OnHeaderDone, which asks for more until the header is whole;
 * payload bytes then go into the Stream of that chunk stream id. When a message is full, Complete
 * settles its timestamp, calls the callback and resets the buffer, so a Stream's payload is good
 * only during the callback unless toAvMsg has taken it. Messages on different ids may interleave,
 * while the partial header and the held byte count are shared by them all.
 */
#include "vidadedav/pkg/rtmp/chunk_composer.h"

#include <cstring>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

namespace {

constexpr size_t kMsgHeaderLen[4] = {11, 7, 3, 0};
constexpr size_t kFirstReserve = 64 * 1024;
// A reused buffer larger than this is given back rather than kept for the next message.
constexpr size_t kKeepOnReuse = 4u << 20;

std::string HeaderText(const base::RtmpHeader& h) {
  return fmt::format("{{Csid:{} MsgLen:{} MsgTypeId:{} MsgStreamId:{} TimestampAbs:{}}}", h.Csid, h.MsgLen,
                     h.MsgTypeId, h.MsgStreamId, h.TimestampAbs);
}

}  // namespace

// Called again for the same message, it slices the bytes already shared. With reuse_ the buffer
// will be overwritten by the next message, so the payload is copied; otherwise own_ is moved into
// shared_ and left empty. A length mismatch is logged and the message is still returned.
base::RtmpMsg Stream::toAvMsg() {
  base::RtmpMsg m;
  m.Header = header;
  if (msg.shared_active_) {
    m.Payload = msg.shared_.Slice(msg.rpos_);
  } else if (reuse_) {
    m.Payload = base::SharedBytes::Copy(msg.Bytes());
  } else {
    msg.shared_ = base::SharedBytes::Adopt(std::move(msg.own_));
    msg.own_ = {};
    msg.shared_active_ = true;
    m.Payload = msg.shared_.Slice(msg.rpos_);
  }
  if (header.MsgLen != m.Payload.size()) {
    Log().Errorf("toAvMsg. headerMsgLen={}, bufLen={}", header.MsgLen, m.Payload.size());
  }
  return m;
}

std::string Stream::toDebugString() const {
  size_t core = msg.shared_active_ ? msg.shared_.size() : msg.own_.capacity();
  size_t wpos = msg.shared_active_ ? msg.shared_.size() : msg.own_.size();
  return fmt::format("header={}, b=len(core)={}, rpos={}, wpos={}, hex={}", HeaderText(header), core, msg.rpos_, wpos,
                     base::HexDumpPrefix(msg.Bytes(), 4096));
}

ChunkComposer::ChunkComposer(ChunkLimits limits) : limits_(limits) {}

Stream* ChunkComposer::FindOrCreate(uint32_t csid, Error& err) {
  for (auto& [id, s] : csid2stream_)
    if (id == csid) return s.get();
  if (csid2stream_.size() >= limits_.MaxChunkStreams) {
    err = Error::WithCause(fmt::format("{}. csid={}, max={}", ErrTooManyChunkStreams.Text(), csid,
                                       limits_.MaxChunkStreams),
                           ErrTooManyChunkStreams);
    return nullptr;
  }
  auto s = std::make_unique<Stream>();
  s->reuse_ = reuseBufferFlag_;
  Stream* p = s.get();
  csid2stream_.emplace_back(csid, std::move(s));
  return p;
}

// Runs in phases: first byte, full basic header, message header, extended timestamp. more asks
// Feed to gather hdrNeed_ bytes and call again; a phase that needs no further bytes falls through
// to the next. The longest header is 3 + 11 + 4 = 18 bytes, which hdr_ must hold.
Error ChunkComposer::OnHeaderDone(bool& more) {
  more = false;
  if (phase_ == 0) {
    fmt_ = hdr_[0] >> 6;
    uint8_t low = hdr_[0] & 0x3F;
    basicLen_ = low == 0 ? 2 : (low == 1 ? 3 : 1);
    phase_ = 1;
    if (basicLen_ > 1) {
      hdrNeed_ = basicLen_;
      more = true;
      return {};
    }
  }
  if (phase_ == 1) {
    uint8_t low = hdr_[0] & 0x3F;
    // Low bits of 2 to 63 are the id itself. Bytes 01 02 01 give 1 * 256 + 2 + 64 = 322.
    csid_ = low == 0 ? hdr_[1] + 64u : (low == 1 ? hdr_[2] * 256u + hdr_[1] + 64u : low);
    Error err;
    cur_ = FindOrCreate(csid_, err);
    if (err) return err;
    msgHdrLen_ = kMsgHeaderLen[fmt_];
    phase_ = 2;
    if (msgHdrLen_ > 0) {
      hdrNeed_ = basicLen_ + msgHdrLen_;
      more = true;
      return {};
    }
  }
  Stream& s = *cur_;
  if (phase_ == 2) {
    const uint8_t* h = hdr_ + basicLen_;
    if (fmt_ <= 2) s.timestamp = bele::BeUint24(h);
    if (fmt_ == 0) {
      s.header.TimestampAbs = s.timestamp;
      s.absTsFlag = true;
    }
    if (fmt_ <= 1) {
      s.header.MsgLen = bele::BeUint24(h + 3);
      s.header.MsgTypeId = h[6];
      if (s.header.MsgLen > limits_.MaxMsgLen) {
        return Error::WithCause(fmt::format("{}. len={}, max={}", ErrMsgTooLarge.Text(), s.header.MsgLen,
                                            limits_.MaxMsgLen),
                                ErrMsgTooLarge);
      }
    }
    if (fmt_ == 0) s.header.MsgStreamId = bele::LeUint32(h + 7);
    if (log().Enabled(vorniklog::LevelTrace)) {
      log().Tracef("[{}] RTMP_READ chunk.fmt={}, csid={}, header={}, timestamp={}", static_cast<const void*>(this), fmt_,
                  csid_, HeaderText(s.header), s.timestamp);
    }
    // A format 3 chunk tests the timestamp kept from earlier, so after an extended one of 0xFFFFFF
    // or more it expects the four extra bytes too.
    if (s.timestamp >= 0xFFFFFF) {
      phase_ = 3;
      hdrNeed_ += 4;
      more = true;
      return {};
    }
  } else if (phase_ == 3) {
    uint32_t e = bele::BeUint32(hdr_ + basicLen_ + msgHdrLen_);
    if (log().Enabled(vorniklog::LevelTrace)) {
      log().Tracef("[{}] RTMP_READ ext. ts=({},{},{})", static_cast<const void*>(this), s.timestamp, e,
                  s.header.TimestampAbs);
    }
    s.timestamp = e;
    if (fmt_ == 0) s.header.TimestampAbs = e;
  }

  // Header complete: size the chunk payload.
  size_t have = s.msg.own_.size();
  uint32_t total = s.header.MsgLen;
  // A new header in mid-message can lower MsgLen; without this check the subtraction below would
  // wrap.
  if (have > total) return NewErrRtmpShortBuffer(total, have, "len of msg bigger than msg len of header");
  // With 300 bytes announced and chunks of 128, the payload arrives as 128, 128 and 44.
  chunkLeft_ = std::min<uint32_t>(peerChunkSize_, total - static_cast<uint32_t>(have));
  state_ = chunkLeft_ > 0 ? State::kPayload : State::kHeader;
  return {};
}

Error ChunkComposer::Feed(std::span<const uint8_t> b, const OnCompleteMessage& cb) {
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    if (state_ == State::kHeader) {
      size_t take = std::min(hdrNeed_ - hdrHave_, n - i);
      std::memcpy(hdr_ + hdrHave_, b.data() + i, take);
      hdrHave_ += take;
      i += take;
      if (hdrHave_ < hdrNeed_) break;
      bool more = false;
      if (auto err = OnHeaderDone(more)) return err;
      if (more) continue;
      // No payload is due, as with a zero-length message, so the chunk is finished here rather
      // than in the payload branch.
      if (state_ == State::kHeader) {
        if (auto err = OnChunkDone(cb)) return err;
      }
      continue;
    }
    Stream& s = *cur_;
    size_t take = std::min<size_t>(chunkLeft_, n - i);
    // heldBytes_ sums the unfinished messages of all chunk streams, so many small partial messages
    // count against the limit together.
    if (heldBytes_ + take > limits_.MaxConnBytes) {
      return Error::WithCause(fmt::format("{}. held={}, max={}", ErrConnBufferLimit.Text(), heldBytes_,
                                          limits_.MaxConnBytes),
                              ErrConnBufferLimit);
    }
    auto& v = s.msg.own_;
    // For 200000 announced bytes arriving in 128-byte chunks the buffer asks for 65536, then
    // 131072, then 200000.
    if (v.capacity() - v.size() < take) {
      // Grow as bytes arrive, never to more than the announced length.
      size_t want = std::max(v.size() + take, std::min<size_t>(std::max(v.capacity() * 2, kFirstReserve), s.header.MsgLen));
      v.reserve(want);
    }
    v.insert(v.end(), b.data() + i, b.data() + i + take);
    heldBytes_ += take;
    i += take;
    chunkLeft_ -= static_cast<uint32_t>(take);
    if (chunkLeft_ == 0) {
      state_ = State::kHeader;
      if (auto err = OnChunkDone(cb)) return err;
    }
  }
  return {};
}

Error ChunkComposer::OnChunkDone(const OnCompleteMessage& cb) {
  hdrHave_ = 0;
  hdrNeed_ = 1;
  phase_ = 0;
  Stream& s = *cur_;
  if (s.msg.own_.size() != s.header.MsgLen) return {};
  return Complete(s, cb);
}

Error ChunkComposer::Complete(Stream& s, const OnCompleteMessage& cb) {
  auto payload = std::span<const uint8_t>(s.msg.own_);
  if (s.header.MsgTypeId == 1 && payload.size() >= 4) {
    uint32_t v = bele::BeUint32(payload.data());
    // Zero would leave every chunk without payload. The new size takes effect before the callback,
    // from the next chunk header on.
    if (v < 1 || v > 0x7FFFFFFF) {
      return Error::WithCause(fmt::format("{}. size={}", ErrInvalidChunkSize.Text(), v), ErrInvalidChunkSize);
    }
    peerChunkSize_ = v;
  }
  s.header.Csid = csid_;
  // A delta is added once per message, not per chunk: 1000 from a format 0 header, then a message
  // with delta 40, gives 1040. absTsFlag marks the absolute case.
  if (!s.absTsFlag) s.header.TimestampAbs += s.timestamp;
  s.absTsFlag = false;
  // Must precede the callback, since toAvMsg or SplitAggregate may empty own_ and its size would
  // be lost.
  heldBytes_ -= std::min(heldBytes_, s.msg.own_.size());
  if (log().Enabled(vorniklog::LevelTrace)) {
    base::RtmpMsg probe;
    probe.Header = s.header;
    probe.Payload = base::SharedBytes::Copy(payload.first(std::min<size_t>(payload.size(), 128)));
    bool seq = probe.IsVideoKeySeqHeader() || probe.IsAacSeqHeader();
    log().Tracef("[{}] RTMP_READ cb. fmt={}, csid={}, header={}, timestamp={}, hex={}", static_cast<const void*>(this),
                fmt_, csid_, HeaderText(s.header), s.timestamp, base::HexDumpPrefix(payload, seq ? 128 : 32));
  }
  Error err;
  if (s.header.MsgTypeId == 22) err = SplitAggregate(s, cb);
  else err = cb(s);
  ResetMsg(s);
  return err;
}

// Each sub-message is an 11-byte header, a body and four trailing bytes that are skipped unread.
// The sub-messages are slices of one shared buffer, passed to cb through aggregate_; an error
// stops the split after earlier ones were delivered.
Error ChunkComposer::SplitAggregate(Stream& s, const OnCompleteMessage& cb) {
  base::SharedBytes all;
  if (reuseBufferFlag_) {
    all = base::SharedBytes::Copy(std::span<const uint8_t>(s.msg.own_));
  } else {
    all = base::SharedBytes::Adopt(std::move(s.msg.own_));
    s.msg.own_ = {};
  }
  if (!aggregate_) aggregate_ = std::make_unique<Stream>();
  Stream& a = *aggregate_;
  a.header.Csid = s.header.Csid;
  const uint8_t* p = all.data();
  const size_t size = all.size();
  size_t pos = 0;
  bool first = true;
  uint32_t base = 0;
  while (pos < size) {
    size_t left = size - pos;
    if (left < 11) return NewErrRtmpShortBuffer(11, left, "parse rtmp aggregate sub message len");
    a.header.MsgTypeId = p[pos];
    a.header.MsgLen = bele::BeUint24(p + pos + 1);
    a.timestamp = bele::BeUint24(p + pos + 4) | (uint32_t(p[pos + 7]) << 24);
    a.header.MsgStreamId = bele::BeUint24(p + pos + 8);
    if (first) {
      base = a.timestamp;
      first = false;
    }
    // Only the spacing of the inner timestamps counts: with an outer 1000 and inner 500 and 540,
    // the results are 1000 and 1040.
    a.header.TimestampAbs = s.header.TimestampAbs + a.timestamp - base;
    pos += 11;
    left = size - pos;
    if (left < a.header.MsgLen) return NewErrRtmpShortBuffer(a.header.MsgLen, left, "parse rtmp aggregate sub message body");
    a.msg.shared_ = all.Slice(pos, a.header.MsgLen);
    a.msg.shared_active_ = true;
    a.msg.rpos_ = 0;
    pos += a.header.MsgLen;
    Error err = cb(a);
    a.msg.shared_ = {};
    if (err) return err;
    left = size - pos;
    if (left < 4) return NewErrRtmpShortBuffer(4, left, "parse rtmp aggregate prev message size");
    pos += 4;
  }
  return {};
}

// Clearing shared_active_ makes toAvMsg look at own_ again for the next message.
void ChunkComposer::ResetMsg(Stream& s) {
  s.msg.shared_ = {};
  s.msg.shared_active_ = false;
  s.msg.rpos_ = 0;
  if (reuseBufferFlag_ && s.msg.own_.capacity() <= kKeepOnReuse) s.msg.own_.clear();
  else s.msg.own_ = {};
}

}  // namespace rtmp
