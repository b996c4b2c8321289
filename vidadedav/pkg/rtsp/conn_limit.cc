#include "vidadedav/pkg/rtsp/conn_limit.h"

namespace rtsp {

// An entry lives while its address holds connections, and after that only as long as a
// refusal of it was logged within the interval (so a refused peer that comes back at once is
// not logged again). Only an address that held max_ connections gets a refusal, so the
// lingering entries are few.
bool ConnLimit::keep(const Entry& e, mock::Time now) const {
  return e.conns > 0 || (e.loggedAt != mock::Time{} && now - e.loggedAt < kRefusalLogEvery);
}

void ConnLimit::prune(mock::Time now) {
  if (now - prunedAt_ < kRefusalLogEvery) return;
  prunedAt_ = now;
  std::erase_if(entries_, [&](const auto& kv) { return !keep(kv.second, now); });
}

ConnLimit::Admission ConnLimit::Admit(const std::string& peer) {
  const mock::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  prune(now);
  auto& e = entries_[peer];
  if (e.conns < max_) {
    ++e.conns;
    return {.admitted = true};
  }
  ++e.refused;
  // A clock that went back counts as a new interval.
  if (e.loggedAt == mock::Time{} || now < e.loggedAt || now - e.loggedAt >= kRefusalLogEvery) {
    e.loggedAt = now;
    return {.admitted = false, .log = true, .refused = std::exchange(e.refused, 0)};
  }
  return {};
}

void ConnLimit::Release(const std::string& peer) {
  const mock::Time now = clock_->Now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;
  if (it->second.conns > 0) --it->second.conns;
  if (!keep(it->second, now)) entries_.erase(it);
}

size_t ConnLimit::Size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace rtsp
