#include "infra/async/spawn.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <thread>

#include "infra/log.hpp"

#if defined(__SANITIZE_THREAD__)
#include <oneapi/tbb/global_control.h>
#endif

namespace tidemark {

#if defined(__SANITIZE_THREAD__)
namespace {
// ThreadSanitizer cannot see how libtbb (not instrumented) hands tasks and results between its
// threads; under it, a parallel loop runs on the thread that calls it, where it can be checked.
// An enqueued job still gets one TBB worker; run_data_parallel orders that hand-off itself.
const tbb::global_control tsan_tbb_on_caller(tbb::global_control::max_allowed_parallelism, 1);
}  // namespace
#endif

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

namespace {
asio::thread_pool* make_blocking_pool() {
  // OpenSSL registers its exit-time clean-up on first use. Initialising it before the pool exists
  // makes that clean-up run after the pool's threads were joined, so their per-thread OpenSSL
  // state is freed rather than left behind.
  OPENSSL_init_ssl(0, nullptr);
  // Blocking calls may wait on peers without a time-out, so the pool is generously sized.
  static asio::thread_pool pool(std::max<unsigned>(64, 4 * std::thread::hardware_concurrency()));
  return &pool;
}
}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = make_blocking_pool();
  return *pool;
}

}  // namespace tidemark
