#include "vidadedav/pkg/mpegps/ps_demuxer.h"

#include <cstring>
#include <stdexcept>

#include "vidadedav/pkg/avc/sps.h"

namespace mpegps {

// A PES payload's place in a video stream and its times: the PTS of a PES belongs to the first
// access unit that starts inside that payload.
struct PsDemuxer::Mark {
  uint64_t offset;
  bool has;
  uint64_t pts, dts;
  bool used = false;
};

struct PsDemuxer::psStream {
  uint8_t sid = 0;
  PsStreamType cid = PsStreamUnknown;
  // Times of the access unit being delivered (90 kHz) and of the last one that carried its own.
  uint64_t pts = 0, dts = 0;
  bool havePts = false;
  // Video: the bytes from the first undelivered start code on; MPEG-1 streams still unknown:
  // the payloads gathered under one PTS.
  std::vector<uint8_t> streamBuf;
  uint64_t bufBase = 0;  // stream offset of streamBuf[0]
  size_t scanPos = 0;    // where the search for the next start code resumes
  bool unitOpen = false; // streamBuf begins at a start code
  std::deque<Mark> marks;
  bool auHasVcl = false;
  bool auStarted = false;
  uint64_t lastTimedDts = 0;
  uint32_t unitsSinceTimed = 0;
  uint64_t dtsStep = 3600;  // 40 ms until two timed access units show the real step
  // An access unit without a PTS of its own: its units wait for its first slice, whose picture
  // order count (H.264) places it among the timed ones.
  bool auTimed = true;
  bool auTimeKnown = true;
  std::vector<base::SharedBytes> held;
  // H.264 picture order count (type 0) from the last SPS, and the last timed picture.
  bool pocUsable = false;
  uint32_t log2MaxFrameNum = 4, log2MaxPocLsb = 4;
  bool frameMbsOnly = true, separateColourPlane = false;
  int64_t prevPocMsb = 0, prevPocLsb = 0;
  bool anchorValid = false;
  int64_t anchorPoc = 0;
  uint64_t anchorPts = 0;

  // Learns the counting parameters from an H.264 SPS (NAL unit without start code).
  void learnSps(std::span<const uint8_t> nal) {
    avc::SpsContext ctx;
    if (avc::ParseSps(nal, ctx)) {
      pocUsable = false;
      return;
    }
    const avc::Sps& sps = ctx.Sps;
    pocUsable = sps.PicOrderCntType == 0 && sps.Log2MaxFrameNumMinus4 <= 12 && sps.Log2MaxPicOrderCntLsbMinus4 <= 12;
    log2MaxFrameNum = static_cast<uint32_t>(sps.Log2MaxFrameNumMinus4 + 4);
    log2MaxPocLsb = static_cast<uint32_t>(sps.Log2MaxPicOrderCntLsbMinus4 + 4);
    frameMbsOnly = sps.FrameMbsOnlyFlag;
    separateColourPlane = sps.SeparateColourPlaneFlag;
  }

