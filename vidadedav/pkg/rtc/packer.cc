#include "vidadedav/pkg/rtc/packer.h"

#include <openssl/rand.h>

#include <array>
#include <map>
#include <utility>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/base/av_packet.h"
#include "vidadedav/utils/bits/ebsp_reader.h"

namespace rtc {

const Error ErrPacketizeFailed = Error::New("Packetize failed");

namespace {

std::expected<RtpBytes, Error> PackTail(rtprtcp::RtpPacker& packer, uint32_t ms, std::span<const uint8_t> frame) {
  base::AvPacket pkt;
  pkt.PayloadType = 0;
  pkt.Timestamp = ms;
  pkt.Payload = base::SharedBytes::Copy(frame);
  RtpBytes out;
  for (auto& p : packer.Pack(pkt)) {
    auto s = p.Raw.span();
    if (s.size() >= 12) out.emplace_back(s.begin(), s.end());
  }
  if (out.empty()) return std::unexpected(ErrPacketizeFailed);
  return out;
}

void Append(std::vector<uint8_t>& b, std::span<const uint8_t> start, std::span<const uint8_t> nal) {
  b.insert(b.end(), start.begin(), start.end());
  b.insert(b.end(), nal.begin(), nal.end());
}

// A 12-byte RTP header (version 2, SSRC 0) and the payload.
std::vector<uint8_t> RtpPacket(uint8_t pt, bool marker, uint16_t seq, uint32_t ts, std::span<const uint8_t> payload,
                               size_t reserve = 0) {
  std::vector<uint8_t> p(12);
  p.reserve(12 + reserve + payload.size());
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | pt);
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int k = 0; k < 4; k++) p[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A non-reference B picture: nothing else is predicted from it, so a player may go without
// it. Browsers' WebRTC decoders do not reorder pictures; without these the rest of a stream
// with B-frames plays in order (reference B pictures of a pyramid still need reordering).
bool AvcNonRefB(std::span<const uint8_t> nal) {
  if (nal.size() < 2 || (nal[0] & 0x60) != 0) return false;
  uint8_t type = nal[0] & 0x1F;
  if (type != 1) return false;
  bits::EBSPReader r(nal.subspan(1));
  r.ReadExpGolomb();  // first_mb_in_slice
  uint64_t sliceType = r.ReadExpGolomb();
  return !r.Err() && sliceType % 5 == 1;
}

// num_extra_slice_header_bits of an H.265 PPS, or -1.
int HevcExtraSliceBits(std::span<const uint8_t> pps) {
  if (pps.size() < 3) return -1;
  bits::EBSPReader r(pps.subspan(2));
  r.ReadExpGolomb();  // pps_pic_parameter_set_id
  r.ReadExpGolomb();  // pps_seq_parameter_set_id
  r.Read(2);          // dependent_slice_segments_enabled_flag, output_flag_present_flag
  auto n = static_cast<int>(r.Read(3));
  return r.Err() ? -1 : n;
}

// The first slice segment of a sub-layer non-reference picture (TRAIL_N, TSA_N, STSA_N,
// RADL_N, RASL_N) coded as B.
bool HevcNonRefB(std::span<const uint8_t> nal, int extraBits) {
  if (nal.size() < 3 || extraBits < 0) return false;
  uint8_t type = (nal[0] >> 1) & 0x3F;
  if (type > 14 || type % 2 != 0) return false;
  bits::EBSPReader r(nal.subspan(2));
  if (r.ReadFlag() != 1) return false;  // first_slice_segment_in_pic_flag
  r.ReadExpGolomb();                    // slice_pic_parameter_set_id
  r.Read(extraBits);                    // slice_reserved_flag[]
  uint64_t sliceType = r.ReadExpGolomb();
  return !r.Err() && sliceType == 0;
}

// Whether a picture is shown before one decoded ahead of it: a reference B picture of a
// pyramid comes after the P picture shown after it. A player that does not reorder cannot show
// it (its RTP time would go back: libwebrtc drops such a frame and then every frame after it
// until the next key frame), so it is left out with the non-reference ones. The pictures of the
// last second are kept by their own times, not by arrival, so that a player fed an older GOP
// gets the same choice.
class ShownLate {
 public:
  bool Check(uint32_t dts, uint32_t pts) {
    bool late = false;
    for (const auto& e : seen_) {
      auto ahead = static_cast<int32_t>(dts - e.dts);
      if (e.used && ahead > 0 && ahead <= 1000 && static_cast<int32_t>(e.pts - pts) > 0) late = true;
    }
    for (const auto& e : seen_)
      if (e.used && e.dts == dts) return late;
    seen_[next_] = {dts, pts, true};
    next_ = (next_ + 1) % seen_.size();
    return late;
  }

 private:
  struct Seen {
    uint32_t dts = 0, pts = 0;
    bool used = false;
  };
  std::array<Seen, 16> seen_{};
  size_t next_ = 0;
};

class H264RtpEncoder final : public IRtpEncoder {
 public:
  H264RtpEncoder(std::span<const uint8_t> sps, std::span<const uint8_t> pps)
      : sps_(sps.begin(), sps.end()),
        pps_(pps.begin(), pps.end()),
        packer_(rtprtcp::NewRtpPacker(
            rtprtcp::NewRtpPackerPayloadAvc({[](auto& o) { o.Typ = rtprtcp::AvcHevcTypeAnnexb; }}), 90000, 0)) {}

  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) override {
    auto body = msg.Payload.span();
    if (body.size() < 5) return std::unexpected(ErrPacketizeFailed);
    static constexpr uint8_t kStart[] = {0, 0, 1};
    std::vector<uint8_t> annexb;
    bool firstSlice = true, drop = false, params = false, key = false;
    Error err = avc::IterateNaluAvcc(body.subspan(5), [&](std::span<const uint8_t> nal) {
      if (nal.empty()) return;
      uint8_t type = nal[0] & 0x1F;
      if (type == 6) return;  // SEI
      params = params || type == 7 || type == 8;
      if ((type == 1 || type == 5) && std::exchange(firstSlice, false)) drop = AvcNonRefB(nal);
      if (type == 5) {
        key = true;
        Append(annexb, kStart, sps_);
        Append(annexb, kStart, pps_);
      }
      Append(annexb, kStart, nal);
    });
    if (err || annexb.empty()) return std::unexpected(ErrPacketizeFailed);
    bool late = !firstSlice && late_.Check(msg.Dts(), msg.Pts());
    // Parameter sets in band must reach the player whatever picture brings them.
    if ((drop || (late && !key)) && !params) return RtpBytes{};
    // RTP time is the presentation time: players show frames by it.
    return PackTail(*packer_, msg.Pts(), annexb);
  }

 private:
  std::vector<uint8_t> sps_, pps_;
  std::unique_ptr<rtprtcp::RtpPacker> packer_;
  ShownLate late_;
};

// G.711: the samples of the tag bodies (after their one-byte audio header) as one run, sent
// in packets of 20 ms whatever the size of the frames that bring them. The run goes on while
// each frame starts about where the one before it ended (by the frames' own times, which are
// rounded to milliseconds); a gap or a jump back starts a new run.
class G711RtpEncoder final : public IRtpEncoder {
 public:
  static constexpr size_t kSamples = 160;          // 20 ms at 8 kHz, one byte a sample
  static constexpr int32_t kJitter = 400;          // 50 ms
  static constexpr int32_t kBehind = 10 * 8000;    // a frame up to 10 s back was sent already

