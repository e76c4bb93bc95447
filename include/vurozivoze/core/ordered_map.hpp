#pragma once

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vz {

// A small map that keeps insertion order, for the many places where order is
// visible to clients (ports, inputs, outputs). Lookups are linear: these maps
// hold a handful of entries.
template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& e : init) insert_or_assign(e.first, e.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  template <class Key>
  iterator find(const Key& key) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  template <class Key>
  const_iterator find(const Key& key) const {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const auto& e) { return e.first == key; });
  }
  template <class Key>
  bool contains(const Key& key) const {
    return find(key) != end();
  }
  template <class Key>
  const V& at(const Key& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class Key>
  V& at(const Key& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  // The entry under `key`, appended default-made when absent.
  V& operator[](const K& key) {
    auto it = find(key);
    if (it != end()) return it->second;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  // Replaces the value in place (keeping the position) or appends.
  void insert_or_assign(const K& key, V value) {
    auto it = find(key);
    if (it != end())
      it->second = std::move(value);
    else
      items_.emplace_back(key, std::move(value));
  }
  template <class Key>
  bool erase(const Key& key) {
    auto it = find(key);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& e : items_) out.push_back(e.first);
    return out;
  }

 private:
  std::vector<value_type> items_;
};

}  // namespace vz
