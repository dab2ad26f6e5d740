#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tidemark::test {

// A steady clock that moves only when told to; copies share one time.
struct ManualClock {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::duration::rep>> offset =
      std::make_shared<std::atomic<std::chrono::steady_clock::duration::rep>>(0);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  std::function<std::chrono::steady_clock::time_point()> clock() const {
    return [offset = offset, start = start] {
      return start + std::chrono::steady_clock::duration(offset->load());
    };
  }
  void advance(std::chrono::steady_clock::duration d) const { offset->fetch_add(d.count()); }
};

}  // namespace tidemark::test