  G711RtpEncoder() { RAND_bytes(reinterpret_cast<unsigned char*>(&seq_), sizeof seq_); }

  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) override {
    auto body = msg.Payload.span();
    if (body.size() < 2) return std::unexpected(ErrPacketizeFailed);
    auto samples = body.subspan(1);
    uint32_t at = msg.Header.TimestampAbs * 8u;  // the frame's first sample on the 8 kHz clock
    if (started_) {
      // A player behind the others (fed a cached GOP) asks for a frame the run has.
      auto back = static_cast<int32_t>(at - lastAt_);
      if (back <= 0 && back > -kBehind) return RtpBytes{};
    }
    auto gap = static_cast<int32_t>(at - lastEnd_);
    if (!started_ || gap > kJitter || gap < -kJitter) {
      pending_.clear();
      runTs_ = at;
      started_ = true;
      marker_ = true;
    }
    lastAt_ = at;
    lastEnd_ = at + static_cast<uint32_t>(samples.size());
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    RtpBytes out;
    size_t off = 0;
    for (; pending_.size() - off >= kSamples; off += kSamples) {
      out.push_back(RtpPacket(0, std::exchange(marker_, false), seq_++, runTs_,
                              std::span(pending_).subspan(off, kSamples)));
      runTs_ += kSamples;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(off));
    return out;
  }

