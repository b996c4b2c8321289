/*
 * Takes RTP packets in at FeedRtpPacket and hands elementary-stream packets to the onAvPacket_
 * callback. Over UDP a packet waits in list_ for its turn, then joins the current unit in
 * orderList_; over TCP it goes straight to the demuxer. The demuxer's frames come back through
 * OnFrame, where audio is passed on at once and video slices collect in videoBuf_. A unit or a
 * picture is normally complete only when the next one starts, so output lags input by one. The
 * mutex covers just the loss window and the times, so feeding and CheckGap must run on the same
 * task.
 */
#include "vidadedav/pkg/gb28181/mediaserver/ps_unpacker.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vidadedav/pkg/base/hex_dump.h"
#include "vidadedav/pkg/base/snap_cache.h"
#include "vidadedav/pkg/hevc/hevc.h"
#include "vidadedav/pkg/mpegps/bit_stream.h"
#include "vidadedav/pkg/rtprtcp/rtp_packet.h"

namespace mediaserver {

const Error ErrGb28181 = Error::New("morvo.gb28181: fxxk");

namespace {

vorniklog::Logger& pkgLog() {
  static vorniklog::Logger l = vorniklog::DefaultLogger().WithPrefix("gb28181");
  return l;
}

// Newer in the receiver's sense: equal numbers are not newer.
bool psNewer(uint16_t s, uint16_t d) {
  // Numbers wrap at 65536, so the shorter way round decides: 2 is newer than 65530, because 65530
  // - 2 is at least 32768. At a distance of exactly 32768 the smaller number counts as the newer
  // one.
  return (s > d && s - d < 32768) || (s < d && d - s >= 32768);
}

// A unit starts where a payload begins with 00 00 01, whatever the id after it, so a PES header
// counts as well as a pack header. Start codes further inside the payload are not looked for.
bool isStartPositionFn(const rtprtcp::RtpPacket& pkt) {
  auto b = pkt.BodySpan();
  return b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 1;
}

base::AvPacketPt payloadTypeOf(mpegps::PsStreamType cid) {
  switch (cid) {
    case mpegps::PsStreamAac: return base::AvPacketPtAac;
    case mpegps::PsStreamH264: return base::AvPacketPtAvc;
    case mpegps::PsStreamH265: return base::AvPacketPtHevc;
    case mpegps::PsStreamG711A: return base::AvPacketPtG711A;
    case mpegps::PsStreamG711U: return base::AvPacketPtG711U;
    default: return base::AvPacketPtUnknown;
  }
}

constexpr uint8_t kStartCode4[] = {0, 0, 0, 1};

}  // namespace

PsUnpacker::PsUnpacker(std::string streamName)
    : streamName_(std::move(streamName)),
      log_(pkgLog()),
      clock_(&mock::StdClock()),
      badPacketLog_(kPsBadPacketLogBurst, kPsBadPacketLogEvery) {
  list_.InitMaxSize(kPsReorderMaxSize);
  orderList_.InitMaxSize(kPsUnitMaxPackets);
  // The callback holds this, so the object must stay at its address; copying is deleted in the
  // class.
  demuxer_.OnFrame = [this](base::SharedBytes frame, mpegps::PsStreamType cid, uint64_t pts, uint64_t dts) {
    OnFrame(std::move(frame), cid, pts, dts);
  };
}

std::unique_ptr<PsUnpacker> NewPsUnpacker(std::string streamName) {
  return std::make_unique<PsUnpacker>(std::move(streamName));
}

void PsUnpacker::SetNetwork(std::string network) { network_ = std::move(network); }
PsUnpacker& PsUnpacker::WithLog(vorniklog::Logger log) {
  // The demuxer gets its copy before log is moved from.
  demuxer_.WithLog(log);
  log_ = std::move(log);
  return *this;
}
PsUnpacker& PsUnpacker::WithOnAvPacket(OnAvPacketFunc onAvPacket) {
  onAvPacket_ = std::move(onAvPacket);
  return *this;
}
PsUnpacker& PsUnpacker::WithWaitKeyFrame(bool wait) {
  isWaitKeyFrame_ = wait;
  return *this;
}
PsUnpacker& PsUnpacker::WithSnapshotSink(SnapshotSink sink) {
  snapshotSink_ = std::move(sink);
  return *this;
}
// Only a pointer is kept, so the clock must outlive the unpacker. The log limit is built anew and
// its burst starts over.
PsUnpacker& PsUnpacker::WithClock(mock::Clock& clock) {
  clock_ = &clock;
  badPacketLog_ = base::LogLimit(kPsBadPacketLogBurst, kPsBadPacketLogEvery, clock);
  return *this;
}
void PsUnpacker::SetTest() { isTest_ = true; }

std::vector<int> PsUnpacker::LossWindow() const {
  std::lock_guard lk(statMu_);
  return pack_.Range();
}

PsUnpacker::Times PsUnpacker::GetTimes() const {
  std::lock_guard lk(statMu_);
  return times_;
}

// Writes the counters to the log and nothing else; a unit or picture still being gathered is not
// passed on.
void PsUnpacker::Dispose() {
  log_.Debugf("PsUnpacker Dispose. ({}, {}, {}, {})", feedPacketCount_, feedBodyCount_, list_.Len(),
              onAvPacketCount_);
}

Error PsUnpacker::FeedRtpPacket(std::span<const uint8_t> b, const RelayFunc& relay) {
  ++feedPacketCount_;
  auto parsed = rtprtcp::ParseRtpPacket(b);
  if (!parsed) {
    // Packets that are merely too short are refused without a log line.
    if (parsed.error().Text().find("buffer too short") == std::string::npos) logBadPacket(b, parsed.error());
    return parsed.error();
  }
  rtprtcp::RtpPacket pkt = std::move(*parsed);

  // TCP delivers in order and whole: no reordering and no waiting for the next unit start,
  // but the same figures and RTP clock as the packets that leave the reorder list.
  if (network_ == "tcp" || network_ == "tcpa") {
    countTaken(pkt);
    relayOn(pkt, relay);
    rtpPts_ = rtpClock_.Unwrap(pkt.Header.Timestamp);
    (void)demuxer_.Input(pkt.BodySpan());
    return {};
  }

  // Late packets and duplicates end here, before they are counted or relayed. The very first
  // packet has no predecessor and gets past.
  if (list_.HasDoneSeq() && !psNewer(pkt.Header.Seq, list_.DoneSeq())) return ErrGb28181;
  // One reading serves both the arrival time and the waiting check, so a packet just inserted has
  // an age of zero.
  const mock::Time now = clock_->Now();
  list_.Insert(std::move(pkt), now);
  deliver(relay, now);
  return {};
}

std::optional<mock::Time> PsUnpacker::GapDeadline() const {
  // After each delivery the list holds packets only if the first of them is behind a gap, so not
  // empty means waiting.
  if (list_.Empty()) return std::nullopt;
  return list_.OldestArrival() + kPsGapMaxWait;
}

void PsUnpacker::CheckGap(const RelayFunc& relay) {
  if (network_ == "tcp" || network_ == "tcpa") return;
  deliver(relay, clock_->Now());
}

// Passes on every packet that follows the last one; a gap is waited for until the list is
// full or its oldest packet has waited kPsGapMaxWait, then skipped.
void PsUnpacker::deliver(const RelayFunc& relay, mock::Time now) {
  for (;;) {
    if (list_.IsFirstSequential()) {
      // passOn records the number as done, which is what lets the next turn recognise its
      // successor.
      passOn(list_.PopFirst(), relay);
      continue;
    }
    if (list_.Empty()) return;
    const mock::Time oldest = list_.OldestArrival();
    // A clock that went back must not hold the packets either.
    if (!list_.Full() && now >= oldest && now - oldest < kPsGapMaxWait) return;
    // The first packet is now in sequence, so the loop moves on. With 10 done and 14, 15, 18
    // waiting, 14 and 15 go out, and the gap before 18 is then judged by the arrival of 18.
    skipGap();
  }
}

// The missing packets are given up. What was gathered of the unit under way goes to the
// demuxer, which is told that the data breaks off there; the packets after the gap follow
// even when they do not start a unit, so the demuxer picks up again at the next pack or PES
// start inside them.
void PsUnpacker::skipGap() {
  ++gapsSkipped_;
  // Pretends that the packet before the first waiting one was done. The cast keeps the wrap right:
  // in front of 0 comes 65535.
  list_.SetDoneSeq(static_cast<uint16_t>(list_.PeekFirst().Header.Seq - 1));
  // The gathered bytes must go in before Cut, since they lie ahead of the break.
  if (!orderList_.Empty()) (void)demuxer_.Input(takeGathered());
  demuxer_.Cut();
  afterGap_ = true;
}

void PsUnpacker::logBadPacket(std::span<const uint8_t> b, const Error& err) {
  // Asked first, so that a flood of bad packets costs no hex dumps.
  if (!badPacketLog_.Allow()) return;
  std::string held;
  if (const int64_t n = badPacketLog_.TakeHeld(); n > 0) held = fmt::format(" ({} more such packets not logged)", n);
  vorniklog::DefaultLogger().Errorf("PsUnpacker ParseRtpPacket failed. b={}, err={}{}", base::HexDumpPrefix(b, 64),
                                    err.Text(), held);
}

void PsUnpacker::passOn(rtprtcp::RtpPacket pkt, const RelayFunc& relay) {
  countTaken(pkt);
  list_.SetDoneSeq(pkt.Header.Seq);
  relayOn(pkt, relay);
  (void)FeedRtpBody(pkt);
}

void PsUnpacker::relayOn(const rtprtcp::RtpPacket& pkt, const RelayFunc& relay) {
  if (!relay) return;
  // High byte first: a packet of 1400 bytes gets 05 78. The array is local, so a relay that keeps
  // the length must copy it.
  uint8_t len[2] = {static_cast<uint8_t>(pkt.Raw.size() >> 8), static_cast<uint8_t>(pkt.Raw.size())};
  relay(len, pkt.Raw.span());
}

void PsUnpacker::countTaken(const rtprtcp::RtpPacket& pkt) {
  // fetch_add returns the old value, hence the + 1. The counter is atomic, so Count needs no lock.
  const uint32_t n = count_.fetch_add(1) + 1;
  {
    std::lock_guard lk(statMu_);
    // Zero stands for not yet set.
    if (times_.firstRTPTime == 0) {
      times_.firstRTPTime = pkt.Header.Timestamp;
      times_.firstKeyFrameServerTime = std::chrono::system_clock::now();
    }
    if (n % 10 == 0) {
      times_.currentServerTime = std::chrono::system_clock::now();
      // Unsigned subtraction stays right when the timestamp wraps: from 0xFFFFFF00 to 0x100 is 512
      // ticks. The division below keeps whole seconds only.
      const uint32_t elapsed = pkt.Header.Timestamp - times_.firstRTPTime;
      times_.currentKeyFrameServerTime = times_.firstKeyFrameServerTime + std::chrono::seconds(elapsed / 90000);
    }
    pack_.Push(pkt.Header.Seq);
  }
}

// The payloads gathered in orderList_, joined into one buffer; the list is left empty.
std::vector<uint8_t> PsUnpacker::takeGathered() {
  std::vector<uint8_t> unit;
  unit.reserve(static_cast<size_t>(orderList_.ListBodySize()));
  while (!orderList_.Empty()) {
    auto b = orderList_.PeekFirst().BodySpan();
    // b is a view into the first packet, so its bytes are copied before that packet is popped.
    unit.insert(unit.end(), b.begin(), b.end());
    orderList_.PopFirst();
  }
  orderList_.SetLastEmpty();
  return unit;
}

Error PsUnpacker::FeedRtpBody(const rtprtcp::RtpPacket& pkt) {
  ++feedBodyCount_;
  rtpPts_ = rtpClock_.Unwrap(pkt.Header.Timestamp);
  if (isStartPositionFn(pkt)) {
    (void)demuxer_.Input(takeGathered());
    // The previous unit has been taken out by now, so this packet is the first of a new one, and a
    // gap before it no longer matters.
    orderList_.InsertOrder(pkt);
    afterGap_ = false;
    return {};
  }
  if (orderList_.Empty() && !afterGap_) return {};  // a unit whose start was never seen
  if (orderList_.Full()) {
    // A unit that never ends: drop it rather than grow; the next unit start begins afresh.
    log_.Warnf("ps unit too large, dropped. packets={}", orderList_.Len());
    // With the list empty, packets that do not start a unit are ignored again, unless a gap was
    // skipped since the last start.
    orderList_.Reset();
    return {};
  }
  orderList_.InsertOrder(pkt);
  return {};
}

void PsUnpacker::avPacket(base::AvPacketPt pt, base::SharedBytes payload, int64_t pts, int64_t dts, bool onePacket) {
  if (!onAvPacket_) return;
  base::AvPacket p;
  p.PayloadType = pt;
  p.Timestamp = dts;
  p.Pts = pts;
  p.OnePacket = onePacket;
  p.Payload = std::move(payload);
  onAvPacket_(std::move(p));
}

void PsUnpacker::OnFrame(base::SharedBytes frame, mpegps::PsStreamType cid, uint64_t pts, uint64_t dts) {
  ++onAvPacketCount_;
  const base::AvPacketPt pt = payloadTypeOf(cid);
  if (pt == base::AvPacketPtUnknown) return;
  // Comes ahead of the PTS handling, so frames held back here do not count as frames without PTS.
  if (isWaitKeyFrame_ && waitKeyFrame(pt, frame, pts, dts)) return;

  // Streams without PTS: after ten frames, the RTP clock stands in (as milliseconds).
  if (psPtsZeroTimes_ >= 0) {
    if (pts == 0) {
      ++psPtsZeroTimes_;
      // The first ten frames keep 0; from the eleventh on, 900000 ticks become 10000 ms. The max
      // keeps a negative clock from turning into a huge unsigned value.
      if (psPtsZeroTimes_ > 10) pts = dts = static_cast<uint64_t>(std::max<int64_t>(rtpPts_, 0) / 90);
    } else {
      psPtsZeroTimes_ = -1;
    }
  }

  if (pt == base::AvPacketPtAac || pt == base::AvPacketPtG711A || pt == base::AvPacketPtG711U) {
    avPacket(pt, std::move(frame), static_cast<int64_t>(pts), static_cast<int64_t>(dts));
    return;
  }
  // Only video is paced, and the sleep holds up the feeding thread.
  if (isTest_) pace(pts);
  onVideo(pt, std::move(frame), pts);
}

void PsUnpacker::pace(uint64_t pts) {
  if (!testStarted_) {
    testStarted_ = true;
    startRealTime_ = std::chrono::steady_clock::now();
    startPTS_ = pts;
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startRealTime_).count();
  // The unsigned difference is read as signed, so a PTS before the first one gives a negative lead
  // and no sleep. A frame 400 ms into the stream that comes after 320 ms sleeps for 80.
  const int64_t ahead = static_cast<int64_t>(pts - startPTS_) - elapsed;
  if (ahead > 10) std::this_thread::sleep_for(std::chrono::milliseconds(ahead));
}

void PsUnpacker::onVideo(base::AvPacketPt pt, base::SharedBytes frame, uint64_t pts) {
  const bool hevc = pt == base::AvPacketPtHevc;
  auto [pos, scLen] = mpegps::FindStartCode(frame.span(), 0);
  if (pos < 0) return;
  const size_t idx = static_cast<size_t>(pos + scLen);
  // The header takes one byte in H.264 and two in HEVC, and the byte after it is read below as
  // well.
  if (frame.size() < idx + (hevc ? 3 : 2)) return;
  bool opener;
  bool newPicture;
  if (!hevc) {
    const int t = frame[idx] & 0x1F;
    if (t == 7) sps_ = frame;
    if (t == 8) pps_ = frame;
    // These types can only stand ahead of a picture's first slice, so they end the picture under
    // way.
    opener = t == 6 || t == 7 || t == 8 || (t >= 14 && t <= 18);
    // A slice starts with the number of its first macroblock, and 0 is coded as a single 1 bit, so
    // a set top bit means the first slice of a picture. HEVC has a plain flag in the same place.
    newPicture = frame[idx + 1] & 0x80;
  } else {
    const int t = (frame[idx] >> 1) & 0x3F;
    // The six-bit layer id straddles both header bytes: its top bit is the last bit of the first
    // byte.
    const int layer = ((frame[idx] & 1) << 5) | (frame[idx + 1] >> 3);
    if (t == 33) sps_ = frame;
    if (t == 34) pps_ = frame;
    if (t == 32) vps_ = frame;
    opener = t == 32 || t == 33 || t == 34 ||
             (layer == 0 && (t == 39 || (t >= 41 && t <= 44) || t == 45 || (t >= 48 && t <= 55)));
    newPicture = frame[idx + 2] & 0x80;
  }
  if (opener) {
    // The waiting picture goes out first, which keeps the order and lets it use its own time
    // before prePts_ is overwritten.
    emitPicture(pt);
    prePts_ = pts;
    avPacket(pt, std::move(frame), static_cast<int64_t>(pts), static_cast<int64_t>(pts));
    return;
  }
  if (newPicture) {
    if (!videoBuf_.empty()) {
      // Must come before emitPicture, which empties videoBuf_.
      snapshot(pt);
      emitPicture(pt);
    }
    prePts_ = pts;
  }
  // Tested before the insert, so the buffer never exceeds 16 MiB. On overflow this frame is lost
  // together with what was gathered.
  if (videoBuf_.size() + frame.size() > kPsPictureMaxBytes) {
    log_.Warnf("picture too large, dropped. size={}", videoBuf_.size());
    videoBuf_.clear();
    return;
  }
  videoBuf_.insert(videoBuf_.end(), frame.begin(), frame.end());
}

void PsUnpacker::emitPicture(base::AvPacketPt pt) {
  if (videoBuf_.empty()) return;
  std::vector<uint8_t> buf;
  // Swapping hands the bytes over without a copy and leaves videoBuf_ empty before the callback
  // runs.
  buf.swap(videoBuf_);
  // A picture of several slices: a next stage that took it for one unit would glue the slices
  // into the first one, start codes and all.
  const auto [pos, scLen] = mpegps::FindStartCode(buf, 0);
  const bool one = pos < 0 || mpegps::FindStartCode(buf, static_cast<size_t>(pos + scLen)).first < 0;
  avPacket(pt, base::SharedBytes::Adopt(std::move(buf)), static_cast<int64_t>(prePts_), static_cast<int64_t>(prePts_),
           one);
}

void PsUnpacker::snapshot(base::AvPacketPt pt) {
  // Either start-code form: x264 writes its slices with three bytes, cameras mostly with four.
  const auto [pos, scLen] = mpegps::FindStartCode(videoBuf_, 0);
  if (pos < 0 || static_cast<size_t>(pos + scLen) >= videoBuf_.size()) return;
  const uint8_t h = videoBuf_[static_cast<size_t>(pos + scLen)];
  std::vector<uint8_t> snap;
  if (pt == base::AvPacketPtAvc) {
    // Only an IDR slice will do, such as 0x65 with type 5, and both parameter sets must have been
    // seen.
    if ((h & 0x1F) != 5 || sps_.empty() || pps_.empty()) return;
    snap.reserve(8 + sps_.size() + pps_.size() + videoBuf_.size());
    snap.insert(snap.end(), std::begin(kStartCode4), std::end(kStartCode4));
    snap.insert(snap.end(), sps_.begin(), sps_.end());
    snap.insert(snap.end(), std::begin(kStartCode4), std::end(kStartCode4));
    snap.insert(snap.end(), pps_.begin(), pps_.end());
  } else {
    // 0x26 gives type 19, the one HEVC type taken here.
    if (((h >> 1) & 0x3F) != 19 || vps_.empty() || sps_.empty() || pps_.empty()) return;
    auto head = hevc::BuildVpsSpsPps2Annexb(vps_.span(), sps_.span(), pps_.span());
    if (!head) return;
    snap = std::move(*head);
  }
  // Copied rather than moved, because emitPicture still needs the picture.
  snap.insert(snap.end(), videoBuf_.begin(), videoBuf_.end());
  auto b = base::SharedBytes::Adopt(std::move(snap));
  if (snapshotSink_) snapshotSink_(streamName_, std::move(b));
  else base::DefaultSnapCache().Set(streamName_, std::move(b));
}

// Returns true when the frame is to be dropped. At the first key frame it sends the stored
// parameter sets, stops waiting and returns false, so that OnFrame goes on with the key frame
// itself.
bool PsUnpacker::waitKeyFrame(base::AvPacketPt pt, const base::SharedBytes& frame, uint64_t pts, uint64_t dts) {
  const auto ipts = static_cast<int64_t>(pts), idts = static_cast<int64_t>(dts);
  if (pt == base::AvPacketPtAvc) {
    switch (mpegps::H264NaluType(frame.span())) {
      case 5:
        // A key frame without its parameter sets could not be decoded, so waiting goes on.
        if (sps_.empty() || pps_.empty()) return true;
        avPacket(pt, sps_, ipts, idts);
        avPacket(pt, pps_, ipts, idts);
        isWaitKeyFrame_ = false;
        return false;
      case 7: sps_ = frame; return true;
      case 8: pps_ = frame; return true;
      default: return true;
    }
  }
  if (pt == base::AvPacketPtHevc) {
    const int t = mpegps::H265NaluType(frame.span());
    // Types 16 to 23 are the HEVC random access pictures, a wider choice than the single type used
    // for snapshots.
    if (t >= 16 && t <= 23) {
      if (vps_.empty() || sps_.empty() || pps_.empty()) return true;
      avPacket(pt, vps_, ipts, idts);
      avPacket(pt, sps_, ipts, idts);
      avPacket(pt, pps_, ipts, idts);
      isWaitKeyFrame_ = false;
      return false;
    }
    if (t == 32) vps_ = frame;
    if (t == 33) sps_ = frame;
    if (t == 34) pps_ = frame;
    return true;
  }
  // Audio is dropped as well until video has begun.
  return true;
}

}  // namespace mediaserver
