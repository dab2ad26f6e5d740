#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "infra/containers/sharded_map.hpp"

namespace tidemark {

// A set of texts whose every key lives a fixed time from its insertion: asking does not extend
// it, and nothing but expiry removes a key. One owner; not for concurrent use. The clock is
// injectable for tests.
class ExpiringSet {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ExpiringSet(std::chrono::steady_clock::duration time_to_live,
                       Clock clock = &std::chrono::steady_clock::now)
      : ttl_(time_to_live), clock_(std::move(clock)) {}

  bool contains(std::string_view key) {
    purge(clock_());
    return keys_.find(key) != keys_.end();
  }

  // Inserts an absent key; a present key keeps its original expiry. Returns whether it was new.
  bool insert(std::string key) {
    const auto now = clock_();
    purge(now);
    auto [it, inserted] = keys_.insert(std::move(key));
    if (inserted) order_.push_back({now + ttl_, &*it});
    return inserted;
  }

  std::size_t size() {
    purge(clock_());
    return keys_.size();
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point expires;
    const std::string* key;  // element addresses survive rehashing
  };

  // One time to live for all, so insertion order is expiry order.
  void purge(std::chrono::steady_clock::time_point now) {
    while (!order_.empty() && order_.front().expires <= now) {
      keys_.erase(keys_.find(*order_.front().key));
      order_.pop_front();
    }
  }

  std::chrono::steady_clock::duration ttl_;
  Clock clock_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> keys_;
  std::deque<Entry> order_;
};

}  // namespace tidemark