 private:
  std::vector<uint8_t> pending_;  // samples not sent yet; the first is at runTs_
  uint32_t runTs_ = 0;
  uint32_t lastAt_ = 0, lastEnd_ = 0;  // the last frame's start and end by its own time
  uint16_t seq_ = 0;
  bool started_ = false;
  bool marker_ = false;  // the first packet of a run
};

// Opus: the tag body after its one-byte audio header is the frame.
class OpusRtpEncoder final : public IRtpEncoder {
 public:
  OpusRtpEncoder() : packer_(rtprtcp::NewRtpPacker(std::make_unique<rtprtcp::RtpPackerPayloadOpus>(), 48000, 0)) {}
  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) override {
    auto body = msg.Payload.span();
    if (body.size() < 2) return std::unexpected(ErrPacketizeFailed);
    return PackTail(*packer_, msg.Header.TimestampAbs, body.subspan(1));
  }

 private:
  std::unique_ptr<rtprtcp::RtpPacker> packer_;
};

class SafariHevcRtpEncoder final : public IRtpEncoder {
 public:
  SafariHevcRtpEncoder(std::span<const uint8_t> vps, std::span<const uint8_t> sps, std::span<const uint8_t> pps)
      : vps_(vps.begin(), vps.end()),
        sps_(sps.begin(), sps.end()),
        pps_(pps.begin(), pps.end()),
        extraBits_(HevcExtraSliceBits(pps)) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&seqId_), sizeof seqId_);
  }

  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) override {
    if (tsBase_ == -1) tsBase_ = msg.Header.TimestampAbs;
    auto body = msg.Payload.span();
    // Classic tags carry the units behind 5 bytes; enhanced ("hvc1") coded frames behind 8 or 5.
    size_t skip = msg.IsEnhanced() ? static_cast<size_t>(msg.GetEnchanedHevcNaluIndex()) : 5;
    if (skip == 0 || body.size() < skip) return std::unexpected(ErrPacketizeFailed);
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> buf;
    bool key = false, firstSlice = true, drop = false, params = false;
    Error err = avc::IterateNaluAvcc(body.subspan(skip), [&](std::span<const uint8_t> nal) {
      if (nal.empty()) return;
      uint8_t type = (nal[0] >> 1) & 0x3F;
      if (type == 39) return;  // prefix SEI
      params = params || (type >= 32 && type <= 34);
      if (type == 34) extraBits_ = HevcExtraSliceBits(nal);
      if (type < 32 && std::exchange(firstSlice, false)) drop = HevcNonRefB(nal, extraBits_);
      if (type >= 16 && type <= 23) {
        key = true;
        Append(buf, kStart, vps_);
        Append(buf, kStart, sps_);
        Append(buf, kStart, pps_);
      }
      Append(buf, kStart, nal);
    });
    if (err || buf.empty()) return std::unexpected(ErrPacketizeFailed);
    bool late = !firstSlice && late_.Check(msg.Dts(), msg.Pts());
    if ((drop || (late && !key)) && !params) return RtpBytes{};
    size_t len = buf.size();
    size_t n = len / 1200 + 1;
    size_t base = len / n, extra = len % n;
    uint32_t ts = static_cast<uint32_t>((static_cast<int64_t>(msg.Pts()) - tsBase_) * 90);
    RtpBytes out;
    size_t off = 0;
    for (size_t i = 0; i < n; i++) {
      // The last `extra` pieces carry one byte more.
      size_t sz = base + (i >= n - extra ? 1 : 0);
      const uint8_t flag = static_cast<uint8_t>((key ? 1 : 0) | (i == 0 ? 2 : 0));
      auto p = RtpPacket(98, i + 1 == n, seqId_++, ts, std::span(&flag, 1), sz);
      p.insert(p.end(), buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + sz));
      off += sz;
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::vector<uint8_t> vps_, sps_, pps_;
  int extraBits_;
  ShownLate late_;
  uint16_t seqId_ = 0;
  int64_t tsBase_ = -1;
};

}  // namespace

