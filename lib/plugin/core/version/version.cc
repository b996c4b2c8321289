#include "lib/plugin/core/version/version.h"

#include <charconv>
#include <vector>

namespace version {
namespace {

std::vector<std::string_view> Parts(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = v.find('.');
    std::string_view p = v.substr(0, dot);
    out.push_back(p.substr(0, p.find('-')));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Characters, not bytes: a UTF-8 continuation byte does not count.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string versionToStr(std::string_view v) {
  std::string out;
  for (auto p : Parts(v)) {
    std::size_t n = CharCount(p);
    if (n < 3) out.append(3 - n, '0');
    out.append(p);
  }
  return out;
}

bool compareVersionFunc(std::string_view a, std::string_view b,
                        const std::function<bool(std::string_view, std::string_view)>& cmp) {
  std::string na = versionToStr(a), nb = versionToStr(b);
  if (na.size() != nb.size()) return true;
  return cmp(na, nb);
}

bool IsNewerVersion(std::string_view stored, std::string_view target) {
  auto s = Parts(stored), t = Parts(target);
  std::size_t n = std::max(s.size(), t.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view a = i < s.size() ? s[i] : "0", b = i < t.size() ? t[i] : "0";
    unsigned long long x = 0, y = 0;
    auto ra = std::from_chars(a.data(), a.data() + a.size(), x);
    auto rb = std::from_chars(b.data(), b.data() + b.size(), y);
    bool na = ra.ec == std::errc() && ra.ptr == a.data() + a.size();
    bool nb = rb.ec == std::errc() && rb.ptr == b.data() + b.size();
    if (na && nb) {
      if (x != y) return x > y;
    } else if (a != b) {
      return a > b;
    }
  }
  return false;
}

bool Core::IsAutoMigrate(std::string_view target, std::string_view /*remark*/) {
  Version newest;
  bool answer = true;
  if (auto st = storer->First(newest); st)
    answer = compareVersionFunc(target, newest.version, [](std::string_view a, std::string_view b) { return a > b; });
  IsMigrate = std::make_shared<bool>(answer);
  return answer;
}

orm::Status Core::RecordVersion(std::string v, std::string remark) {
  Version row;
  row.version = std::move(v);
  row.remark = std::move(remark);
  return storer->Add(row);
}

}  // namespace version
