// Process variables: named values published once and served together as one JSON object
// ("/debug/vars"). A value is either stored (Int, String) or computed on every read (Func).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace expvar {

// Anything that can render itself as JSON text.
class Var {
 public:
  virtual ~Var() = default;
  virtual std::string Text() const = 0;  // JSON text of the value
};

class Int final : public Var {
 public:
  void Add(std::int64_t d) { v_.fetch_add(d, std::memory_order_relaxed); }
  void Set(std::int64_t v) { v_.store(v, std::memory_order_relaxed); }
  std::int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  std::string Text() const override { return std::to_string(Value()); }

 private:
  std::atomic<std::int64_t> v_{0};
};

class String final : public Var {
 public:
  void Set(std::string v);
  std::string Value() const;
  std::string Text() const override;  // quoted JSON string

 private:
  std::shared_ptr<const std::string> v_ = std::make_shared<const std::string>();
};

// Computed on each read; the function returns JSON text.
class Func final : public Var {
 public:
  explicit Func(std::function<std::string()> f) : f_(std::move(f)) {}
  std::string Text() const override { return f_(); }

 private:
  std::function<std::string()> f_;
};

// Publishes v under name. Publishing a name twice is a misuse and aborts with
// "Reuse of exported var name: <name>".
void Publish(std::string name, std::shared_ptr<Var> v);
// Publish-and-return helpers.
Int& NewInt(std::string name);
String& NewString(std::string name);
// The published variable, or null.
std::shared_ptr<Var> Get(std::string_view name);
// Every variable as one JSON object, keys in sorted order.
std::string JSON();

// JSON string literal of s (for Func values).
std::string Quote(std::string_view s);

}  // namespace expvar
