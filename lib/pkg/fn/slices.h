// Pure helpers over lists: Filter, DeduplicationFunc, Deduplication, Reverse, Any.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace fn {

template <class T, class Keep>
std::vector<T> Filter(const std::vector<T>& items, Keep&& keep) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& v : items) {
    if (keep(v)) out.push_back(v);
  }
  return out;
}

// The first item of each key, in their order.
template <class T, class Key>
std::vector<T> DeduplicationFunc(const std::vector<T>& items, Key&& key) {
  std::vector<T> out;
  out.reserve(items.size());
  std::unordered_set<std::string> seen;
  seen.reserve(items.size());
  for (const auto& v : items) {
    if (seen.insert(std::string(key(v))).second) out.push_back(v);
  }
  return out;
}

// The first occurrence of each value, in their order.
template <class T>
std::vector<T> Deduplication(const std::vector<T>& items) {
  std::vector<T> out;
  out.reserve(items.size());
  std::unordered_set<T> seen;
  seen.reserve(items.size());
  for (const auto& v : items) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

template <class T>
std::vector<T> Reverse(const std::vector<T>& items) {
  return std::vector<T>(items.rbegin(), items.rend());
}

template <class T, class Pred>
bool Any(const std::vector<T>& items, Pred&& pred) {
  for (const auto& v : items) {
    if (pred(v)) return true;
  }
  return false;
}

}  // namespace fn
