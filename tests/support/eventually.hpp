#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tidemark::test {

// Waits until `probe()` holds, polling every 5 ms; false on time-out.
inline bool eventually(const std::function<bool()>& probe,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tidemark::test
