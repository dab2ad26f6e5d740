#pragma once

// When a reader tries again the work that a fault left undone (owed EVM blocks, owed owner loads
// of Solana and Sui): the catch-up's pauses, 2 s doubling, capped at a minute and without end; a
// success starts them again. Its warnings: one for each of the first ten failed attempts in a
// row, then at most one a minute.

#include <chrono>
#include <cstdint>

namespace tidemark::chains {

inline constexpr std::chrono::milliseconds kOwedFirstPause{2000};
inline constexpr std::chrono::milliseconds kOwedMaxPause{60000};

class OwedSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  OwedSchedule(std::chrono::milliseconds first = kOwedFirstPause,
               std::chrono::milliseconds max = kOwedMaxPause)
      : first_(first), max_(max), pause_(first) {}

  struct Failure {
    std::chrono::milliseconds pause;  // before the next attempt
    std::uint64_t attempt;            // failed attempts in a row, this one included
    bool warn;                        // whether this one gets its WARN line
  };
  Failure failed(Clock::time_point now);
  void succeeded() {
    pause_ = first_;
    failures_ = 0;
  }
  std::chrono::milliseconds first() const { return first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds max_;
  std::chrono::milliseconds pause_;
  std::uint64_t failures_ = 0;
  Clock::time_point last_warn_{};
};

}  // namespace tidemark::chains
