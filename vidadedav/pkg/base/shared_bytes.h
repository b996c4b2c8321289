// Immutable, reference-counted bytes: media payloads are shared by every holder of a message
// (GOP cache, subscribers, converters) and never copied per subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace base {

class SharedBytes {
 public:
  SharedBytes() = default;

  // A private copy of the given bytes.
  static SharedBytes Copy(std::span<const uint8_t> src) {
    if (src.empty()) return {};
    auto p = std::make_shared_for_overwrite<uint8_t[]>(src.size());
    std::memcpy(p.get(), src.data(), src.size());
    return SharedBytes(std::shared_ptr<const uint8_t>(std::move(p), p.get()), src.size());
  }
  static SharedBytes Copy(std::string_view s) {
    return Copy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Takes ownership of the vector without copying its bytes.
  static SharedBytes Adopt(std::vector<uint8_t>&& v) {
    if (v.empty()) return {};
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    const uint8_t* d = owner->data();
    size_t n = owner->size();
    return SharedBytes(std::shared_ptr<const uint8_t>(std::move(owner), d), n);
  }

  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return p_.get()[i]; }
  const uint8_t* begin() const { return p_.get(); }
  const uint8_t* end() const { return p_.get() + len_; }
  std::span<const uint8_t> span() const { return {p_.get(), len_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: views are the common use
  std::vector<uint8_t> ToVector() const { return {begin(), end()}; }

  // A view of part of the same bytes (shares ownership; no copy). Clamped to the size.
  SharedBytes Slice(size_t off, size_t len = SIZE_MAX) const {
    if (off >= len_) return {};
    if (len > len_ - off) len = len_ - off;
    return SharedBytes(std::shared_ptr<const uint8_t>(p_, p_.get() + off), len);
  }
  // How many holders share the underlying buffer (0 for empty bytes).
  long use_count() const { return p_.use_count(); }

 private:
  SharedBytes(std::shared_ptr<const uint8_t> p, size_t n) : p_(std::move(p)), len_(n) {}
  std::shared_ptr<const uint8_t> p_;
  size_t len_ = 0;
};

inline bool operator==(const SharedBytes& a, const SharedBytes& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace base
