// String-keyed map for many concurrent readers and few writers, with no outer lock.
//
// Keys are spread over shards, each guarded by its own reader-writer lock, so readers of
// different keys never contend. `Range` walks a snapshot of each shard taken under that shard's
// read lock and calls the visitor with no lock held: the visitor may store and delete freely,
// including deleting the entry it is visiting. Entries stored during a walk may or may not be
// visited; an entry deleted before the walk reaches it may still be visited with its old value.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fg {

template <class V>
class ConcurrentMap {
 public:
  std::optional<V> Load(std::string_view key) const {
    const Shard& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(std::string(key));
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  void Store(std::string_view key, V value) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(std::string(key), std::move(value));
  }

  void Delete(std::string_view key) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    s.items.erase(std::string(key));
  }

  // Removes the entry and returns its value in one atomic step.
  std::optional<V> LoadAndDelete(std::string_view key) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(std::string(key));
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.items.erase(it);
    return out;
  }

  // Removes the entry only while `pred(current value)` holds, atomically. Returns whether it did.
  bool DeleteIf(std::string_view key, const std::function<bool(const V&)>& pred) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(std::string(key));
    if (it == s.items.end() || !pred(it->second)) return false;
    s.items.erase(it);
    return true;
  }

  // Calls `fn(key, value)` for each entry until it returns false.
  void Range(const std::function<bool(const std::string&, const V&)>& fn) const {
    for (const Shard& s : shards_) {
      std::vector<std::pair<std::string, V>> snapshot;
      {
        std::shared_lock lock(s.mu);
        snapshot.assign(s.items.begin(), s.items.end());
      }
      for (const auto& [k, v] : snapshot)
        if (!fn(k, v)) return;
    }
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 32;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, V> items;
  };
  Shard& ShardFor(std::string_view key) { return shards_[std::hash<std::string_view>{}(key) % kShards]; }
  const Shard& ShardFor(std::string_view key) const {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  std::array<Shard, kShards> shards_;
};

}  // namespace fg
