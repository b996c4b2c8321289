// The HTTP side of the profiles, answered the way pprof clients expect: the profile as an
// attachment, errors as plain text with the X-Go-Pprof header.
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "platform/profiler/profiler.h"
#include "platform/profiler/symbols.h"

namespace profiler {

namespace {

void ServeError(http::Context& c, int status, std::string_view text) {
  c.Header("X-Go-Pprof", "1");
  c.Header("Content-Disposition", "");
  c.Header("X-Content-Type-Options", "nosniff");
  c.Data(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

void Attachment(http::Context& c, std::string_view name, std::string_view body) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  c.Data(200, "application/octet-stream", body);
}

// seconds: a positive whole number, else 30.
long long Seconds(const http::Context& c) {
  std::string q = c.Query("seconds");
  long long v = 0;
  auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), v);
  if (ec != std::errc() || p != q.data() + q.size() || v <= 0) return 30;
  return v;
}

}  // namespace

bool ServeCpuProfile(http::Context& c) {
  if (!CpuAvailable()) return false;
  long long sec = Seconds(c);
  if (sec > kMaxCpuSeconds) {
    ServeError(c, 400, fmt::format("profile duration exceeds the limit of {} seconds", kMaxCpuSeconds));
    return true;
  }
  // The answer must be written before the connection's write deadline.
  if (auto dl = c.Deadline(); dl && std::chrono::steady_clock::now() + std::chrono::seconds(sec) >= *dl) {
    ServeError(c, 400, "profile duration exceeds server's WriteTimeout");
    return true;
  }
  // Handlers run on the handler pool, so this thread may wait; a client that leaves ends it early.
  auto r = ProfileCpu(std::chrono::seconds(sec), [&c] { return c.Done(); });
  if (!r.error.empty()) {
    ServeError(c, 500, "Could not enable CPU profiling: " + r.error);
    return true;
  }
  Attachment(c, "profile", r.profile);
  return true;
}

void ServeSymbol(http::Context& c) {
  // pprof asks a few thousand addresses at most; a larger body is cut, not buffered whole.
  constexpr size_t kMaxAddresses = 1 << 16;
  std::string_view in = c.Method() == "POST" ? std::string_view(c.Body()) : std::string_view(c.Req().raw_query);
  std::vector<uint64_t> pcs;
  for (size_t n = 0; !in.empty() && n < kMaxAddresses; ++n) {
    size_t plus = in.find('+');
    std::string_view word = in.substr(0, plus);
    in.remove_prefix(plus == std::string_view::npos ? in.size() : plus + 1);
    int base = 10;
    if (word.starts_with("0x") || word.starts_with("0X")) {
      word.remove_prefix(2);
      base = 16;
    }
    uint64_t pc = 0;
    auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, base);
    if (ec != std::errc() || p != word.data() + word.size() || pc == 0) continue;
    pcs.push_back(pc);
  }
  auto names = SymbolsAt(pcs);
  std::string out = "num_symbols: 1\n";
  for (size_t i = 0; i < pcs.size(); ++i)
    if (names[i]) out += fmt::format("{:#x} {}\n", pcs[i], *names[i]);
  c.Header("X-Content-Type-Options", "nosniff");
  c.Data(200, "text/plain; charset=utf-8", out);
}

bool ServeHeapProfile(http::Context& c) {
  if (!HeapAvailable()) return false;
  std::string sample = HeapSample();
  // An empty profile would reach pprof as a parse error far from its cause.
  if (sample.empty())
    c.Data(500, "text/plain; charset=utf-8", "heap profile could not be taken\n");
  else
    Attachment(c, "heap", sample);
  return true;
}

}  // namespace profiler
