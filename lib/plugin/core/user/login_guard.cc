#include "lib/plugin/core/user/login_guard.h"

namespace user {

int LockMinutes(std::int64_t n) {
  if (n >= 8) return 60;
  if (n == 5) return 10;
  if (n == 2) return 1;
  return 0;
}

std::string LoginGuard::Key(std::int64_t uid, const std::string& ip) { return std::to_string(uid) + "|" + ip; }

std::int64_t LoginGuard::LockedUntil(std::int64_t uid, const std::string& ip) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(Key(uid, ip));
  return it == entries_.end() ? 0 : it->second.until;
}

LoginGuard::Failure LoginGuard::Failed(std::int64_t uid, const std::string& ip, std::int64_t now) {
  std::string key = Key(uid, ip);
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_ && !ages_.empty()) {
      entries_.erase(ages_.front());
      ages_.pop_front();
    }
    ages_.push_back(key);
    it = entries_.emplace(std::move(key), Entry{0, 0, std::prev(ages_.end())}).first;
  } else {
    ages_.splice(ages_.end(), ages_, it->second.age);
  }
  Entry& e = it->second;
  Failure f;
  f.before = e.failures;
  f.minutes = LockMinutes(e.failures);
  ++e.failures;
  if (f.minutes > 0) {
    f.until = now + std::int64_t(f.minutes) * 60;
    e.until = f.until;
  }
  return f;
}

void LoginGuard::Succeeded(std::int64_t uid, const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(Key(uid, ip));
  if (it == entries_.end()) return;
  ages_.erase(it->second.age);
  entries_.erase(it);
}

std::size_t LoginGuard::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace user
