#pragma once

// Running a failing step again on a growing pause: the EVM catch-up's schedule, which the gap
// fills of the head loop share.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "infra/error.hpp"

namespace tidemark::chains {

// At most `retries` runs after the first, the pause before each doubling from `first` up to `max`.
struct Backoff {
  std::chrono::milliseconds first{2000};
  std::chrono::milliseconds max{20000};
  int retries = 10;
};

using Step = std::function<boost::asio::awaitable<Result<void>>()>;

// Runs `step` until it succeeds; each failure but the last logs WARN "<label> failed on attempt
// N: <error> — retrying in P ms" under `target`, the last ERROR "<label> failed after R attempts:
// <error>", and its error is returned.
boost::asio::awaitable<Result<void>> retry_with_backoff(std::string_view target, std::string label,
                                                        Step step, Backoff backoff);

}  // namespace tidemark::chains
