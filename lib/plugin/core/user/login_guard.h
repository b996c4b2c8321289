// Wrong-password counts and locks per account and client address, in memory. A lock set by
// the failures of one address refuses only that address, so nobody can lock an account out
// for everyone else by failing its password on purpose.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace user {

// Lock minutes for the count n of wrong passwords before the current one.
int LockMinutes(std::int64_t n);

class LoginGuard {
 public:
  // At most this many account-address pairs are remembered; beyond it the pair touched
  // longest ago is forgotten (only someone failing from that many addresses gets there).
  explicit LoginGuard(std::size_t max_entries = 16384) : max_(max_entries) {}

  // The lock end of the pair in Unix seconds (0: none).
  std::int64_t LockedUntil(std::int64_t uid, const std::string& ip) const;

  struct Failure {
    std::int64_t before = 0;  // wrong passwords of the pair before this one
    int minutes = 0;          // the lock this one set (0: none)
    std::int64_t until = 0;   // its end, Unix seconds
  };
  // Counts one wrong password of the pair at now (Unix seconds).
  Failure Failed(std::int64_t uid, const std::string& ip, std::int64_t now);
  // A right password: the pair starts again from nothing.
  void Succeeded(std::int64_t uid, const std::string& ip);

  std::size_t Size() const;

 private:
  struct Entry {
    std::int64_t failures = 0;
    std::int64_t until = 0;
    std::list<std::string>::iterator age;
  };
  static std::string Key(std::int64_t uid, const std::string& ip);

  mutable std::mutex mu_;
  std::size_t max_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> ages_;  // least recently failed first
};

}  // namespace user
