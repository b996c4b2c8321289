/*
 * Represents an error as a shared, immutable node holding a text and a cause, with a null node
 * meaning success. Wrapping puts a new node in front of the old one, so the text grows while the
 * original stays reachable for identity checks.
 */
#include "vidadedav/utils/vornikerrors/error.h"

#include "vidadedav/utils/vornikerrors/io.h"

namespace vornikerrors {

namespace {
// Text and Cause return references, so a null error needs lasting objects to refer to.
const std::string kEmpty;
const Error kNoError;
}  // namespace

// Each New makes a distinct node, so another error with the text "EOF" would not match this one.
const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrShortBuffer = Error::New("short buffer");
const Error ErrTimeout = Error::New("i/o timeout");

Error Error::New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), Error()})); }

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause)}));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }
const Error& Error::Cause() const { return node_ ? node_->cause : kNoError; }

bool Error::Is(const Error& target) const {
  // The walk below never meets a null node, so success is matched here, and only with success.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get())
    if (n == target.node_.get()) return true;
  return false;
}

std::string_view BaseName(std::string_view path) {
  auto p = path.rfind('/');
  return p == std::string_view::npos ? path : path.substr(p + 1);
}

static Error WrapImpl(Error err, const std::string_view* extras, size_t n, bool with_extras,
                      std::source_location loc) {
  // Success passes through, so a result can be wrapped without testing it first.
  if (!err) return err;
  std::string text = err.Text();
  text += '(';
  // For "EOF" with extras x and y, from a.cc at 12, the text becomes "EOF([x y] a.cc:12)"; without
  // extras it is "EOF(a.cc:12)".
  if (with_extras) {
    text += '[';
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ' ';
      text += extras[i];
    }
    text += "] ";
  }
  text += BaseName(loc.file_name());
  text += ':';
  text += std::to_string(loc.line());
  text += ')';
  // The text already includes the cause's, so repeated wrapping appends one location after
  // another.
  return Error::WithCause(std::move(text), std::move(err));
}

Error Wrap(Error err, std::source_location loc) { return WrapImpl(std::move(err), nullptr, 0, false, loc); }

Error Wrap(Error err, std::initializer_list<std::string_view> extras, std::source_location loc) {
  return WrapImpl(std::move(err), extras.begin(), extras.size(), extras.size() > 0, loc);
}

Error WrapList(Error err, const std::vector<std::string>& extras, std::source_location loc) {
  // The views point into extras, which outlives the call below.
  std::vector<std::string_view> v(extras.begin(), extras.end());
  return WrapImpl(std::move(err), v.data(), v.size(), !v.empty(), loc);
}

// Argument order decides which error is kept; later ones are dropped.
Error CombineErrors(std::initializer_list<Error> errs) {
  for (const auto& e : errs)
    if (e) return e;
  return Error();
}

}  // namespace vornikerrors
