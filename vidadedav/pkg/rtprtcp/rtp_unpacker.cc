#include "vidadedav/pkg/rtprtcp/rtp_unpacker.h"

#include <cstring>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/utils/bele/bele.h"

namespace rtprtcp {

const Error ErrRtpUnpacker = Error::New("vaz.rtprtcp: fxxk");

// ---- container ----

RtpUnpackContainer::RtpUnpackContainer(std::unique_ptr<IRtpUnpackerProtocol> protocol, int maxSize)
    : unpackerProtocol_(std::move(protocol)), log_(Log()) {
  list_.InitMaxSize(maxSize < 1 ? 1 : maxSize);
}

void RtpUnpackContainer::Feed(RtpPacket pkt) { FeedAt(std::move(pkt), std::chrono::system_clock::now()); }

bool RtpUnpackContainer::frontFollows() const {
  return !list_.HasDoneSeq() || SeqNext(list_.PeekFirst().Header.Seq, list_.DoneSeq());
}

std::optional<RtpPacketList::ArrivalTime> RtpUnpackContainer::GapDeadline() const {
  if (list_.Empty() || frontFollows()) return std::nullopt;
  return list_.OldestArrival() + kRtpGapMaxWait;
}

void RtpUnpackContainer::skipGap() {
  log_.Debugf("rtp gap given up. done={}, next={}", list_.DoneSeq(), list_.PeekFirst().Header.Seq);
  unpackerProtocol_->OnLoss();
  list_.SetDoneSeq(static_cast<uint16_t>(list_.PeekFirst().Header.Seq - 1));
}

void RtpUnpackContainer::CheckGap(RtpPacketList::ArrivalTime now) {
  // Each round hands on or skips at least the front, so the loop ends.
  while (auto deadline = GapDeadline()) {
    if (now < *deadline) return;
    skipGap();
    while (tryUnpackOneSequential()) {
    }
  }
}

void RtpUnpackContainer::FeedAt(RtpPacket pkt, RtpPacketList::ArrivalTime arrival) {
  if (list_.HasDoneSeq() && !SeqAfter(pkt.Header.Seq, list_.DoneSeq())) return;
  unpackerProtocol_->CalcPositionIfNeeded(pkt);
  list_.Insert(std::move(pkt), arrival);

  bool any = false;
  while (tryUnpackOneSequential()) any = true;
  CheckGap(arrival);
  if (any || list_.Empty() || !list_.Full()) return;

  // Full, and the front does not follow what was handed on: give up on the gap.
  unpackerProtocol_->OnLoss();
  if (tryUnpackOne()) {
    while (tryUnpackOneSequential()) {
    }
    return;
  }
  list_.PopFirst();
}

bool RtpUnpackContainer::tryUnpackOneSequential() {
  if (list_.Empty()) return false;
  if (list_.HasDoneSeq() && !SeqNext(list_.PeekFirst().Header.Seq, list_.DoneSeq())) return false;
  return tryUnpackOne();
}

bool RtpUnpackContainer::tryUnpackOne() {
  auto [ok, seq] = unpackerProtocol_->TryUnpackOne(list_);
  if (!ok) return false;
  list_.SetDoneSeq(seq);
  return true;
}

// ---- shared ----

int64_t RtpTimestampUnwrapper::Unwrap(uint32_t ts) {
  if (!started_) {
    started_ = true;
    ext_ = ts;
  } else {
    ext_ += static_cast<int32_t>(ts - last_);
  }
  last_ = ts;
  return ext_;
}

int64_t RtpTimestampUnwrapper::UnwrapMs(uint32_t ts, int clockRate) {
  const int64_t t = Unwrap(ts) * 1000;
  const int64_t r = clockRate > 0 ? clockRate : 1;
  return t >= 0 ? t / r : -((-t + r - 1) / r);
}

// RTP times are presentation times on the track's own clock.
void RtpUnpackerBase::emit(base::SharedBytes payload, int64_t timestampMs) {
  if (!onAvPacket_) return;
  base::AvPacket p;
  p.PayloadType = payloadType_;
  p.Timestamp = timestampMs;
  p.Pts = timestampMs;
  p.OnePacket = false;
  p.Payload = std::move(payload);
  onAvPacket_(std::move(p));
}

bool RtpUnpackerBase::frameComplete(const RtpPacketList& list) {
  return list.At(static_cast<size_t>(list.Len() - 1)).Header.Timestamp != list.PeekFirst().Header.Timestamp;
}

// ---- raw ----

std::pair<bool, uint16_t> RtpUnpackerRaw::TryUnpackOne(RtpPacketList& list) {
  if (list.Empty()) return {false, 0};
  RtpPacket p = list.PopFirst();
  auto body = p.Body();
  if (!body.empty()) emit(std::move(body), toMs(p.Header.Timestamp));
  return {true, p.Header.Seq};
}

// ---- H.264 / H.265 ----

void RtpUnpackerAvcHevc::CalcPositionIfNeeded(RtpPacket& pkt) {
  auto b = pkt.BodySpan();
  pkt.positionType = PositionNone;
  if (b.empty()) return;
  auto byFuHeader = [&](uint8_t fu) {
    if (fu & 0x80) return PositionFuStart;
    if (fu & 0x40) return PositionFuEnd;
    return PositionFuMiddle;
  };
  if (payloadType_ == base::AvPacketPtAvc) {
    const uint8_t t = b[0] & 0x1F;
    if (t <= 23) {
      pkt.positionType = PositionSingle;
    } else if (t == 28) {
      if (b.size() >= 2) pkt.positionType = byFuHeader(b[1]);
    } else if (t == 24) {
      pkt.positionType = PositionStapA;
    } else {
      log_.Errorf("unknown nalu type. outerNaluType={}({}), header={}, len={}, raw={}", b[0], t,
                  pkt.Header.String(), pkt.Raw.size(), base::HexDumpPrefix(pkt.Raw.span(), 128));
    }
    return;
  }
  const uint8_t t = (b[0] >> 1) & 0x3F;
  if (hevc::NaluTypeNames.contains(t)) {
    pkt.positionType = PositionSingle;
  } else if (t == 49) {
    if (b.size() >= 3) pkt.positionType = byFuHeader(b[2]);
  } else if (t == 48) {
    pkt.positionType = PositionAp;
  }
}

void RtpUnpackerAvcHevc::addUnits(std::span<const uint8_t> units, uint32_t ts, bool mark) {
  if (!au_.empty() && ts != auTs_) flushAu();
  auTs_ = ts;
  auMark_ = mark;
  au_.insert(au_.end(), units.begin(), units.end());
}

void RtpUnpackerAvcHevc::OnLoss() {
  // A picture whose last packet (the marker) came is whole and still goes on.
  if (auMark_) flushAu();
  if (!waitKey_) dropped_ = 0;
  if (!au_.empty()) ++dropped_;
  au_.clear();
  waitKey_ = true;
}

// An IDR picture (H.264) or an IRAP picture (H.265) among the units.
bool RtpUnpackerAvcHevc::auKey() const {
  const bool hevc = payloadType_ == base::AvPacketPtHevc;
  for (size_t i = 0; i + 4 < au_.size();) {
    const size_t n = bele::BeUint32(&au_[i]);
    const uint8_t h = au_[i + 4];
    if (hevc ? ((h >> 1) & 0x3F) >= 16 && ((h >> 1) & 0x3F) <= 21 : (h & 0x1F) == 5) return true;
    i += 4 + n;
  }
  return false;
}

void RtpUnpackerAvcHevc::flushAu() {
  if (au_.empty()) return;
  if (waitKey_) {
    if (!auKey()) {
      ++dropped_;
      au_.clear();
      return;
    }
    waitKey_ = false;
    log_.Warnf("rtp packets lost: {} pictures dropped, up to the key frame", dropped_);
  }
  std::vector<uint8_t> out;
  out.swap(au_);
  emit(base::SharedBytes::Adopt(std::move(out)), toMs(auTs_));
}

std::pair<bool, uint16_t> RtpUnpackerAvcHevc::TryUnpackOne(RtpPacketList& list) {
  auto r = unpackUnit(list);
  if (r.first) auSeq_ = r.second;
  // Every packet of one RTP timestamp belongs to one picture: it is whole once the packet
  // right after the last one used has another timestamp. A packet of a later picture that
  // came early, behind a gap, says nothing; the picture then goes on when a unit of another
  // time is added. The marker bit is not relied on: some cameras set it on every slice.
  if (!au_.empty() && !list.Empty() && SeqNext(list.PeekFirst().Header.Seq, auSeq_) &&
      list.PeekFirst().Header.Timestamp != auTs_)
    flushAu();
  return r;
}

std::pair<bool, uint16_t> RtpUnpackerAvcHevc::unpackUnit(RtpPacketList& list) {
  if (list.Empty() || !frameComplete(list)) return {false, 0};
  RtpPacket& front = list.PeekFirst();
  switch (front.positionType) {
    case PositionNone:
      list.PopFirst();
      return {false, 0};
    case PositionSingle: {
      auto b = front.BodySpan();
      std::vector<uint8_t> out(4 + b.size());
      bele::BePutUint32(out.data(), static_cast<uint32_t>(b.size()));
      std::memcpy(out.data() + 4, b.data(), b.size());
      RtpPacket p = list.PopFirst();
      addUnits(out, p.Header.Timestamp, p.Header.Mark != 0);
      return {true, p.Header.Seq};
    }
    case PositionStapA:
    case PositionAp:
      return unpackAggregate(list);
    case PositionFuStart:
      return unpackFu(list);
    case PositionFuMiddle:
    case PositionFuEnd: {
      // Its start is gone (what came before it was handed on): it can never be used, and
      // waiting for it held the track until the list was full.
      RtpPacket p = list.PopFirst();
      OnLoss();
      return {true, p.Header.Seq};
    }
    default:
      log_.Errorf("invalid position. pos={}", front.positionType);
      return {false, 0};
  }
}

std::pair<bool, uint16_t> RtpUnpackerAvcHevc::unpackAggregate(RtpPacketList& list) {
  RtpPacket& front = list.PeekFirst();
  auto body = front.BodySpan();
  const size_t skip = front.positionType == PositionStapA ? 1 : 2;
  if (body.size() < skip) return {false, 0};
  auto run = body.subspan(skip);
  size_t total = 0;
  size_t i = 0;
  while (i < run.size()) {
    if (run.size() - i < 2) {
      log_.Errorf("[{}] invalid STAP-A packet. len(buf)={}, i={}", static_cast<const void*>(this), run.size(), i);
      return {false, 0};
    }
    const size_t n = bele::BeUint16(&run[i]);
    if (i + 2 + n > run.size()) {
      log_.Errorf("[{}] invalid STAP-A packet. len(buf)={}, i={}", static_cast<const void*>(this), run.size(), i);
      return {false, 0};
    }
    total += 4 + n;
    i += 2 + n;
  }
  std::vector<uint8_t> out(total);
  size_t o = 0;
  for (i = 0; i < run.size();) {
    const size_t n = bele::BeUint16(&run[i]);
    bele::BePutUint32(&out[o], static_cast<uint32_t>(n));
    std::memcpy(&out[o + 4], &run[i + 2], n);
    o += 4 + n;
    i += 2 + n;
  }
  RtpPacket p = list.PopFirst();
  addUnits(out, p.Header.Timestamp, p.Header.Mark != 0);
  return {true, p.Header.Seq};
}

std::pair<bool, uint16_t> RtpUnpackerAvcHevc::unpackFu(RtpPacketList& list) {
  const bool hevc = payloadType_ == base::AvPacketPtHevc;
  const size_t fuHeaderSize = hevc ? 3 : 2;
  const size_t n = static_cast<size_t>(list.Len());
  size_t dataLen = list.PeekFirst().BodySpan().size() - fuHeaderSize;
  for (size_t k = 1; k < n; ++k) {
    const RtpPacket& cur = list.At(k);
    if (!SeqNext(cur.Header.Seq, list.At(k - 1).Header.Seq)) return {false, 0};
    if (cur.positionType == PositionFuMiddle) {
      dataLen += cur.BodySpan().size() - fuHeaderSize;
      continue;
    }
    if (cur.positionType == PositionFuEnd) {
      dataLen += cur.BodySpan().size() - fuHeaderSize;
      const size_t nalHeaderSize = hevc ? 2 : 1;
      const size_t nalLen = nalHeaderSize + dataLen;
      std::vector<uint8_t> out(4 + nalLen);
      bele::BePutUint32(out.data(), static_cast<uint32_t>(nalLen));
      auto first = list.PeekFirst().BodySpan();
      if (hevc) {
        out[4] = static_cast<uint8_t>((first[0] & 0x81) | ((first[2] & 0x3F) << 1));
        out[5] = first[1];
      } else {
        out[4] = static_cast<uint8_t>((first[0] & 0xE0) | (first[1] & 0x1F));
      }
      size_t o = 4 + nalHeaderSize;
      for (size_t j = 0; j <= k; ++j) {
        auto b = list.At(j).BodySpan().subspan(fuHeaderSize);
        std::memcpy(&out[o], b.data(), b.size());
        o += b.size();
      }
      const uint32_t ts = cur.Header.Timestamp;
      const uint16_t seq = cur.Header.Seq;
      const bool mark = cur.Header.Mark != 0;
      list.PopFront(k + 1);
      addUnits(out, ts, mark);
      return {true, seq};
    }
    // Anything else ends the broken unit; that packet is handed on next.
    const uint16_t seq = static_cast<uint16_t>(cur.Header.Seq - 1);
    list.PopFront(k);
    return {true, seq};
  }
  return {false, 0};
}

// ---- AAC ----

std::vector<au> parseAu(std::span<const uint8_t> b, vorniklog::Logger& log) {
  std::vector<au> aus;
  if (b.size() < 2) return aus;
  const size_t bits = bele::BeUint16(b.data());
  const size_t headerBytes = (bits + 7) / 8;
  const size_t nbAuHeaders = (bits + 7) / 16;
  size_t pau = 2 + headerBytes;
  aus.reserve(nbAuHeaders);
  for (size_t i = 0; i < nbAuHeaders; ++i) {
    if (2 + 2 * i + 1 >= b.size()) break;  // header past the body
    const uint32_t size = ((uint32_t{b[2 + 2 * i]} << 5) | (b[2 + 2 * i + 1] >> 3)) & 0x1FFF;
    aus.push_back({size, static_cast<uint32_t>(pau)});
    pau += size;
  }
  if ((nbAuHeaders > 1 && pau != b.size()) || (nbAuHeaders == 1 && pau < b.size())) {
    log.Warnf("rtp packet size invalid. nbAuHeaders={}, pau={}, len(b)={}, auHeadersLength={}", nbAuHeaders, pau,
              b.size(), headerBytes);
  }
  // Several units: only those inside the body are usable. One unit may be the first
  // fragment of a larger one, but its data must start inside the body.
  if (aus.size() > 1) {
    std::erase_if(aus, [&](const au& a) { return size_t{a.pos} + a.size > b.size(); });
  } else if (aus.size() == 1 && aus[0].pos > b.size()) {
    aus.clear();
  }
  return aus;
}

std::pair<bool, uint16_t> RtpUnpackerAac::TryUnpackOne(RtpPacketList& list) {
  if (list.Empty() || !frameComplete(list)) return {false, 0};
  RtpPacket& front = list.PeekFirst();
  auto body = front.Body();
  if (!body.empty()) {
    auto aus = parseAu(body.span(), log_);
    const int64_t ms = toMs(front.Header.Timestamp);
    if (aus.size() == 1) {
      if (body.size() - aus[0].pos < aus[0].size) return unpackFragmented(list, aus[0]);
      emit(body.Slice(aus[0].pos, aus[0].size), ms);
    } else {
      for (size_t i = 0; i < aus.size(); ++i) {
        emit(body.Slice(aus[i].pos, aus[i].size),
             ms + static_cast<int64_t>(i) * 1024000 / static_cast<int64_t>(clockRate_));
      }
    }
  }
  RtpPacket p = list.PopFirst();
  return {true, p.Header.Seq};
}

std::pair<bool, uint16_t> RtpUnpackerAac::unpackFragmented(RtpPacketList& list, const au& first) {
  const RtpPacket& front = list.PeekFirst();
  const uint32_t ts = front.Header.Timestamp;
  std::vector<uint8_t> cache;
  cache.reserve(first.size);
  auto fb = front.BodySpan().subspan(first.pos);
  cache.insert(cache.end(), fb.begin(), fb.end());
  const size_t n = static_cast<size_t>(list.Len());
  for (size_t k = 1; k < n; ++k) {
    const RtpPacket& cur = list.At(k);
    if (!SeqNext(cur.Header.Seq, list.At(k - 1).Header.Seq)) return {false, 0};
    if (cur.Header.Timestamp != ts) {
      log_.Errorf("fragments of the same access shall have the same timestamp. first={}, curr={}", ts,
                  cur.Header.Timestamp);
      return {false, 0};
    }
    auto b = cur.BodySpan();
    if (b.empty()) continue;
    auto aus = parseAu(b, log_);
    if (aus.size() != 1) {
      log_.Errorf("shall be a single fragment. len(aus)={}", aus.size());
      return {false, 0};
    }
    if (aus[0].size != first.size) {
      log_.Errorf("fragments of the same access shall have the same size. first={}, curr={}", first.size,
                  aus[0].size);
      return {false, 0};
    }
    auto part = b.subspan(aus[0].pos);
    cache.insert(cache.end(), part.begin(), part.end());
    if (cache.size() < first.size) continue;
    if (cache.size() > first.size) {
      log_.Errorf("cache size bigger then total size. cacheSize={}, totalSize={}", cache.size(), first.size);
      return {false, 0};
    }
    const uint16_t seq = cur.Header.Seq;
    list.PopFront(k + 1);
    emit(base::SharedBytes::Adopt(std::move(cache)), toMs(ts));
    return {true, seq};
  }
  return {false, 0};
}

// ---- factory ----

std::expected<std::unique_ptr<IRtpUnpacker>, Error> DefaultRtpUnpackerFactory(base::AvPacketPt payloadType,
                                                                              int clockRate, int maxSize,
                                                                              OnAvPacket onAvPacket,
                                                                              vorniklog::Logger log) {
  log.Debugf("DefaultRtpUnpackerFactory. type={}, clockRate={}, maxSize={}", payloadType, clockRate, maxSize);
  std::unique_ptr<IRtpUnpackerProtocol> protocol;
  switch (payloadType) {
    case base::AvPacketPtG711U:
    case base::AvPacketPtG711A:
    case base::AvPacketPtOpus:
      protocol = std::make_unique<RtpUnpackerRaw>(payloadType, clockRate < 8000 ? 8000 : clockRate,
                                                  std::move(onAvPacket));
      break;
    case base::AvPacketPtAvc:
    case base::AvPacketPtHevc:
    case base::AvPacketPtAac:
      if (clockRate <= 0) {
        log.Errorf("invalid clock rate. payloadType={}, clockRate={}", payloadType, clockRate);
        return std::unexpected(vornikerrors::Wrap(ErrRtpUnpacker, {fmt::format("clockRate={}", clockRate)}));
      }
      if (payloadType == base::AvPacketPtAac) {
        protocol = std::make_unique<RtpUnpackerAac>(payloadType, clockRate, std::move(onAvPacket));
      } else {
        protocol = std::make_unique<RtpUnpackerAvcHevc>(payloadType, clockRate, std::move(onAvPacket));
      }
      break;
    default:
      log.Errorf("payload type not support yet. payloadType={}", payloadType);
      return std::unexpected(vornikerrors::Wrap(ErrRtpUnpacker, {fmt::format("payloadType={}", payloadType)}));
  }
  protocol->WithLog(log);
  auto c = std::make_unique<RtpUnpackContainer>(std::move(protocol), maxSize);
  return std::unique_ptr<IRtpUnpacker>(std::move(c));
}

}  // namespace rtprtcp
