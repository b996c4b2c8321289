// The wire form of each cached message (GOP cache, stream headers) made once for all the
// players that catch up while it is cached, instead of once per joining player: a thousand
// players joining a stream got a thousand chunked copies of its GOPs (CPU, and a burst of
// memory the allocator then kept). Every player gets the same bytes by reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/utils/connection/connection.h"

namespace logic::detail {

class CatchupForms {
 public:
  using Make = connection::Block (*)(const base::RtmpMsg&, bool alt);
  // The forms are dropped after this many messages in a row without a catch-up.
  static constexpr int kIdleMessages = 256;

  // The form of m (alt: the second form, e.g. enhanced), made by make on first demand; one
  // object serves one kind of form. Call during the fan-out of a message, before EndMessage.
  const connection::Block& Get(const base::RtmpMsg& m, bool alt, Make make);
  // After the fan-out of a message. Every catch-up walks the whole cache, so the forms that
  // this message's catch-ups did not ask for belong to messages that have left the cache and
  // are dropped; after kIdleMessages messages without a catch-up everything is dropped.
  void EndMessage();

  size_t Size() const { return forms_.size(); }

 private:
  // A message is known by its payload bytes and the header fields its forms carry. The entry
  // holds the payload, so those bytes cannot be freed and their address reused by another
  // message while the entry lives.
  struct Key {
    const uint8_t* data;
    size_t size;
    uint32_t ts;
    uint8_t type;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      size_t h = std::hash<const void*>()(k.data);
      return h ^ (k.size * 0x9E3779B97F4A7C15ull) ^ (size_t(k.ts) << 8) ^ k.type;
    }
  };
  struct Entry {
    base::SharedBytes payload;
    std::optional<connection::Block> plain, alt;
    uint32_t gen = 0;
  };

  std::unordered_map<Key, Entry, KeyHash> forms_;
  uint32_t gen_ = 1;
  bool used_ = false;
  int idle_ = 0;
};

}  // namespace logic::detail
