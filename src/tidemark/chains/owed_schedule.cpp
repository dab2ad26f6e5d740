/*
 * Hands out the current pause and stores its double, capped, for the next failure in a row.
 */
#include "tidemark/chains/owed_schedule.hpp"

#include <algorithm>

namespace tidemark::chains {

namespace {
constexpr std::uint64_t kWarnedInFull = 10;
constexpr auto kWarnEvery = std::chrono::minutes(1);
}  // namespace

OwedSchedule::Failure OwedSchedule::failed(Clock::time_point now) {
  Failure out{pause_, ++failures_, false};
  pause_ = std::min(pause_ * 2, max_);
  // The eleventh failure in a row is silent if the tenth warned less than a minute ago.
  if (out.attempt <= kWarnedInFull || now - last_warn_ >= kWarnEvery) {
    out.warn = true;
    last_warn_ = now;
  }
  return out;
}

}  // namespace tidemark::chains
