// Error values of the ORM. Sentinels (ErrRecordNotFound, ErrDuplicatedKey, ...) are compared by
// code, so a wrapped error with more text still equals its sentinel.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace orm {

enum class Errc {
  kDatabase,        // any other database failure
  kRecordNotFound,  // a read that found no row
  kDuplicatedKey,   // unique-key violation
  kWhereEmpty,      // read/update/delete without a condition
  kInvalid,         // misuse: unknown column, bad identifier, bad value conversion
  kCanceled,        // the caller's stop token fired
  kConnection,      // cannot open or keep a connection
};

class Error {
 public:
  Error(Errc code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  Errc code() const { return code_; }
  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }
  // Same kind of failure (sentinel comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_; }

 private:
  Errc code_;
  std::string msg_;
};

inline const Error ErrRecordNotFound{Errc::kRecordNotFound, "record not found"};
inline const Error ErrDuplicatedKey{Errc::kDuplicatedKey, "duplicated key not allowed"};
inline const Error ErrWhereEmpty{Errc::kWhereEmpty, "where is empty"};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message(); }

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Errc code, std::string msg) { return std::unexpected(Error(code, std::move(msg))); }

}  // namespace orm
