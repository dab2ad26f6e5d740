#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tidemark::test {

// How long the test waits default to: a wait ends as soon as what it waits for holds, so the
// limit only bounds a failure, and a sanitizer build on a busy machine can be many times slower
// than a quiet one.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// Waits until `probe()` holds, polling every 5 ms; false on time-out.
inline bool eventually(const std::function<bool()>& probe,
                       std::chrono::milliseconds timeout = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tidemark::test
