// The ICE-lite side of one peer connection (RFC 8445 section 2.5): we answer the peer's
// connectivity checks and never send our own. A check passes only with our ufrag first in
// USERNAME and MESSAGE-INTEGRITY under our password.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vidadedav/pkg/rtc/stun.h"

namespace rtc {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  static IceCredentials Random();  // 8 and 24 characters from the ICE character set
};

struct IceCheckResult {
  std::vector<uint8_t> reply;  // the answer to send back to the sender, empty: none
  bool passed = false;         // a valid binding request: the sender's address is usable
  bool nominated = false;      // it carried USE-CANDIDATE
};

class IceLiteAgent {
 public:
  IceLiteAgent(IceCredentials local, std::string remoteUfrag)
      : local_(std::move(local)), remoteUfrag_(std::move(remoteUfrag)) {}

  // One STUN datagram from `from`.
  IceCheckResult OnStun(const StunMessage& m, const StunAddress& from) const;
  const IceCredentials& Local() const { return local_; }

 private:
  IceCredentials local_;
  std::string remoteUfrag_;
};

// The local ufrag of a check's USERNAME ("local:remote"), how the shared port finds its peer.
std::string_view LocalUfragOf(const StunMessage& m);

}  // namespace rtc

namespace rtc {

// ICE over TCP (RFC 6544 section 3, RFC 4571): each datagram travels behind a 16-bit
// big-endian length. One fixed buffer of two longest frames: the socket reads into Space()
// and every complete frame is taken with Next() before the next read.
class TcpFramer {
 public:
  static constexpr size_t kMaxFrame = 2048;  // a longer frame ends the connection
  static constexpr size_t kBuffer = 2 * (kMaxFrame + 2);

  // Where the next read goes; never empty once the complete frames were taken.
  std::span<uint8_t> Space();
  // n bytes were read into Space(); false when a frame is longer than kMaxFrame.
  bool Commit(size_t n);
  // Copies in through Space() and Commit(); false when it does not fit or a frame is too long.
  bool Feed(std::span<const uint8_t> in);
  // The next complete frame (valid until the next Space()), frames of length 0 skipped.
  std::optional<std::span<const uint8_t>> Next();
  static std::vector<uint8_t> Frame(std::span<const uint8_t> datagram);

 private:
  std::vector<uint8_t> buf_;  // kBuffer bytes once the first read comes
  size_t start_ = 0;          // the first byte not yet taken
  size_t end_ = 0;            // one past the last byte read
  size_t scan_ = 0;           // the next length field not yet checked
  bool bad_ = false;
};

}  // namespace rtc
