// Session descriptions as GB28181 INVITEs carry them: RFC 4566 lines plus the y= (SSRC) and
// f= lines after the media sections. Decode reads a body, Encode writes one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sdp {

struct Origin {
  std::string Username;
  int64_t SessionID = 0;
  int64_t SessionVersion = 0;
  std::string NetworkType;
  std::string AddressType;
  std::string Address;
};

struct ConnectionData {
  std::string NetworkType;
  std::string AddressType;
  std::array<uint8_t, 16> IP{};  // IPv4 in its IPv4-mapped form
  bool HasIP = false;
  uint8_t TTL = 0;
  uint8_t Addresses = 0;
  bool Blank() const { return NetworkType.empty() && AddressType.empty() && !HasIP && !TTL && !Addresses; }
  bool IsV4() const;
  std::string IPString() const;
  // "192.168.1.10" or "fe80::1"; false when the text is no IP address.
  bool SetIP(std::string_view text);
};

struct Attribute {
  std::string Key;
  std::string Value;
};
using Attributes = std::vector<Attribute>;
// The value of the first attribute with the key, or empty.
std::string Value(const Attributes& a, std::string_view key);

using Bandwidths = std::map<std::string, int64_t>;

struct Encryption {
  std::string Method;
  std::string Key;
  bool Blank() const { return Method.empty() && Key.empty(); }
};

struct MediaDescription {
  std::string Type;
  int64_t Port = 0;
  int64_t PortsNumber = 0;
  std::string Protocol;
  std::vector<std::string> Formats;
};

struct Media {
  std::string Title;
  MediaDescription Description;
  ConnectionData Connection;
  sdp::Attributes Attributes;
  sdp::Encryption Encryption;
  sdp::Bandwidths Bandwidths;
  void AddAttribute(std::string key, const std::vector<std::string>& values = {});
};

// Times are Unix seconds, 0 for unset; spans are seconds.
struct Timing {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Repeat = 0;
  int64_t Active = 0;
  std::vector<int64_t> Offsets;
};

struct TimeZone {
  int64_t Start = 0;
  int64_t Offset = 0;
};

struct Message {
  int64_t Version = 0;
  sdp::Origin Origin;
  std::string Name;
  std::string Info;
  std::string Email;
  std::string Phone;
  std::string URI;
  ConnectionData Connection;
  sdp::Attributes Attributes;
  std::vector<Media> Medias;
  sdp::Encryption Encryption;
  sdp::Bandwidths Bandwidths;
  std::vector<sdp::Timing> Timing;
  std::vector<TimeZone> TZAdjustments;
  std::string SSRC;  // y=, exactly as written
};

// Error texts are the context, outermost first, each followed by ": ", then the root.
std::expected<Message, std::string> Decode(std::string_view body);
// Lines ended by CR LF; y= always, f= from the last media's "f" attribute when not empty.
std::string Encode(const Message& m);

}  // namespace sdp
