/*
 * Runs a step as a coroutine until it succeeds or its retries are spent, sleeping between runs on
 * a pause worked out afresh from the failure count.
 */
#include "tidemark/chains/retry.hpp"

#include <algorithm>

#include "infra/async/ticker.hpp"
#include "infra/log.hpp"

namespace tidemark::chains {

namespace asio = boost::asio;

asio::awaitable<Result<void>> retry_with_backoff(std::string_view target, std::string label,
                                                 Step step, Backoff backoff) {
  auto result = co_await step();
  for (int failures = 1; !result; ++failures) {
    if (failures > backoff.retries) {
      log::error(target, "{} failed after {} attempts: {}", label, failures - 1,
                 result.error().describe());
      co_return result;
    }
    auto pause = backoff.first;
    // With the defaults, failure 4 doubles 2000 three times and waits 16000 ms; failure 5 reaches
    // 32000 and is cut to 20000. Stopping at the maximum keeps a long run of failures from
    // overflowing.
    for (int i = 1; i < failures && pause < backoff.max; ++i) pause *= 2;
    pause = std::min(pause, backoff.max);
    log::warn(target, "{} failed on attempt {}: {} \xe2\x80\x94 retrying in {} ms", label,
              failures, result.error().describe(), pause.count());
    co_await tidemark::pause(pause);
    result = co_await step();
  }
  co_return result;
}

}  // namespace tidemark::chains
