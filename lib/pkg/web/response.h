// How JSON routes answer: Success writes the bare result with 200; Fail writes the error
// envelope {"details", "msg", "reason", "trace_id"} (API errors) or {"trace_id"} with 400
// (any other error). WarpH binds a route's input, calls it and answers.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/pkg/web/error.h"
#include "lib/pkg/web/form.h"
#include "lib/pkg/web/jsonx.h"
#include "platform/http/context.h"

namespace web {

inline constexpr std::string_view kTraceIDKey = "TRACE_ID_KEY";
inline constexpr std::string_view kResponseErrKey = "responseErr";

// May change the error body before it is written.
using BodyAdjuster = std::function<void(nlohmann::json& body)>;

// The text of any error value: Text(), Error(), what(), message(), or the text itself.
template <class E>
std::string ErrorText(const E& e) {
  if constexpr (requires { e.Text(); }) return std::string(e.Text());
  else if constexpr (requires { e.Error(); }) return std::string(e.Error());
  else if constexpr (requires { e.what(); }) return std::string(e.what());
  else if constexpr (requires { e.message(); }) return std::string(e.message());
  else if constexpr (std::is_convertible_v<const E&, std::string_view>) return std::string(std::string_view(e));
  else static_assert(sizeof(E) == 0, "web: no text for this error type");
}

void FailErrorer(http::Context& c, const Errorer& err, const std::vector<BodyAdjuster>& adjust);
void FailPlain(http::Context& c, std::string_view text);

// Answers err: an Errorer with its HTTPCode and envelope; anything else 400 with the trace id
// only. The error's text goes to the request value "responseErr" either way.
template <class E, class... A>
void Fail(http::Context& c, const E& err, A&&... adjust) {
  if constexpr (std::is_base_of_v<Errorer, E>) {
    FailErrorer(c, err, std::vector<BodyAdjuster>{BodyAdjuster(std::forward<A>(adjust))...});
  } else {
    FailPlain(c, ErrorText(err));
  }
}

void SuccessJSON(http::Context& c, const nlohmann::json& v);
template <class T>
void Success(http::Context& c, const T& result) {
  if constexpr (jsonx::detail::IsJsonDom<T>) SuccessJSON(c, result);
  else c.JSONText(200, jsonx::Marshal(result));
}
// An answer already encoded: the connection sends the text from where it is, no copy (large
// listings).
void Success(http::Context& c, jsonx::Raw&& result);

// "" for none, Message() of an API error, else the error's own text.
inline std::string Message(std::nullptr_t) { return ""; }
inline std::string Message(const Errorer& e) { return e.Message(); }
template <class E>
  requires(!std::is_base_of_v<Errorer, E>)
std::string Message(const E& e) {
  return ErrorText(e);
}
template <class E>
std::string Message(const std::optional<E>& e) {
  return e ? Message(*e) : std::string();
}

void SetTraceID(http::Context& c, std::string id);
// Aborts when no trace id (text) was set.
std::string MustTraceID(const http::Context& c);

// A request-binding failure: a JSON decoding error or a text (query parsing, body limit).
struct BindError {
  std::optional<jsonx::DecodeError> json;
  std::string text;
  std::string Error() const { return json ? json->Error() : text; }
};

// Readable text of a binding failure ("格式错误 (位于 %d)", "正文不能为空", ...); nullopt for none.
std::optional<std::string> HanddleJSONErr(const std::optional<BindError>& err);

// The largest JSON body the binder decodes; API records are small, uploads bind themselves.
inline constexpr std::size_t kMaxJSONBody = 1 << 20;
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";
// Over the server's limit (cut off) or over kMaxJSONBody: no JSON record decodes from it.
inline bool JSONBodyTooLarge(const http::Context& c) { return c.BodyTooLarge() || c.Body().size() > kMaxJSONBody; }

// Binds the request into in: the query for GET; the JSON body for POST, PUT, PATCH and
// DELETE when the request has one (declared by its length or sent in chunks). No body binds
// nothing; a body over the server's limit or kMaxJSONBody is an error, never an empty record.
template <class In>
std::optional<BindError> Bind(http::Context& c, In& in) {
  std::string_view m = c.Method();
  if (m == "GET") {
    if constexpr (fn::Reflected<In>) {
      if (auto e = form::Bind(c.Queries(), in)) return BindError{std::nullopt, std::move(*e)};
    }
    return std::nullopt;
  }
  if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
    if (JSONBodyTooLarge(c)) return BindError{std::nullopt, std::string(kBodyTooLarge)};
    if (c.Body().empty()) return std::nullopt;
    if (auto r = jsonx::Unmarshal(c.Body(), in); !r) return BindError{std::move(r.error()), {}};
  }
  return std::nullopt;
}

namespace detail {
template <class F>
struct Callable : Callable<decltype(&F::operator())> {};
template <class R, class C, class In>
struct Callable<R (C::*)(http::Context&, In*) const> {
  using Result = R;
  using Input = In;
};
template <class R, class C, class In>
struct Callable<R (C::*)(http::Context&, In*)> {
  using Result = R;
  using Input = In;
};
template <class R, class In>
struct Callable<R (*)(http::Context&, In*)> {
  using Result = R;
  using Input = In;
};
template <class T>
constexpr bool HasNoFields() {
  if constexpr (fn::Reflected<T>) return std::tuple_size_v<std::remove_cvref_t<decltype(fn::Describe<T>::fields)>> == 0;
  else return std::is_empty_v<T>;
}
}  // namespace detail

// Route adapter: fn(http::Context&, In*) -> std::expected<Out, E>.
template <class F>
http::HandlerFunc WarpH(F fn) {
  using In = typename detail::Callable<std::decay_t<F>>::Input;
  using R = typename detail::Callable<std::decay_t<F>>::Result;
  return [fn = std::move(fn)](http::Context& c) mutable {
    In in{};
    if constexpr (!detail::HasNoFields<In>()) {
      if (auto err = Bind(c, in)) {
        Fail(c, ErrBadRequest.With(HanddleJSONErr(err).value_or("")));
        return;
      }
    }
    R r = fn(c, &in);
    if (!r) {
      Fail(c, r.error());
      return;
    }
    if constexpr (std::is_void_v<typename R::value_type>) c.JSONText(200, "null");
    else Success(c, std::move(*r));
  };
}

}  // namespace web