  // The picture order count of the first slice of a picture (H.264, counting type 0), or -1.
  int64_t slicePoc(std::span<const uint8_t> nal) {
    if (!pocUsable || nal.size() < 2) return -1;
    const bool idr = (nal[0] & 0x1F) == 5;
    const bool ref = (nal[0] & 0x60) != 0;
    // The first bytes of the slice header without emulation-prevention bytes.
    uint8_t rbsp[48];
    size_t n = 0, zeros = 0;
    for (size_t i = 1; i < nal.size() && n < sizeof rbsp; ++i) {
      if (zeros >= 2 && nal[i] == 0x03) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp[n++] = nal[i];
    }
    int64_t lsb;
    try {
      BitStream bs(std::span<const uint8_t>(rbsp, n));
      bs.ReadUE();  // first_mb_in_slice
      bs.ReadUE();  // slice_type
      bs.ReadUE();  // pic_parameter_set_id
      if (separateColourPlane) bs.GetBits(2);
      bs.GetBits(static_cast<int>(log2MaxFrameNum));
      if (!frameMbsOnly && bs.GetBit()) return -1;  // fields: not counted here
      if (idr) bs.ReadUE();  // idr_pic_id
      lsb = static_cast<int64_t>(bs.GetBits(static_cast<int>(log2MaxPocLsb)));
    } catch (const std::exception&) {
      return -1;  // a header shorter than its fields
    }
    const int64_t maxLsb = int64_t{1} << log2MaxPocLsb;
    if (idr) {
      prevPocMsb = prevPocLsb = 0;
      anchorValid = false;
    }
    int64_t msb = prevPocMsb;
    if (lsb < prevPocLsb && prevPocLsb - lsb >= maxLsb / 2) msb += maxLsb;
    else if (lsb > prevPocLsb && lsb - prevPocLsb > maxLsb / 2) msb -= maxLsb;
    if (ref) {
      prevPocMsb = msb;
      prevPocLsb = lsb;
    }
    return msb + lsb;
  }
};

PsDemuxer::PsDemuxer() { cache_.reserve(256); }
PsDemuxer::~PsDemuxer() = default;

namespace {

uint32_t Peek32(std::span<const uint8_t> d, size_t i) {
  return (uint32_t{d[i]} << 24) | (uint32_t{d[i + 1]} << 16) | (uint32_t{d[i + 2]} << 8) | d[i + 3];
}

// Start codes this demuxer acts on: 0x000001B9 and everything above it.
bool IsKnownCode(uint32_t code) { return (code >> 8) == 1 && (code & 0xFF) >= 0xB9; }

// The next position at or after `from` where a known start code begins, or npos.
size_t NextKnownCode(std::span<const uint8_t> d, size_t from) {
  const size_t n = d.size();
  size_t i = from + 2;
  while (i + 1 < n) {
    const void* hit = std::memchr(d.data() + i, 0x01, n - 1 - i);
    if (hit == nullptr) break;
    size_t one = static_cast<const uint8_t*>(hit) - d.data();
    if (one >= from + 2 && d[one - 1] == 0 && d[one - 2] == 0 && d[one + 1] >= 0xB9) return one - 2;
    i = one + 1;
  }
  return std::string_view::npos;
}

int AdtsFrameLength(std::span<const uint8_t> p, size_t off) {
  return ((p[off + 3] & 0x03) << 11) | (p[off + 4] << 3) | (p[off + 5] >> 5);
}

bool LooksLikeAdts(std::span<const uint8_t> p) { return p.size() > 7 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0; }

// Whole ADTS frames from offset 0 up to exactly the payload's end.
bool IsAdtsRun(std::span<const uint8_t> p) {
  if (!LooksLikeAdts(p)) return false;
  size_t off = 0;
  int prev = 7;
  while (off + 7 < p.size() && prev >= 7) {
    prev = AdtsFrameLength(p, off);
    off += static_cast<size_t>(prev);
  }
  return off == p.size();
}

constexpr size_t kMaxMarks = 1024;
constexpr size_t kMaxHeldUnits = 64;

uint64_t ToMs(uint64_t t90k) { return t90k / 90; }

bool IsH264Vcl(int t) { return t >= 1 && t <= 5; }
bool IsH265Vcl(int t) { return t >= 0 && t <= 31; }

}  // namespace

bool IsSingleAdtsFrame(std::span<const uint8_t> p) {
  return LooksLikeAdts(p) && static_cast<size_t>(AdtsFrameLength(p, 0)) == p.size();
}

int mpegH26xVerify(std::span<const uint8_t> buf) {
  bool h264[3] = {false, false, false};  // 5, 7, 8
  bool h265[3] = {false, false, false};  // 32, 33, 34
  bool h266[2] = {false, false};         // 14, 15
  int units = 0;
  uint8_t first0 = 0, first1 = 0;
  const size_t n = buf.size();
  size_t i = 0;
  while (units < 10 && i + 2 < n) {
    // A start code: two or more zero bytes then 0x01, with at least two bytes after it.
    const void* hit = std::memchr(buf.data() + i + 2, 0x01, n - i - 2);
    if (hit == nullptr) break;
    size_t one = static_cast<const uint8_t*>(hit) - buf.data();
    if (buf[one - 1] != 0 || buf[one - 2] != 0) {
      i = one - 1;
      continue;
    }
    if (one + 2 >= n) break;
    uint8_t b0 = buf[one + 1], b1 = buf[one + 2];
    if (units == 0) {
      first0 = b0;
      first1 = b1;
    }
    int t4 = b0 & 0x1F, t5 = (b0 >> 1) & 0x3F, t6 = b1 >> 3;
    if (t4 == 5) h264[0] = true;
    if (t4 == 7) h264[1] = true;
    if (t4 == 8) h264[2] = true;
    if (t5 == 32) h265[0] = true;
    if (t5 == 33) h265[1] = true;
    if (t5 == 34) h265[2] = true;
    if (t6 == 14) h266[0] = true;
    if (t6 == 15) h266[1] = true;
    ++units;
    i = one;  // the next search starts behind this start code
  }
  bool c264 = h264[0] && h264[1] && h264[2];
  bool c265 = h265[0] && h265[1] && h265[2];
  bool c266 = h266[0] && h266[1];
  if (c264 && !c265 && !c266) return 1;
  if (c265 && !c264 && !c266) return 2;
  if (c266 && !c264 && !c265) return 3;
  if (units > 0 && first0 == 0xB0 && (first1 & 0x30) == 0) return 4;
  return 0;
}

void PsDemuxer::keep(std::span<const uint8_t> data, size_t from, bool dataIsCache) {
  if (dataIsCache) {
    cache_.erase(cache_.begin(), cache_.begin() + static_cast<std::ptrdiff_t>(from));
  } else {
    cache_.assign(data.begin() + static_cast<std::ptrdiff_t>(from), data.end());
  }
}

Status PsDemuxer::Input(std::span<const uint8_t> piece) {
  const bool fromCache = !cache_.empty();
  if (fromCache) cache_.insert(cache_.end(), piece.begin(), piece.end());
  std::span<const uint8_t> data = fromCache ? std::span<const uint8_t>(cache_) : piece;
  BitStream bs(data);
  Status failed = nullptr;
  auto resync = [&](int at, Status err) {
    // Drop the malformed element's start code and look for the next element behind it.
    if (failed == nullptr) failed = err;
    bs.SeekByte(at + 1);
  };
  while (true) {
    const size_t pos = static_cast<size_t>(bs.ByteOffset());
    const size_t remain = data.size() - pos;
    if (remain == 0) break;
    if (remain < 4) {
      keep(data, pos, fromCache);
      return failed ? failed : &needmoreError;
    }
    const uint32_t code = Peek32(data, pos);
    const int at = static_cast<int>(pos);
    Status st = nullptr;
    if (!IsKnownCode(code)) {
      size_t next = NextKnownCode(data, pos + 1);
      if (next == std::string_view::npos) {
        // Keep the last three bytes: a start code may be split across pieces.
        keep(data, data.size() - 3, fromCache);
        return failed ? failed : &needmoreError;
      }
      bs.SeekByte(static_cast<int>(next));
      continue;
    }
    const uint8_t id = code & 0xFF;
    if (id == 0xB9) {
      bs.SkipBytes(4);
      continue;
    } else if (id == 0xBA) {
      if (!pkg_.Header) pkg_.Header.emplace();
      st = pkg_.Header->Decode(bs);
      mpeg1_ = pkg_.Header->IsMpeg1;
      if (OnPacket) OnPacket(*pkg_.Header, st);
    } else if (id == 0xBB) {
      if (!pkg_.Header) {
        resync(at, &errHeaderMissing);
        continue;
      }
      if (!pkg_.System) pkg_.System.emplace();
      st = pkg_.System->Decode(bs);
      if (OnPacket) OnPacket(*pkg_.System, st);
    } else if (id == 0xBC) {
      if (!pkg_.Psm) pkg_.Psm.emplace();
      st = pkg_.Psm->Decode(bs);
      if (st == nullptr) updateStreams(*pkg_.Psm);
      if (OnPacket) OnPacket(*pkg_.Psm, st);
    } else if (id == 0xBD || id == 0xBE || id == 0xBF || (id >= 0xF0 && id <= 0xFB)) {
      if (!pkg_.CommPes) pkg_.CommPes.emplace();
      st = pkg_.CommPes->Decode(bs);
    } else if (id == 0xFF) {
      if (!pkg_.Psd) pkg_.Psd.emplace();
      st = pkg_.Psd->Decode(bs);
    } else if ((id >= 0xC0 && id <= 0xEF) || (id >= 0xFC && id <= 0xFE)) {
      if (!pkg_.Pes) pkg_.Pes.emplace();
      st = mpeg1_ ? pkg_.Pes->DecodeMpeg1(bs) : pkg_.Pes->Decode(bs);
      if (OnPacket) OnPacket(*pkg_.Pes, st);
      if (st == nullptr) route(*pkg_.Pes);
    }
    if (st == nullptr) continue;
    if (st->NeedMore()) {
      keep(data, static_cast<size_t>(at), fromCache);
      return failed ? failed : &needmoreError;
    }
    resync(at, st);
  }
  cache_.clear();
  return failed;
}

void PsDemuxer::updateStreams(const ProgramStreamMap& psm) {
  for (const auto& e : psm.StreamMap) {
    auto& s = streamMap_[e.ElementaryStreamId];
    if (s) {
      s->cid = e.StreamType;
    } else {
      makeStream(e.ElementaryStreamId, e.StreamType);
    }
  }
  firstAudioDemuxPes_ = true;
}

PsDemuxer::psStream& PsDemuxer::makeStream(uint8_t sid, PsStreamType cid) {
  auto s = std::make_unique<psStream>();
  s->sid = sid;
  s->cid = cid;
  s->streamBuf.reserve(4096);
  streamMap_[sid] = std::move(s);
  return *streamMap_[sid];
}

// PES times are 33-bit counts that wrap about every 26.5 hours (cameras start anywhere on
// them): each is taken as the count nearest the last decode time seen in any stream, never
// below 0, so the times of all streams run on together through a wrap.
uint64_t PsDemuxer::unwrap(uint64_t t33) const {
  constexpr uint64_t kWrap = uint64_t{1} << 33;
  t33 &= kWrap - 1;
  if (!haveTime_) return t33;
  uint64_t t = (lastTime_ & ~(kWrap - 1)) | t33;
  if (t + kWrap / 2 < lastTime_) t += kWrap;
  else if (t >= kWrap && t > lastTime_ + kWrap / 2) t -= kWrap;
  return t;
}

Status PsDemuxer::route(const PesPacket& pes) {
  const uint8_t sid = pes.StreamId;
  // A packet without its own PTS is not stamped with the one another stream's packet left in
  // the shared record.
  const bool has = pes.HasPts();
  const uint64_t pts = has ? unwrap(pes.Pts) : 0;
  const uint64_t dts = has ? unwrap(pes.Dts) : 0;
  if (has) {
    haveTime_ = true;
    lastTime_ = dts;
  }
  std::span<const uint8_t> payload = pes.PesPayload;
  if (auto& s = streamMap_[sid]) {
    if (mpeg1_ && s->cid == PsStreamUnknown) guessMpeg1(*s, payload);
    handToStream(*s, payload, has, pts, dts);
    return nullptr;
  }
  if (mpeg1_) {
    auto& s = makeStream(sid, PsStreamUnknown);
    s.streamBuf.assign(payload.begin(), payload.end());
    s.pts = pts;
    s.dts = dts;
    s.havePts = has;
    return nullptr;
  }
  if (sid >= 0xE0 && sid <= 0xEF) {
    Verify& v = verify_[sid - 0xE0];
    if (has && (!v.has || pts != v.pts)) {
      v.buf.clear();
      v.pts = pts;
      v.dts = dts;
      v.has = true;
    }
    if (v.buf.size() + payload.size() > kMaxVerifyBuffer) v.buf.clear();
    v.buf.insert(v.buf.end(), payload.begin(), payload.end());
    int kind = mpegH26xVerify(v.buf);
    if (kind != 1 && kind != 2) return nullptr;
    auto& s = makeStream(sid, kind == 1 ? PsStreamH264 : PsStreamH265);
    // Everything gathered under this PTS belongs to the unit the recognition was made on.
    feedVideo(s, v.buf, v.has, v.pts, v.dts);
    v = Verify{};
    return nullptr;
  }
  if (sid >= 0xC0 && sid <= 0xDF) {
    auto& s = makeStream(sid, IsSingleAdtsFrame(payload) ? PsStreamAac : PsStreamG711A);
    handToStream(s, payload, has, pts, dts);
  }
  return nullptr;
}

void PsDemuxer::guessMpeg1(psStream& t, std::span<const uint8_t> payload) {
  if ((t.sid & 0xE0) == 0xC0) {
    t.cid = IsSingleAdtsFrame(payload) ? PsStreamAac : PsStreamG711A;
    // The payload gathered before the guess is a frame too.
    if (!t.streamBuf.empty() && OnFrame) OnFrame(base::SharedBytes::Copy(t.streamBuf), t.cid, ToMs(t.pts), ToMs(t.dts));
    t.streamBuf.clear();
    return;
  }
  if (t.sid < 0xE0) return;
  int kind = mpegH26xVerify(t.streamBuf);
  if (kind != 1 && kind != 2) return;
  t.cid = kind == 1 ? PsStreamH264 : PsStreamH265;
  std::vector<uint8_t> gathered = std::move(t.streamBuf);
  t.streamBuf.clear();
  feedVideo(t, gathered, t.havePts, t.pts, t.dts);
}

void PsDemuxer::handToStream(psStream& t, std::span<const uint8_t> payload, bool has, uint64_t pts, uint64_t dts) {
  switch (t.cid) {
    case PsStreamH264:
    case PsStreamH265:
      feedVideo(t, payload, has, pts, dts);
      return;
    case PsStreamG711A:
    case PsStreamG711U:
      if (firstAudioDemuxPes_) {
        if (IsAdtsRun(payload)) t.cid = PsStreamAac;
        firstAudioDemuxPes_ = false;
      }
      deliverAudio(t, payload, has, pts, dts);
      return;
    case PsStreamAac:
      deliverAudio(t, payload, has, pts, dts);
      return;
    case PsStreamUnknown:
      if (has && (!t.havePts || pts != t.pts)) t.streamBuf.clear();
      if (t.streamBuf.size() + payload.size() > kMaxStreamBuffer) t.streamBuf.clear();
      t.streamBuf.insert(t.streamBuf.end(), payload.begin(), payload.end());
      if (has) {
        t.pts = pts;
        t.dts = dts;
        t.havePts = true;
      }
      return;
    default:
      return;
  }
}

void PsDemuxer::deliverAudio(psStream& t, std::span<const uint8_t> payload, bool has, uint64_t pts, uint64_t dts) {
  if (has) {
    t.pts = pts;
    t.dts = dts;
    t.havePts = true;
  }
  if (OnFrame && !payload.empty()) OnFrame(base::SharedBytes::Copy(payload), t.cid, ToMs(t.pts), ToMs(t.dts));
}

void PsDemuxer::feedVideo(psStream& t, std::span<const uint8_t> payload, bool has, uint64_t pts, uint64_t dts) {
  if (t.streamBuf.size() + payload.size() > kMaxStreamBuffer) {
    // An endless unit: drop it and wait for the next start code.
    t.bufBase += t.streamBuf.size();
    t.streamBuf.clear();
    t.marks.clear();
    t.scanPos = 0;
    t.unitOpen = false;
  }
  if (payload.empty()) return;  // no unit can start in it, so its time means nothing
  if (t.marks.size() > kMaxMarks) {
    // Marks inside one endless unit: keep the one that holds its start and the newest ones.
    t.marks.erase(t.marks.begin() + 1, t.marks.end() - kMaxMarks / 2);
  }
  t.marks.push_back(Mark{t.bufBase + t.streamBuf.size(), has, pts, dts});
  t.streamBuf.insert(t.streamBuf.end(), payload.begin(), payload.end());
  splitUnits(t);
}

void PsDemuxer::splitUnits(psStream& t) {
  std::vector<uint8_t>& b = t.streamBuf;
  size_t head = 0;
  if (!t.unitOpen) {
    auto [p, n] = FindStartCode(b, t.scanPos);
    if (p < 0) {
      // Bytes ahead of the first start code are dropped; three may begin one.
      size_t drop = b.size() > 3 ? b.size() - 3 : 0;
      t.bufBase += drop;
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(drop));
      t.scanPos = 0;
      return;
    }
    head = static_cast<size_t>(p);
    t.unitOpen = true;
    t.scanPos = head;
  }
  while (true) {
    const size_t scLen = b[head + 2] == 0x01 ? 3 : 4;
    size_t from = t.scanPos > head + scLen ? t.scanPos : head + scLen;
    auto [next, n] = FindStartCode(b, from);
    if (next < 0) {
      t.scanPos = b.size() >= 4 ? std::max(head + scLen, b.size() - 4) : head + scLen;
      break;
    }
    deliverUnit(t, std::span<const uint8_t>(b.data() + head, static_cast<size_t>(next) - head), t.bufBase + head);
    head = static_cast<size_t>(next);
    t.scanPos = head;
  }
  if (head > 0) {
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(head));
    t.bufBase += head;
    t.scanPos -= head;
  }
}

