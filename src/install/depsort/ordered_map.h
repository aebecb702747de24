// A map that keeps its keys in first-insertion order, for the sorter's tables.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velm::depsort {

// Storing a key again replaces its value in place; operator[] creates a missing entry with a
// default value at the end, as the dependency tables need.
template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  V& operator[](const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return entries_[it->second].second;
    index_.emplace(key, entries_.size());
    return entries_.emplace_back(key, V{}).second;
  }
  void insert_or_assign(const std::string& key, V value) { (*this)[key] = std::move(value); }

  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  // nullptr when absent; never creates an entry.
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace velm::depsort
