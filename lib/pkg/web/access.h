// Who may call a route, declared once where the route is registered: open to anyone, any
// signed-in caller, or levels 1 to n; and, for a route that acts on a channel or a device,
// where the request names it. One step (Guard) decides for every route, so a handler never
// repeats the check; the router's chains keep the steps, so a test can read every route's
// rule back (RuleOf).
//
// Grants: levels 1 and 2 act on everything; any other caller (an ordinary user, level 3,
// or a shared-group session without a user id) only on what it holds: a channel granted to
// it; a device of one of those channels, where the route acts on that channel; a device all
// of whose channels it holds, where the route acts on the whole device (catalog, transport,
// subscriptions, device settings and commands, broadcast, status diagnosis).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/web/error.h"
#include "platform/http/context.h"

namespace web {

// What an id names.
enum class Held : std::uint8_t {
  kChannel,    // a channel id
  kDevice,     // a device id, held through any of its channels (the route also names the channel)
  kWholeDevice,  // a device id, for an action on the whole device: every channel of it held
  kDeviceKey,  // a device id (key) and a channel key beside it (key2): the channel's stream name parts
  kDownload,   // a finished download's file name: held through the channel it was made of
};

// Where the request names it.
enum class In : std::uint8_t {
  kPath,       // path parameter
  kQuery,      // every value of the query key
  kQueryList,  // every comma-separated id in every value of the query key
  kBody,       // JSON body member, a text or a list of texts (keys matched as the decoders match them)
};

struct Scope {
  Held held;
  In in;
  std::string_view key;
  std::string_view key2 = {};
};

struct Rule {
  bool open = false;  // served without sign-in (the handler or its own step checks what it needs)
  int level = 0;      // 0: every signed-in caller; n: levels 1 to n only
  std::vector<Scope> scopes;
};

// The identity the authentication left on the request.
struct Caller {
  std::int64_t uid = 0;
  std::int64_t level = 0;
  std::int64_t groupID = 0;
  std::string username;
};
Caller CallerOf(const http::Context& c);
// Levels 1 and 2 hold everything; every other caller, and a shared-group session (no user
// id) whatever its level, only its grants.
inline bool NeedsGrants(const Caller& who) { return who.uid == 0 || who.level < 1 || who.level > 2; }

// What ordinary callers hold; answered by the device core.
class Grants {
 public:
  virtual ~Grants() = default;
  // key2 is the channel key of kDeviceKey. An error is the answer (a failed lookup, or a
  // refusal with its own message).
  virtual std::expected<bool, Error> Holds(const Caller& who, Held held, std::string_view id,
                                           std::string_view key2) const = 0;
};

// The refusal of the level gate and of the grants: 400 "权限不足".
const Error& ErrNoAccess();

// The step that applies a rule. Kept as this type in the chain so that RuleOf finds it.
class Guard {
 public:
  explicit Guard(Rule rule, std::shared_ptr<const Grants> grants = nullptr);
  void operator()(http::Context& c) const;
  const Rule& rule() const { return *rule_; }

 private:
  std::shared_ptr<const Rule> rule_;
  std::shared_ptr<const Grants> grants_;
};

// The authentication step, marked so that RuleOf can tell signed-in routes from open ones.
class SignedIn {
 public:
  explicit SignedIn(http::HandlerFunc auth) : auth_(std::make_shared<const http::HandlerFunc>(std::move(auth))) {}
  void operator()(http::Context& c) const { (*auth_)(c); }

 private:
  std::shared_ptr<const http::HandlerFunc> auth_;
};

// A route open to anyone: the handler (or a step of its own) checks what it needs.
http::HandlerFunc Public();
// Signed-in callers of levels 1 to max; else 400 "权限不足" and nothing after it runs.
http::HandlerFunc Level(int max);
// The grant scopes of a channel- or device-scoped route, checked with grants.
http::HandlerFunc Scoped(std::vector<Scope> scopes, std::shared_ptr<const Grants> grants);

// A route's rule as its chain declares it: open when a Public step stands in it, signed in
// when a SignedIn step does; the tightest level of its gates; the scopes of its guards.
// nullopt: the chain declares nothing.
struct DeclaredRule {
  bool open = false;
  bool signedIn = false;
  int level = 0;
  std::vector<Scope> scopes;
};
std::optional<DeclaredRule> RuleOf(const http::HandlersChain& chain);

// Every id of a scope that the request names (none when it names nothing there).
std::vector<std::string> IDsOf(const http::Context& c, const Scope& s);

}  // namespace web