void PsDemuxer::deliverUnit(psStream& t, std::span<const uint8_t> unit, uint64_t offset) {
  const bool hevc = t.cid == PsStreamH265;
  const size_t hdr = unit[2] == 0x01 ? 3 : 4;
  const int type = hevc ? H265NaluType(unit) : H264NaluType(unit);
  bool vcl = hevc ? IsH265Vcl(type) : IsH264Vcl(type);
  if (unit.size() <= hdr) vcl = false;
  // Does this unit begin a new access unit?
  bool auStart;
  if (!t.auStarted) {
    auStart = true;
  } else if (hevc ? type == 35 : type == 9) {
    // A delimiter in the same PES as a unit still without its picture belongs to that unit
    // (x264's SEI behind its own delimiter, then the parameter sets behind another); one that
    // comes with a time of its own starts the next (the unit before lost its slices).
    auStart = t.auHasVcl || [&] {
      const uint64_t at = offset + hdr - 3;
      const Mark* last = nullptr;
      for (const auto& k : t.marks) {
        if (k.offset > at) break;
        last = &k;
      }
      return last != nullptr && last->has && !last->used;
    }();
  } else if (vcl) {
    const size_t flagAt = hdr + (hevc ? 2 : 1);
    // first_slice_segment_in_pic_flag (H.265) or first_mb_in_slice == 0 (H.264).
    auStart = t.auHasVcl && unit.size() > flagAt && (unit[flagAt] & 0x80) != 0;
  } else if (hevc) {
    auStart = t.auHasVcl && ((type >= 32 && type <= 34) || type == 39 || (type >= 41 && type <= 44) ||
                             (type >= 48 && type <= 55));
  } else {
    auStart = t.auHasVcl && (type == 6 || type == 7 || type == 8 || (type >= 14 && type <= 18));
  }
  if (auStart) {
    if (!t.held.empty()) flushHeld(t);  // the previous unit ended without a slice
    t.auStarted = true;
    t.auHasVcl = false;
    // The unit starts at its 00 00 01; a fourth zero may be the previous unit's trailing byte
    // and lie in the previous PES.
    const uint64_t at = offset + hdr - 3;
    while (t.marks.size() >= 2 && t.marks[1].offset <= at) t.marks.pop_front();
    Mark* m = (!t.marks.empty() && t.marks.front().offset <= at) ? &t.marks.front() : nullptr;
    if (m != nullptr && m->has && !m->used) {
      m->used = true;
      if (t.havePts && m->dts > t.lastTimedDts && t.unitsSinceTimed > 0) {
        t.dtsStep = (m->dts - t.lastTimedDts) / t.unitsSinceTimed;
      }
      t.pts = m->pts;
      t.dts = m->dts;
      t.havePts = true;
      t.lastTimedDts = m->dts;
      t.unitsSinceTimed = 1;
      t.auTimed = t.auTimeKnown = true;
    } else if (t.havePts) {
      // No time of its own (its PES started with another unit): one step after the last,
      // presented where its picture order count puts it once its first slice arrives.
      const uint64_t cts = t.pts - t.dts;
      t.dts += t.dtsStep;
      t.pts = t.dts + cts;
      ++t.unitsSinceTimed;
      t.auTimed = false;
      t.auTimeKnown = false;
    }
  }
  const bool firstSlice = vcl && !t.auHasVcl;
  if (vcl) t.auHasVcl = true;
  if (firstSlice && !hevc) {
    const int64_t poc = t.slicePoc(unit.subspan(hdr));
    if (t.auTimed && poc >= 0) {
      t.anchorValid = true;
      t.anchorPoc = poc;
      t.anchorPts = t.pts;
    } else if (!t.auTimeKnown && poc >= 0 && t.anchorValid) {
      // Frames are two counts apart.
      const int64_t pts = static_cast<int64_t>(t.anchorPts) + (poc - t.anchorPoc) * static_cast<int64_t>(t.dtsStep) / 2;
      if (pts >= static_cast<int64_t>(t.dts)) t.pts = static_cast<uint64_t>(pts);
    }
  }
  if (type == 7 && !hevc) t.learnSps(unit.subspan(hdr));
  // Delimiters are not delivered, nor H.264 type 0 (unspecified); H.265 type 0 is a slice
  // (TRAIL_N, every non-reference B-frame of x265) and must not be lost.
  if (hevc ? type == 35 : (type == 0 || type == 9)) return;
  if (!t.auTimeKnown && !vcl && !hevc && t.held.size() < kMaxHeldUnits) {
    t.held.push_back(base::SharedBytes::Copy(unit));
    return;
  }
  if (vcl) t.auTimeKnown = true;
  if (!t.held.empty()) flushHeld(t);
  if (OnFrame) OnFrame(base::SharedBytes::Copy(unit), t.cid, ToMs(t.pts), ToMs(t.dts));
}

