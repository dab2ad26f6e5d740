#pragma once

// Collects the log lines that pass the filter while it lives (from any thread), with the filter
// it was given; restores "info" and drops the observer at the end.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "infra/log.hpp"
#include "support/eventually.hpp"

namespace tidemark::test {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  explicit LogCapture(std::string_view filter = "info") {
    log::set_filter(filter);
    log::set_observer([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() {
    log::set_observer(nullptr);
    log::set_filter("info");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines of `target` (all targets when empty), optionally of one level only.
  std::vector<Line> lines(std::string_view target = {}, std::optional<log::Level> level = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
      if (!target.empty() && l.target != target) continue;
      if (level && l.level != *level) continue;
      out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> messages(std::string_view target = {},
                                    std::optional<log::Level> level = {}) const {
    std::vector<std::string> out;
    for (auto& l : lines(target, level)) out.push_back(l.message);
    return out;
  }

  // Waits until at least `n` lines of `target` (at `level`, when given) were written; false on
  // time-out.
  bool wait_for(std::size_t n, std::string_view target,
                std::chrono::milliseconds timeout = kWaitLimit,
                std::optional<log::Level> level = {}) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines(target, level).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace tidemark::test
