#include "lib/plugin/core/user/session_table.h"

#include <algorithm>
#include <mutex>

namespace user {

bool SessionTable::Valid(std::int64_t uid, std::int64_t issued) {
  std::uint64_t seen = 0;
  {
    std::shared_lock lk(mu_);
    if (auto it = accounts_.find(uid); it != accounts_.end()) return it->second.live && issued >= it->second.before;
    seen = changes_;
  }
  User u;
  Account a;
  if (auto st = store_->GetUserByID(u, uid); st) {
    a.live = u.enabled;
    a.before = u.last_login_info.tokens_before;
  } else if (st.error() != orm::ErrRecordNotFound) {
    return false;
  }
  std::unique_lock lk(mu_);
  if (changes_ == seen) accounts_.emplace(uid, a);
  return a.live && issued >= a.before;
}

void SessionTable::EndBefore(std::int64_t uid, std::int64_t before) {
  (void)Valid(uid, 0);  // the account's state in memory, read before the change
  User x;
  (void)store_->UpdateUser(x, uid, [&](User& v) {
    v.last_login_info.tokens_before = std::max(v.last_login_info.tokens_before, before);
  });
  std::unique_lock lk(mu_);
  ++changes_;
  // Also when the store failed: the tokens end in memory at least until the next start.
  Account& a = accounts_.try_emplace(uid, Account{true, 0}).first->second;
  a.before = std::max(a.before, before);
}

void SessionTable::Forget(std::int64_t uid) {
  std::unique_lock lk(mu_);
  ++changes_;
  accounts_.erase(uid);
}

}  // namespace user
