// Stream authentication of publishers, players and HLS playlists.
#pragma once

#include <string>
#include <string_view>

#include "vidadedav/pkg/base/event.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/utils/vornikerrors/error.h"

namespace logic {

extern const vornikerrors::Error ErrSimpleAuthParamNotFound;  // "vaz.logic: simple auth failed since url param vaz_secret not found"
extern const vornikerrors::Error ErrSimpleAuthFailed;         // "vaz.logic: simple auth failed since url param vaz_secret invalid"

// Called from many session tasks at once; no error admits.
class IAuthentication {
 public:
  virtual ~IAuthentication() = default;
  virtual vornikerrors::Error OnPubStart(const base::PubStartInfo& info) = 0;
  virtual vornikerrors::Error OnSubStart(const base::SubStartInfo& info) = 0;
  virtual vornikerrors::Error OnHls(const std::string& streamName, const std::string& urlParam) = 0;
  // DASH manifests and segments; a host's own authentication checks them as HLS playlists.
  virtual vornikerrors::Error OnDash(const std::string& streamName, const std::string& urlParam) {
    return OnHls(streamName, urlParam);
  }
};

// The simple_auth section of the configuration.
using SimpleAuthSettings = SimpleAuthConfig;

// "vaz_secret" must be the lower-case hex MD5 of key + stream name (any letter case is
// accepted) or the master token. Only reads its private copy of the settings.
class SimpleAuthCtx final : public IAuthentication {
 public:
  explicit SimpleAuthCtx(SimpleAuthSettings s) : s_(std::move(s)) {}
  vornikerrors::Error OnPubStart(const base::PubStartInfo& info) override;
  vornikerrors::Error OnSubStart(const base::SubStartInfo& info) override;
  vornikerrors::Error OnHls(const std::string& streamName, const std::string& urlParam) override;
  // DASH has no switch of its own: checked whenever HLS playlists or players of any protocol are.
  vornikerrors::Error OnDash(const std::string& streamName, const std::string& urlParam) override;
  bool DashChecked() const;
  // The token check itself, whatever the per-protocol switches say. keyed: an empty key's
  // digest does not pass (only the master token can then).
  vornikerrors::Error CheckToken(const std::string& streamName, const std::string& urlParam, bool keyed) const;

 private:
  vornikerrors::Error check(const std::string& streamName, const std::string& urlParam) const {
    return CheckToken(streamName, urlParam, false);
  }
  SimpleAuthSettings s_;
};

}  // namespace logic
