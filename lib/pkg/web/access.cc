#include "lib/pkg/web/access.h"

#include <nlohmann/json.hpp>

#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/response.h"
#include "lib/pkg/web/token.h"

namespace web {
namespace {

void AddText(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

void SplitInto(std::string_view text, std::vector<std::string>& out) {
  while (true) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

const Error& ErrNoAccess() {
  static const Error e = ErrBadRequest.Msg("权限不足");
  return e;
}

Caller CallerOf(const http::Context& c) {
  return Caller{GetUID(c), IntValue(c, "level"), IntValue(c, "groupID"), GetUsername(c)};
}

std::vector<std::string> IDsOf(const http::Context& c, const Scope& s) {
  std::vector<std::string> out;
  switch (s.in) {
    case In::kPath:
      if (auto v = c.Param(s.key); !v.empty()) out.emplace_back(v);
      break;
    case In::kQuery:
      for (auto v : c.Queries().All(s.key)) out.emplace_back(v);
      break;
    case In::kQueryList:
      for (auto v : c.Queries().All(s.key)) SplitInto(v, out);
      break;
    case In::kBody: {
      // Every member whose name the decoders would take for the key.
      auto j = nlohmann::json::parse(c.Body(), nullptr, false);
      if (!j.is_object()) break;
      for (const auto& [k, v] : j.items())
        if (jsonx::detail::EqualFold(k, s.key)) AddText(v, out);
      break;
    }
  }
  return out;
}

Guard::Guard(Rule rule, std::shared_ptr<const Grants> grants)
    : rule_(std::make_shared<const Rule>(std::move(rule))), grants_(std::move(grants)) {}

void Guard::operator()(http::Context& c) const {
  const Rule& r = *rule_;
  if (r.open) return;
  Caller who = CallerOf(c);
  if (r.level > 0 && (who.level < 1 || who.level > r.level)) return Fail(c, ErrNoAccess());
  if (r.scopes.empty() || !NeedsGrants(who)) return;
  if (!grants_) return Fail(c, ErrNoAccess());
  for (const Scope& s : r.scopes) {
    std::string key2;
    if (s.held == Held::kDeviceKey) {
      Scope beside{Held::kChannel, s.in, s.key2};
      auto keys = IDsOf(c, beside);
      // One device and one channel key, or nothing to look at.
      if (keys.size() > 1) return Fail(c, ErrNoAccess());
      if (!keys.empty()) key2 = keys.front();
    }
    for (const auto& id : IDsOf(c, s)) {
      auto held = grants_->Holds(who, s.held, id, key2);
      if (!held) return Fail(c, held.error());
      if (!*held) return Fail(c, ErrNoAccess());
    }
  }
}

http::HandlerFunc Public() { return Guard(Rule{.open = true}); }
http::HandlerFunc Level(int max) { return Guard(Rule{.level = max}); }
http::HandlerFunc Scoped(std::vector<Scope> scopes, std::shared_ptr<const Grants> grants) {
  return Guard(Rule{.scopes = std::move(scopes)}, std::move(grants));
}

std::optional<DeclaredRule> RuleOf(const http::HandlersChain& chain) {
  DeclaredRule out;
  bool any = false;
  for (const auto& h : chain) {
    if (h.target<SignedIn>()) {
      out.signedIn = any = true;
      continue;
    }
    const Guard* g = h.target<Guard>();
    if (!g) continue;
    any = true;
    const Rule& r = g->rule();
    out.open = out.open || r.open;
    if (r.level > 0 && (out.level == 0 || r.level < out.level)) out.level = r.level;
    out.scopes.insert(out.scopes.end(), r.scopes.begin(), r.scopes.end());
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace web
