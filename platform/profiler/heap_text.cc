/*
 * Reshapes a jemalloc heap dump in a single forward pass, using small parsers that each cut what
 * they read off the front of a shared view. An address line is held until the all-threads counts
 * after it arrive, and then both become one output line. Counts that come before any address line
 * are the totals. They belong in the header, so the header is put in front of the body at the end.
 */
#include "platform/profiler/heap_text.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace profiler {

namespace {

struct Counts {
  uint64_t objs = 0, bytes = 0, accObjs = 0, accBytes = 0;
};

// Needs at least one digit and fails on a value that overflows 64 bits. On success s starts at the
// first character after the number.
bool Number(std::string_view& s, uint64_t& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

bool Skip(std::string_view& s, char c) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// "  t*: 12: 4096 [0: 0]": the counts over all threads.
bool AllThreads(std::string_view line, Counts& c) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (!line.starts_with("t*:")) return false;
  line.remove_prefix(3);
  // Parts are read strictly left to right, so a line cut short can leave c half filled. Use c only
  // when this answers true.
  return Number(line, c.objs) && Skip(line, ':') && Number(line, c.bytes) && Skip(line, '[') &&
         Number(line, c.accObjs) && Skip(line, ':') && Number(line, c.accBytes) && Skip(line, ']');
}

std::string Line(const Counts& c) {
  return fmt::format("{:6}: {:8} [{:6}: {:8}]", c.objs, c.bytes, c.accObjs, c.accBytes);
}

// "@ 0x1 0x2 ...", less the allocator's own frames at the top.
std::string Stack(std::string_view addrs, const std::function<bool(uint64_t)>& allocatorFrame) {
  std::vector<std::string_view> words;
  while (!addrs.empty()) {
    while (!addrs.empty() && addrs.front() == ' ') addrs.remove_prefix(1);
    size_t sp = addrs.find(' ');
    std::string_view w = addrs.substr(0, sp);
    if (!w.empty()) words.push_back(w);
    addrs.remove_prefix(sp == std::string_view::npos ? addrs.size() : sp);
  }
  size_t first = 0;
  while (first < words.size()) {
    std::string_view w = words[first];
    if (w.starts_with("0x")) w.remove_prefix(2);
    uint64_t pc = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), pc, 16);
    // Stripping ends at the first address that is unreadable or outside the allocator, so
    // allocator frames deeper in the stack stay.
    if (ec != std::errc() || !allocatorFrame || !allocatorFrame(pc)) break;
    ++first;
  }
  if (first == words.size()) first = 0;  // nothing but the allocator: keep it as it was
  std::string out;
  for (size_t i = first; i < words.size(); ++i) {
    out += ' ';
    out.append(words[i]);
  }
  return out;
}

}  // namespace

std::string PprofHeapFromJemalloc(std::string_view dump, const std::function<bool(uint64_t)>& allocatorFrame) {
  auto nextLine = [&dump]() {
    size_t nl = dump.find('\n');
    std::string_view l = dump.substr(0, nl);
    dump.remove_prefix(nl == std::string_view::npos ? dump.size() : nl + 1);
    return l;
  };
  std::string_view head = nextLine();
  if (!head.starts_with("heap_v2/")) return "";
  std::string_view period = head.substr(8);
  uint64_t rate = 0;
  if (!Number(period, rate)) return "";
  Counts total;
  std::string body;
  std::string_view stack;
  bool inStack = false;
  bool haveTotal = false;
  while (!dump.empty()) {
    std::string_view l = nextLine();
    if (l.starts_with("MAPPED_LIBRARIES:")) {
      body += "\nMAPPED_LIBRARIES:\n";
      body.append(dump);
      break;
    }
    if (l.starts_with("@")) {
      stack = l.substr(1);
      inStack = true;
      continue;
    }
    Counts c;
    if (!AllThreads(l, c)) continue;  // a thread's own line, or a blank one
    if (inStack) {
      body += Line(c) + " @" + Stack(stack, allocatorFrame) + "\n";
      // Later counts without a new address line are then ignored.
      inStack = false;
    } else if (!haveTotal) {
      total = c;
      haveTotal = true;
    }
  }
  // Without a totals line the header shows zeros.
  return fmt::format("heap profile: {} @ heap_v2/{}\n", Line(total), rate) + body;
}

}  // namespace profiler
