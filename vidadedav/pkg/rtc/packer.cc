#include "vidadedav/pkg/rtc/packer.h"

#include <openssl/rand.h>

#include <map>

#include "vidadedav/pkg/avc/nalu.h"
#include "vidadedav/pkg/base/av_packet.h"

namespace rtc {

const Error ErrPacketizeFailed = Error::New("Packetize failed");

namespace {

std::expected<RtpBytes, Error> PackTail(rtprtcp::RtpPacker& packer, const base::RtmpMsg& msg,
                                        std::span<const uint8_t> frame) {
  base::AvPacket pkt;
  pkt.PayloadType = 0;
  pkt.Timestamp = msg.Header.TimestampAbs;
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
    Error err = avc::IterateNaluAvcc(body.subspan(5), [&](std::span<const uint8_t> nal) {
      if (nal.empty()) return;
      uint8_t type = nal[0] & 0x1F;
      if (type == 6) return;  // SEI
      if (type == 5) {
        Append(annexb, kStart, sps_);
        Append(annexb, kStart, pps_);
      }
      Append(annexb, kStart, nal);
    });
    if (err || annexb.empty()) return std::unexpected(ErrPacketizeFailed);
    return PackTail(*packer_, msg, annexb);
  }

 private:
  std::vector<uint8_t> sps_, pps_;
  std::unique_ptr<rtprtcp::RtpPacker> packer_;
};

// G.711 and Opus: the tag body after its one-byte audio header is the frame.
class AudioRtpEncoder final : public IRtpEncoder {
 public:
  AudioRtpEncoder(std::unique_ptr<rtprtcp::IRtpPackerPayload> payload, int clockRate)
      : packer_(rtprtcp::NewRtpPacker(std::move(payload), clockRate, 0)) {}
  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) override {
    auto body = msg.Payload.span();
    if (body.size() < 2) return std::unexpected(ErrPacketizeFailed);
    return PackTail(*packer_, msg, body.subspan(1));
  }

 private:
  std::unique_ptr<rtprtcp::RtpPacker> packer_;
};

class SafariHevcRtpEncoder final : public IRtpEncoder {
 public:
  SafariHevcRtpEncoder(std::span<const uint8_t> vps, std::span<const uint8_t> sps, std::span<const uint8_t> pps)
      : vps_(vps.begin(), vps.end()), sps_(sps.begin(), sps.end()), pps_(pps.begin(), pps.end()) {
    RAND_bytes(reinterpret_cast<unsigned char*>(&seqId_), sizeof seqId_);
  }

  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) override {
    if (tsBase_ == -1) tsBase_ = msg.Header.TimestampAbs;
    auto body = msg.Payload.span();
    if (body.size() < 5) return std::unexpected(ErrPacketizeFailed);
    static constexpr uint8_t kStart[] = {0, 0, 0, 1};
    std::vector<uint8_t> buf;
    bool key = false;
    Error err = avc::IterateNaluAvcc(body.subspan(5), [&](std::span<const uint8_t> nal) {
      if (nal.empty()) return;
      uint8_t type = (nal[0] >> 1) & 0x3F;
      if (type == 39) return;  // prefix SEI
      if (type >= 16 && type <= 23) {
        key = true;
        Append(buf, kStart, vps_);
        Append(buf, kStart, sps_);
        Append(buf, kStart, pps_);
      }
      Append(buf, kStart, nal);
    });
    if (err || buf.empty()) return std::unexpected(ErrPacketizeFailed);
    size_t len = buf.size();
    size_t n = len / 1200 + 1;
    size_t base = len / n, extra = len % n;
    uint32_t ts = static_cast<uint32_t>((static_cast<int64_t>(msg.Header.TimestampAbs) - tsBase_) * 90);
    RtpBytes out;
    size_t off = 0;
    for (size_t i = 0; i < n; i++) {
      // The last `extra` pieces carry one byte more.
      size_t sz = base + (i >= n - extra ? 1 : 0);
      std::vector<uint8_t> p(12);
      p[0] = 0x80;
      p[1] = static_cast<uint8_t>((i + 1 == n ? 0x80 : 0) | 98);
      p[2] = static_cast<uint8_t>(seqId_ >> 8);
      p[3] = static_cast<uint8_t>(seqId_);
      seqId_++;
      for (int k = 0; k < 4; k++) p[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
      p.push_back(static_cast<uint8_t>((key ? 1 : 0) | (i == 0 ? 2 : 0)));
      p.insert(p.end(), buf.begin() + static_cast<long>(off), buf.begin() + static_cast<long>(off + sz));
      off += sz;
      out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::vector<uint8_t> vps_, sps_, pps_;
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
    p.enc_ = std::make_unique<AudioRtpEncoder>(std::make_unique<rtprtcp::RtpPackerPayloadPcm>(), 8000);
  } else if (name == "OPUS") {
    p.enc_ = std::make_unique<AudioRtpEncoder>(std::make_unique<rtprtcp::RtpPackerPayloadOpus>(), 48000);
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
  auto pkts = std::make_shared<const RtpBytes>(std::move(*r));
  ring_[next_] = {msg.Payload, msg.Header.TimestampAbs, pkts};
  next_ = (next_ + 1) % ring_.size();
  return pkts;
}

}  // namespace rtc
