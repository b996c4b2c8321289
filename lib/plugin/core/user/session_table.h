// Whether a session token still stands: its account must exist and be enabled, and the token
// must be issued after the account's last logout or disabling ("tokens_before" of the stored
// last_login_info, Unix microseconds). The state of each account is read from the store once and
// kept in memory; the user core updates it on logout, removal and every account change, so a
// request costs one map look-up.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "lib/plugin/core/user/storer.h"

namespace user {

class SessionTable {
 public:
  explicit SessionTable(std::shared_ptr<Storer> store) : store_(std::move(store)) {}

  // A token of uid issued at `issued` (Unix microseconds). A store failure refuses without
  // remembering.
  bool Valid(std::int64_t uid, std::int64_t issued);
  // Tokens of uid issued before `before` (Unix microseconds) end; stored so that a restart keeps it.
  void EndBefore(std::int64_t uid, std::int64_t before);
  // The account changed in the store (removed, disabled, enabled): read it again at next use.
  void Forget(std::int64_t uid);

 private:
  struct Account {
    bool live = false;
    std::int64_t before = 0;
  };

  std::shared_ptr<Storer> store_;
  std::shared_mutex mu_;
  std::unordered_map<std::int64_t, Account> accounts_;
  std::uint64_t changes_ = 0;  // a read that overlapped a change is not kept
};

}  // namespace user
