// Whole-record edits of the configuration routes: checks, secret masking and the in-place
// copy into the live record.
#include <algorithm>
#include <charconv>
#include <set>
#include <type_traits>

#include "internal/conf/conf.h"

namespace conf {
namespace {

// "port" or "host:port" (a listen address).
bool PortText(std::string_view s, bool allow_empty) {
  if (s.empty()) return allow_empty;
  if (auto colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v >= 1 && v <= 65535;
}

bool PortNumber(std::int64_t v) { return v >= 0 && v <= 65535; }

// Every secret of the record, by reference.
template <class B, class F>
void ForEachSecret(B& bc, F&& f) {
  f(bc.Server.HTTP.JwtSecret);
  f(bc.Server.DefaultPassword);
  f(bc.Server.VazSecret);
  f(bc.Server.AlarmSecret);
  f(bc.Sip.Password);
  f(bc.NTD.VKey);
  f(bc.AI.Key);
  f(bc.AI.KeySecret);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where the passwords of a data source lie: the user information of a "postgres://" or
// "postgresql://" address and every "password=" item (a query item of the address, or a
// keyword item, plain or quoted with its "\'" escapes) as [begin, end) pairs, in order.
std::vector<std::pair<std::size_t, std::size_t>> DsnPasswordSpans(std::string_view dsn) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  bool uri = dsn.starts_with("postgres://") || dsn.starts_with("postgresql://");
  if (uri) {
    std::size_t host = dsn.find("://") + 3;
    std::size_t end = dsn.find_first_of("/?#", host);
    std::string_view authority = dsn.substr(host, end == std::string_view::npos ? std::string_view::npos : end - host);
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::size_t colon = authority.find(':');
      if (colon != std::string_view::npos && colon < at) out.emplace_back(host + colon + 1, host + at);
    }
  }
  static constexpr std::string_view kKey = "password";
  for (std::size_t p = dsn.find(kKey); p != std::string_view::npos; p = dsn.find(kKey, p + 1)) {
    if (p > 0 && !IsSpace(dsn[p - 1]) && dsn[p - 1] != '?' && dsn[p - 1] != '&') continue;
    std::size_t i = p + kKey.size();
    while (!uri && i < dsn.size() && IsSpace(dsn[i])) ++i;
    if (i >= dsn.size() || dsn[i] != '=') continue;
    ++i;
    while (!uri && i < dsn.size() && IsSpace(dsn[i])) ++i;
    std::size_t b = i;
    if (!uri && i < dsn.size() && dsn[i] == '\'') {
      for (++i; i < dsn.size() && dsn[i] != '\''; ++i)
        if (dsn[i] == '\\') ++i;
      out.emplace_back(b, std::min(i + 1, dsn.size()));
    } else {
      while (i < dsn.size() && (uri ? dsn[i] != '&' && dsn[i] != '#' : !IsSpace(dsn[i]))) ++i;
      out.emplace_back(b, i);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class T>
struct IsSharedVector : std::false_type {};
template <class T>
struct IsSharedVector<std::vector<std::shared_ptr<T>>> : std::true_type {};

template <class T>
void Assign(T& live, const T& next);

template <fn::Reflected T>
void AssignRecord(T& live, const T& next) {
  fn::ForEachField(live, [&](const auto& fd, auto& lv) { Assign(lv, next.*(fd.ptr)); });
}

template <class T>
void Assign(T& live, const T& next) {
  if constexpr (fn::Reflected<T>) {
    AssignRecord(live, next);
  } else if constexpr (IsSharedVector<T>::value) {
    bool same_ids = live.size() == next.size();
    for (std::size_t i = 0; same_ids && i < live.size(); ++i)
      same_ids = live[i] && next[i] && live[i]->ServerID == next[i]->ServerID;
    if (same_ids) {
      // The entries stay the objects that selection and the bridges hold.
      for (std::size_t i = 0; i < live.size(); ++i) AssignRecord(*live[i], *next[i]);
      return;
    }
    T copy;
    for (const auto& e : next)
      if (e) copy.push_back(std::make_shared<typename T::value_type::element_type>(*e));
    live = std::move(copy);
  } else {
    if (!(live == next)) live = next;
  }
}

}  // namespace

std::vector<std::string> Validate(const Bootstrap& bc) {
  std::vector<std::string> errs;
  const auto& s = bc.Server;
  if (!PortText(s.HTTP.Port, true)) errs.push_back("Server.HTTP.Port: not a port: '" + s.HTTP.Port + "'");
  if (!PortNumber(s.HTTPS.Port)) errs.push_back("Server.HTTPS.Port: not a port: " + std::to_string(s.HTTPS.Port));
  if (s.HTTP.Port.empty() && s.HTTPS.Port == 0) errs.push_back("Server: neither an HTTP nor an HTTPS port");
  if (s.HTTPS.Port != 0 && (s.HTTPS.CertFile.empty() || s.HTTPS.KeyFile.empty()))
    errs.push_back("Server.HTTPS: CertFile and KeyFile are needed with a port");
  if (bc.Data.Database.Dsn.empty()) errs.push_back("Data.Database.Dsn: empty");
  if (!PortText(bc.Sip.Port, true)) errs.push_back("Sip.Port: not a port: '" + bc.Sip.Port + "'");
  if (!PortText(bc.Sip.CascadePort, true)) errs.push_back("Sip.CascadePort: not a port: '" + bc.Sip.CascadePort + "'");
  if (bc.Sip.PortStart > bc.Sip.PortEnd || bc.Sip.PortEnd > 65535)
    errs.push_back("Sip.PortStart/PortEnd: not a port range: " + std::to_string(bc.Sip.PortStart) + "-" +
                   std::to_string(bc.Sip.PortEnd));
  if (bc.VAZ.empty()) errs.push_back("VAZ: no stream server");
  std::set<std::string> ids;
  for (std::size_t i = 0; i < bc.VAZ.size(); ++i) {
    const auto& v = bc.VAZ[i];
    std::string at = "VAZ[" + std::to_string(i) + "]";
    if (!v) continue;
    if (v->ServerID.empty()) errs.push_back(at + ".ServerID: empty");
    else if (!ids.insert(v->ServerID).second) errs.push_back(at + ".ServerID: repeated: '" + v->ServerID + "'");
    if (v->HTTPPort < 1 || v->HTTPPort > 65535) errs.push_back(at + ".HTTPPort: not a port: " + std::to_string(v->HTTPPort));
    if (!PortNumber(v->HTTPSPort)) errs.push_back(at + ".HTTPSPort: not a port: " + std::to_string(v->HTTPSPort));
  }
  return errs;
}

std::string MaskDsn(std::string_view dsn) {
  std::string out;
  std::size_t from = 0;
  for (auto [b, e] : DsnPasswordSpans(dsn)) {
    if (b < from || b == e) continue;
    out.append(dsn.substr(from, b - from));
    out += kMasked;
    from = e;
  }
  out.append(dsn.substr(from));
  return out;
}

std::string MaskedDsnLeft(const Bootstrap& next) {
  const std::string& dsn = next.Data.Database.Dsn;
  for (auto [b, e] : DsnPasswordSpans(dsn))
    if (std::string_view(dsn).substr(b, e - b) == kMasked)
      return "Data.Database.Dsn: 数据源已修改, 请填写密码 (不能为 " + std::string(kMasked) + ")";
  return {};
}

Bootstrap Masked(const Bootstrap& bc) {
  Bootstrap out = bc;
  ForEachSecret(out, [](std::string& s) {
    if (!s.empty()) s = kMasked;
  });
  out.Data.Database.Dsn = MaskDsn(bc.Data.Database.Dsn);
  return out;
}

void KeepMaskedSecrets(Bootstrap& next, const Bootstrap& live) {
  std::vector<const std::string*> old;
  ForEachSecret(live, [&](const std::string& s) { old.push_back(&s); });
  std::size_t i = 0;
  ForEachSecret(next, [&](std::string& s) {
    if (s == kMasked) s = *old[i];
    ++i;
  });
  if (next.Data.Database.Dsn != live.Data.Database.Dsn && next.Data.Database.Dsn == MaskDsn(live.Data.Database.Dsn))
    next.Data.Database.Dsn = live.Data.Database.Dsn;
}

void AssignChanged(Bootstrap& live, const Bootstrap& next) {
  AssignRecord(live, next);
  live.Sip.SyncKeepalive();
}

}  // namespace conf