Packer Packer::New(std::string_view name, std::span<const uint8_t> vps, std::span<const uint8_t> sps,
                   std::span<const uint8_t> pps) {
  Packer p;
  if (name == "H264") {
    p.enc_ = std::make_unique<H264RtpEncoder>(sps, pps);
  } else if (name == "PCMA" || name == "PCMU") {
    p.enc_ = std::make_unique<G711RtpEncoder>();
  } else if (name == "OPUS") {
    p.enc_ = std::make_unique<OpusRtpEncoder>();
  } else if (name == "SafariHevc") {
    p.enc_ = std::make_unique<SafariHevcRtpEncoder>(vps, sps, pps);
  }
  return p;
}

std::shared_ptr<SharedPacker> SharedPacker::For(std::string_view streamKey, std::string_view name,
                                                std::span<const uint8_t> vps, std::span<const uint8_t> sps,
                                                std::span<const uint8_t> pps) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<SharedPacker>> packers;
  std::string key(streamKey);
  for (auto part : {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()), vps, sps, pps}) {
    key += '\0';
    key.append(part.begin(), part.end());
  }
  std::lock_guard lk(mu);
  std::erase_if(packers, [](const auto& kv) { return kv.second.expired(); });
  auto& w = packers[key];
  if (auto p = w.lock()) return p;
  // A GOP of 4 s at 30 fps for video; 20 ms audio frames over the same span.
  bool video = name == "H264" || name == "SafariHevc";
  auto p = std::make_shared<SharedPacker>(Packer::New(name, vps, sps, pps), video ? 128 : 256);
  w = p;
  return p;
}

SharedRtp SharedPacker::Encode(const base::RtmpMsg& msg) {
  std::lock_guard lk(mu_);
  // Newest first: players that keep up find their message at once.
  for (size_t i = 1; i <= ring_.size(); i++) {
    const Entry& e = ring_[(next_ + ring_.size() - i) % ring_.size()];
    if (!e.pkts) break;
    if (e.payload.data() == msg.Payload.data() && e.payload.size() == msg.Payload.size() &&
        e.ts == msg.Header.TimestampAbs)
      return e.pkts;
  }
  auto r = packer_.Encode(msg);
  if (!r) return nullptr;
  // Kept also when empty (a frame left out, audio still gathering): asked again, it must not
  // be packetised twice.
  auto pkts = std::make_shared<const RtpBytes>(std::move(*r));
  ring_[next_] = {msg.Payload, msg.Header.TimestampAbs, pkts};
  next_ = (next_ + 1) % ring_.size();
  return pkts;
}

}  // namespace rtc
