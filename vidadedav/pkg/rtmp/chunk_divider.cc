/*
 * Turns messages into RTMP chunks. WriteHeader picks the shortest header the previous one allows
 * and reports the time value it used; calcHeader offers that for a single header. Message2Chunks
 * uses it for the first chunk and derives the continuation headers from the bytes it wrote. The
 * reported time also decides whether continuations carry the extended field, so it has to come
 * from that same call.
 */
#include "vidadedav/pkg/rtmp/chunk_divider.h"

#include <cstring>

#include "vidadedav/pkg/rtmp/errors.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtmp {

namespace {

// Writes the header and reports the timestamp value T it carried.
size_t WriteHeader(const base::RtmpHeader& header, const base::RtmpHeader* prev, uint8_t* out, uint32_t& tOut) {
  // Format 0 is needed without a previous header or when the message stream id changes, since no
  // other format carries that id. Each higher format leaves out one more group of fields that
  // stayed the same.
  int fmt = 0;
  if (prev != nullptr && prev->MsgStreamId == header.MsgStreamId) {
    if (header.MsgLen != prev->MsgLen || header.MsgTypeId != prev->MsgTypeId) fmt = 1;
    else if (header.TimestampAbs != prev->TimestampAbs) fmt = 2;
    else fmt = 3;
  }
  // Formats 1 and 2 carry the delta, also when it needs the extended field: the reader adds
  // it to the previous time, so an absolute value there would double the timestamp.
  uint32_t t = header.TimestampAbs;
  if (fmt == 1 || fmt == 2) t = header.TimestampAbs - prev->TimestampAbs;
  else if (fmt == 3 && header.TimestampAbs < 0xFFFFFF) t = header.TimestampAbs - prev->TimestampAbs;
  tOut = t;

  size_t i = 0;
  uint32_t csid = static_cast<uint32_t>(header.Csid);
  uint8_t f = static_cast<uint8_t>(fmt << 6);
  // The low six bits hold ids 2 to 63 directly; 0 announces one more byte and 1 announces two, low
  // byte first. Id 320 gives v = 256 and the bytes 00 01.
  if (csid >= 2 && csid <= 63) {
    out[i++] = f | static_cast<uint8_t>(csid);
  } else if (csid >= 64 && csid <= 319) {
    out[i++] = f;
    out[i++] = static_cast<uint8_t>(csid - 64);
  } else {
    out[i++] = f | 1;
    uint32_t v = csid - 64;
    out[i++] = static_cast<uint8_t>(v & 0xFF);
    out[i++] = static_cast<uint8_t>((v >> 8) & 0xFF);
  }
  // 0xFFFFFF marks that a 4-byte value follows, so a time of exactly 0xFFFFFF needs the extended
  // field too.
  uint32_t field = t >= 0xFFFFFF ? 0xFFFFFF : t;
  if (fmt <= 2) {
    bele::BePutUint24(out + i, field);
    i += 3;
  }
  if (fmt <= 1) {
    bele::BePutUint24(out + i, header.MsgLen);
    i += 3;
    out[i++] = header.MsgTypeId;
  }
  if (fmt == 0) {
    // The stream id is little-endian, unlike the other fields.
    bele::LePutUint32(out + i, static_cast<uint32_t>(header.MsgStreamId));
    i += 4;
  }
  if (t >= 0xFFFFFF) {
    bele::BePutUint32(out + i, t);
    i += 4;
  }
  return i;
}

}  // namespace

size_t calcHeader(const base::RtmpHeader& header, const base::RtmpHeader* prev, uint8_t* out) {
  uint32_t t = 0;
  return WriteHeader(header, prev, out, t);
}

std::vector<uint8_t> Message2Chunks(std::span<const uint8_t> payload, const base::RtmpHeader& header,
                                    const base::RtmpHeader* prev, uint32_t chunkSize) {
  std::vector<uint8_t> out;
  const size_t n = payload.size();
  if (n == 0 || chunkSize == 0) return out;
  size_t chunks = n / chunkSize + (n % chunkSize != 0 ? 1 : 0);
  // Room for the longest header on every chunk (3 + 11 + 4 = 18), cut back at the end. The block
  // is not reallocated in between, so w stays valid.
  out.resize(n + chunks * kMaxChunkHeaderLen);
  uint8_t* w = out.data();
  size_t off = 0;
  uint32_t firstT = 0;
  for (size_t c = 0; c < chunks; ++c) {
    if (c == 0) {
      w += WriteHeader(header, prev, w, firstT);
    } else {
      // Continuation: format 3, repeating the extended field exactly when the first header had one.
      const int64_t csid = header.Csid;
      size_t basicLen = (csid >= 2 && csid <= 63) ? 1 : ((csid >= 64 && csid <= 319) ? 2 : 3);
      std::memcpy(w, out.data(), basicLen);
      // Setting both top bits gives format 3 whatever format the first header had, and leaves the
      // stream id bits alone.
      w[0] |= 0xC0;
      w += basicLen;
      if (firstT >= 0xFFFFFF) {
        bele::BePutUint32(w, firstT);
        w += 4;
      }
    }
    size_t len = std::min<size_t>(chunkSize, n - off);
    std::memcpy(w, payload.data() + off, len);
    w += len;
    off += len;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

void writeSingleChunkHeader(uint8_t* out, int csid, uint32_t msgLen, uint8_t typeId, uint32_t msgStreamId) {
  // An id from 64 up needs a longer basic header, which would move the fixed offsets below.
  if (csid > 63 || csid < 2) Log().Panicf("writeSingleChunkHeader: csid out of range. csid={}", csid);
  out[0] = static_cast<uint8_t>(csid);
  out[1] = out[2] = out[3] = 0;
  bele::BePutUint24(out + 4, msgLen);
  out[7] = typeId;
  bele::LePutUint32(out + 8, msgStreamId);
}

}  // namespace rtmp
