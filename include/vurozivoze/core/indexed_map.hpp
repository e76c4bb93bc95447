#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vz {

// A map that keeps the order in which keys were first inserted, with hashed
// lookups: for maps that may grow large (a graph's nodes, the stores), where
// OrderedMap's linear lookups would make building them quadratic.
//
// Replacing the value of a present key keeps the key's place; erasing and
// inserting again puts the key last. Iterators and references stay valid
// until their own entry is erased. Not thread-safe: the owner guards it.
template <class K, class V, class Hash = std::hash<K>>
class IndexedMap {
 public:
  using value_type = std::pair<const K, V>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  IndexedMap() = default;
  IndexedMap(const IndexedMap& other) { *this = other; }
  IndexedMap& operator=(const IndexedMap& other) {
    if (this != &other) {
      items_.clear();
      index_.clear();
      for (const auto& [key, value] : other.items_) insert_or_assign(key, value);
    }
    return *this;
  }
  IndexedMap(IndexedMap&&) noexcept = default;
  IndexedMap& operator=(IndexedMap&&) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  iterator find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : it->second;
  }
  const_iterator find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : const_iterator(it->second);
  }
  bool contains(const K& key) const { return index_.contains(key); }

  // Replaces the value in place, or appends the key last. True when appended.
  bool insert_or_assign(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      return false;
    }
    items_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(items_.end()));
    return true;
  }

  // False when the key was not there.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void clear() {
    items_.clear();
    index_.clear();
  }

  // The keys in order.
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& entry : items_) out.push_back(entry.first);
    return out;
  }

 private:
  std::list<value_type> items_;
  std::unordered_map<K, iterator, Hash> index_;
};

}  // namespace vz
