#pragma once
// Small helpers for the engine's keyed tables, used inside Guarded::with: an
// entry is taken out under the lock and used after it is released.
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zelto {

// Removes the entry of `key` and returns its value, or none.
template <class K, class V>
std::optional<V> take_entry(std::map<K, V>& table, const K& key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  std::optional<V> out(std::move(it->second));
  table.erase(it);
  return out;
}

// Removes every entry whose value passes `match` and returns
// `project(key, value)` of each, in key order.
template <class K, class V, class Match, class Project>
auto take_matching(std::map<K, V>& table, Match match, Project project) {
  std::vector<decltype(project(std::declval<const K&>(), std::declval<V&>()))> out;
  for (auto it = table.begin(); it != table.end();) {
    if (match(it->second)) {
      out.push_back(project(it->first, it->second));
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace zelto
