#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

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

// Waits until `ready()` holds while the child process `pid` runs (a busy machine can take many
// seconds to start a server). False when the child ended first, or on time-out, when it is
// killed; either way it is reaped.
inline bool serving(pid_t pid, const std::function<bool()>& ready,
                    std::chrono::milliseconds timeout = kWaitLimit) {
  bool ended = false;
  const bool done = eventually(
      [&] {
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        return ended || ready();
      },
      timeout);
  if (done && !ended) return true;
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return false;
}

}  // namespace tidemark::test
