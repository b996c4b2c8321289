// RTMP messages of a stream into RTP packets for a WebRTC player's tracks: H.264 and Opus
// through the RTP packers, G.711 in 20 ms packets, H.265 for Safari in its own flag-byte
// packetisation. Video is stamped with its presentation time; pictures that a player which
// does not reorder cannot show (non-reference B pictures, and any shown before a picture decoded
// ahead of it, as a B-pyramid's reference B) are left out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/rtprtcp/rtp_packer.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace rtc {

using vornikerrors::Error;

extern const Error ErrPacketizeFailed;  // "Packetize failed"

using RtpBytes = std::vector<std::vector<uint8_t>>;

class IRtpEncoder {
 public:
  virtual ~IRtpEncoder() = default;
  // No packet (and no error) when the message has nothing to send now: a picture left out,
  // audio samples still gathering for a packet.
  virtual std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) = 0;
};

class Packer {
 public:
  // "H264", "PCMA", "PCMU", "OPUS", "SafariHevc"; any other name makes a packer without encoder.
  static Packer New(std::string_view name, std::span<const uint8_t> vps, std::span<const uint8_t> sps,
                    std::span<const uint8_t> pps);
  bool Valid() const { return enc_ != nullptr; }
  std::expected<RtpBytes, Error> Encode(const base::RtmpMsg& msg) {
    if (!enc_) return std::unexpected(ErrPacketizeFailed);
    return enc_->Encode(msg);
  }

 private:
  std::unique_ptr<IRtpEncoder> enc_;
};

// The RTP packets of one message, shared by every player of the stream.
using SharedRtp = std::shared_ptr<const RtpBytes>;

// One packetisation per stream, codec and parameter sets, shared by the stream's players: a
// message is packetised once, and each player only stamps its own sequence numbers, SSRC and
// SRTP on a copy of each packet. The last messages are kept so that players a little behind
// (a new player fed the cached GOP) still find them.
class SharedPacker {
 public:
  // The packer of that stream and codec; made on first use, gone with its last player.
  static std::shared_ptr<SharedPacker> For(std::string_view streamKey, std::string_view name,
                                           std::span<const uint8_t> vps, std::span<const uint8_t> sps,
                                           std::span<const uint8_t> pps);
  SharedPacker(Packer p, size_t keep) : packer_(std::move(p)), ring_(keep) {}
  bool Valid() const { return packer_.Valid(); }
  // Null on "Packetize failed"; empty when the message has nothing to send now.
  SharedRtp Encode(const base::RtmpMsg& msg);

 private:
  struct Entry {
    base::SharedBytes payload;  // held so that its address cannot be reused while cached
    uint32_t ts = 0;
    SharedRtp pkts;
  };
  std::mutex mu_;
  Packer packer_;
  std::vector<Entry> ring_;
  size_t next_ = 0;
};

}  // namespace rtc
