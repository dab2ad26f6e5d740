#include "infra/spawn.hpp"

#include <algorithm>
#include <thread>

#include "infra/log.hpp"

namespace tidemark {

namespace detail {
void log_task_failure(std::string_view target, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::error(target, "task ended with an error: {}", ex.what());
  } catch (...) {
    log::error(target, "task ended with an unknown error");
  }
}
}  // namespace detail

asio::thread_pool& blocking_pool() {
  // Blocking calls may wait on peers without a time-out, so the pool is generously sized.
  static asio::thread_pool pool(std::max<unsigned>(64, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace tidemark
