#include "platform/expvar/expvar.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "lib/pkg/web/jsonx.h"

namespace expvar {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars;
};
Registry& Reg() {
  static Registry* r = new Registry();  // lives past static destruction
  return *r;
}
}  // namespace

void String::Set(std::string v) { std::atomic_store(&v_, std::make_shared<const std::string>(std::move(v))); }
std::string String::Value() const { return *std::atomic_load(&v_); }
std::string String::Text() const { return Quote(Value()); }

std::string Quote(std::string_view s) {
  std::string out;
  jsonx::AppendString(out, s);
  return out;
}

void Publish(std::string name, std::shared_ptr<Var> v) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (r.vars.contains(name)) {
    std::fprintf(stderr, "Reuse of exported var name: %s\n", name.c_str());
    std::abort();
  }
  r.vars.emplace(std::move(name), std::move(v));
}

Int& NewInt(std::string name) {
  auto v = std::make_shared<Int>();
  Publish(std::move(name), v);
  return *v;
}

String& NewString(std::string name) {
  auto v = std::make_shared<class String>();
  Publish(std::move(name), v);
  return *v;
}

std::shared_ptr<Var> Get(std::string_view name) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second;
}

std::string JSON() {
  std::vector<std::pair<std::string, std::shared_ptr<Var>>> vars;
  {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    vars.assign(r.vars.begin(), r.vars.end());
  }
  // Values may be computed, so they are read outside the lock.
  std::string out = "{\n";
  bool first = true;
  for (auto& [k, v] : vars) {
    if (!first) out += ",\n";
    first = false;
    jsonx::AppendString(out, k);
    out += ": ";
    out += v->Text();
  }
  out += "\n}\n";
  return out;
}

}  // namespace expvar