void PsDemuxer::flushHeld(psStream& t) {
  std::vector<base::SharedBytes> held = std::move(t.held);
  t.held.clear();
  for (auto& u : held)
    if (OnFrame) OnFrame(std::move(u), t.cid, ToMs(t.pts), ToMs(t.dts));
}

// The open unit has no start code behind it; it ends with the data.
void PsDemuxer::endOpenUnit(psStream& t) {
  std::vector<uint8_t>& b = t.streamBuf;
  if (b.size() > 3) deliverUnit(t, b, t.bufBase);
  t.bufBase += b.size();
  b.clear();
  t.unitOpen = false;
  t.scanPos = 0;
}

void PsDemuxer::Flush() {
  for (auto& s : streamMap_) {
    if (s && !s->held.empty()) flushHeld(*s);
    if (!s || s->streamBuf.empty()) continue;
    if ((s->cid == PsStreamH264 || s->cid == PsStreamH265) && s->unitOpen) {
      endOpenUnit(*s);
      continue;
    }
    if (OnFrame) OnFrame(base::SharedBytes::Copy(s->streamBuf), s->cid, ToMs(s->pts), ToMs(s->dts));
  }
}

void PsDemuxer::Cut() {
  std::vector<uint8_t> rest;
  rest.swap(cache_);
  const auto isVideo = [](const std::unique_ptr<psStream>& s) {
    return s && (s->cid == PsStreamH264 || s->cid == PsStreamH265);
  };
  if (rest.size() >= 9 && rest[0] == 0 && rest[1] == 0 && rest[2] == 1 && rest[3] >= 0xE0 && rest[3] <= 0xEF &&
      isVideo(streamMap_[rest[3]])) {
    // The packet's length is made to end with the data; a half frame still decodes in part,
    // a half audio frame would not.
    const size_t len = std::min<size_t>(rest.size() - 6, 0xFFFF);
    rest.resize(6 + len);
    rest[4] = static_cast<uint8_t>(len >> 8);
    rest[5] = static_cast<uint8_t>(len);
    BitStream bs(rest);
    if (!pkg_.Pes) pkg_.Pes.emplace();
    Status st = mpeg1_ ? pkg_.Pes->DecodeMpeg1(bs) : pkg_.Pes->Decode(bs);
    if (st == nullptr) route(*pkg_.Pes);
  }
  // The lost bytes may have held the end of an open unit; what follows belongs to another.
  for (auto& s : streamMap_)
    if (isVideo(s) && s->unitOpen) endOpenUnit(*s);
}

}  // namespace mpegps
