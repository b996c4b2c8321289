// Error values of the stream server. A fixed error is made once and compared by identity;
// wrapping makes a new value whose cause chain still holds the fixed one.
#pragma once

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace vornikerrors {

class Error {
 public:
  Error() = default;  // no error

  // A new error value with its own identity (fixed errors are made this way, once).
  static Error New(std::string text);
  // A new error whose text is given in full and whose cause is `cause` (the %w form).
  static Error WithCause(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // The error's text; empty for no error.
  const std::string& Text() const;
  const Error& Cause() const;

  // True when this error or one of its causes is `target` (identity, not text).
  bool Is(const Error& target) const;
  // Identity of the very value (not its causes).
  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The base name of a source path (the part after its last "/").
std::string_view BaseName(std::string_view path);

// Adds the caller's file base name and line: "<text>(<file>:<line>)", or with extra texts
// "<text>([<t1> <t2>] <file>:<line>)". No error stays no error.
Error Wrap(Error err, std::source_location loc = std::source_location::current());
Error Wrap(Error err, std::initializer_list<std::string_view> extras,
           std::source_location loc = std::source_location::current());
Error WrapList(Error err, const std::vector<std::string>& extras, std::source_location loc);

// The first error that is set, or no error.
Error CombineErrors(std::initializer_list<Error> errs);

}  // namespace vornikerrors
