#include "tidemark/startup.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/async/channel.hpp"
#include "infra/async/spawn.hpp"
#include "infra/codec/decimal.hpp"
#include "infra/dotenv.hpp"
#include "infra/log.hpp"
#include "tidemark/api/cache.hpp"
#include "tidemark/api/server.hpp"
#include "tidemark/chains/chain_reader_factory.hpp"
#include "tidemark/config/chains.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/db/sqlite.hpp"
#include "tidemark/quorvia/cache.hpp"
#include "tidemark/quorvia/deposit_publisher.hpp"
#include "tidemark/quorvia/trace_publisher.hpp"

namespace tidemark {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tidemark";
constexpr std::uint64_t kApiBlockCapacity = 50000;
constexpr std::uint64_t kApiTxnCapacity = 5000000;
// How long the exit waits for blocking work already under way (a chain-tip UPDATE, a publish).
constexpr std::chrono::seconds kBlockingWorkGrace{5};

// The multi-threaded runtime: one io_context run by one thread per core.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { shutdown(); }

  asio::any_io_executor executor() { return io_.get_executor(); }

  // Cancels every task at its next suspension by stopping the workers.
  void shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Ends the process after a fatal start-up failure that is logged as one ERROR line. Tasks
// already started are not stopped first.
[[noreturn]] void exit_after_error() {
  std::fflush(nullptr);
  std::_Exit(1);
}

// Ends the process after a failure reported on standard error rather than through the logger.
[[noreturn]] void stop(Runtime* rt, std::string_view message, std::string_view reason = {}) {
  if (reason.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  } else {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(reason.size()), reason.data());
  }
  if (rt != nullptr) rt->shutdown();
  std::fflush(nullptr);
  std::_Exit(101);
}

// Lets the blocking work that already runs finish, for at most `grace`: a peer call without a
// time-out must not hold the exit. Work not started yet is dropped.
void let_blocking_work_finish(std::chrono::seconds grace) {
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([finished] {
    blocking_pool().stop();
    blocking_pool().join();
    finished->set_value();
  }).detach();
  (void)done.wait_for(grace);
}

// API_PORT: unsigned 16-bit decimal, one optional leading "+".
std::optional<std::uint16_t> parse_api_port(std::string_view text) {
  return parse_unsigned_decimal<std::uint16_t>(text);
}

asio::awaitable<void> reader_task(std::shared_ptr<chains::ChainReader> reader) {
  auto r = co_await reader->listen();
  if (!r) log::error(kTarget, "Error in chain reader {}", r.error().describe());
}

struct Shared {
  std::optional<quorvia::QuorviaAccountCache> cache;
  std::optional<Sender<models::DepositBatch>> deposits;
  std::optional<Sender<models::EventBatch>> events;
  std::optional<api::ApiCache> api;
  std::vector<std::shared_ptr<chains::ChainReader>> readers;
};

// Ctrl+C, termination and quit stop the service from the moment its query API can answer (a
// health check that passed means a signal no longer ends the process by its default action, for
// SIGQUIT a core dump that would cut off blocking work); one that comes before that still does.
void install_stop_signals(Runtime& rt, asio::signal_set& signals) {
  boost::system::error_code ec;
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    if (!ec) signals.add(sig, ec);
  }
  if (ec) stop(&rt, "failed to install Ctrl+C handler", ec.message());
}

// Steps after the configuration: runs on the start-up thread's own io_context; everything
// long-running is spawned on the runtime.
asio::awaitable<void> startup_task(Runtime& rt, const config::VerifierConfig& config,
                                   Shared& shared, asio::cancellation_signal& server_cancel,
                                   asio::signal_set& signals) {
  auto ex = rt.executor();

  auto db = db::open_database(config.database_url);
  if (!db) {
    log::error(kTarget, "Failed to connect to DB: {}", db.error().describe());
    exit_after_error();
  }
  log::info(kTarget, "Successfully connected to DB");

  auto chains = config::get_chains(config);
  if (!chains) stop(&rt, chains.error().describe());

  std::string rpc_url = config.quorvia_rpc_url;
  auto cache = quorvia::QuorviaAccountCache::create(ex, rpc_url, config);
  if (!cache) {
    log::error(kTarget, "Failed to initialize Quorvia account cache: {}", cache.error().describe());
    exit_after_error();
  }
  if (auto warm = co_await cache->refresh_once(); !warm) {
    log::error(kTarget, "Failed to warm Quorvia account cache before startup: {}",
               warm.error().describe());
    exit_after_error();
  }
  spawn(ex, quorvia::QuorviaAccountCache::start(*cache), "tidemark::quorvia::cache");

  auto [deposit_tx, deposit_rx] = make_channel<models::DepositBatch>();
  auto deposit_publisher = quorvia::DepositPublisher::create(
      ex, std::move(deposit_rx), config.quorvia_rpc_url, config.relayer_api_url);
  spawn(ex, quorvia::DepositPublisher::start_deposits_receiver_channel(std::move(deposit_publisher)),
        quorvia::kDepositPublisherTarget);

  auto [event_tx, event_rx] = make_channel<models::EventBatch>();
  auto trace_publisher = co_await quorvia::TracePublisher::create(
      config.amqp_url, config.checkpoint_events_exchange, std::move(event_rx));
  if (!trace_publisher) stop(&rt, trace_publisher.error().describe());
  spawn(ex, quorvia::TracePublisher::start_receiver_channel(std::move(*trace_publisher)),
        quorvia::kTracePublisherTarget);

  api::ApiCache api_cache(kApiBlockCapacity, kApiTxnCapacity);

  for (const auto& [type, chain] : *chains) {
    log::info(kTarget, "listening on {}", type);
    auto readers = co_await chains::create_chain_reader(config, chain, *cache, deposit_tx, *db,
                                                        event_tx, api_cache);
    if (readers.empty()) stop(&rt, chains::kNewChainStop);
    for (auto& reader : readers) {
      std::shared_ptr<chains::ChainReader> shared_reader = std::move(reader);
      shared.readers.push_back(shared_reader);
      spawn(ex, reader_task(std::move(shared_reader)), kTarget);
    }
  }

  const char* port_text = std::getenv("API_PORT");
  if (port_text == nullptr) stop(&rt, "API_PORT not set", "environment variable not found");
  auto port = parse_api_port(port_text);
  if (!port) stop(&rt, "Invalid API_PORT", "not an unsigned 16-bit decimal number");
  install_stop_signals(rt, signals);
  asio::co_spawn(asio::make_strand(ex),
                 api::run_or_exit(api::SocketAddress{"127.0.0.1", *port}, api_cache),
                 asio::bind_cancellation_slot(server_cancel.slot(), [](std::exception_ptr e) {
                   if (e) detail::log_task_failure(api::kServerTarget, e);
                 }));

  // The start-up task keeps its senders and handles until shutdown.
  shared.cache = std::move(*cache);
  shared.deposits = std::move(deposit_tx);
  shared.events = std::move(event_tx);
  shared.api = std::move(api_cache);
}

}  // namespace

int run_service(int argc, char** argv) {
  log::init_tracing();
  dotenv::load();
  auto config = config::VerifierConfig::load(argc, argv);

  std::optional<Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::exception& e) {
    stop(nullptr, "Failed building the Runtime", e.what());
  }

  asio::io_context startup;
  Shared shared;
  asio::cancellation_signal server_cancel;
  std::exception_ptr failed;
  // Installed by the start-up task just before the query API starts; a signal that comes between
  // then and the wait below is kept by the set until the wait takes it.
  asio::signal_set interrupt(startup);
  asio::co_spawn(startup, startup_task(*rt, config, shared, server_cancel, interrupt),
                 [&](std::exception_ptr e) { failed = e; });
  startup.run();
  if (failed) std::rethrow_exception(failed);

  // Wait for one interrupt, termination or quit signal (a service manager's stop is SIGTERM).
  interrupt.async_wait([](const boost::system::error_code&, int) {});
  startup.restart();
  startup.run();

  // Shutdown: the HTTP server first, then the channel senders and handles; stopping the runtime
  // cancels every other task. Nothing is drained or flushed, but blocking work under way is let
  // finish.
  server_cancel.emit(asio::cancellation_type::terminal);
  shared.api.reset();
  shared.events.reset();
  shared.deposits.reset();
  shared.cache.reset();
  rt->shutdown();
  // No task runs any more: what the readers still owe is final.
  for (const auto& reader : shared.readers) reader->report_at_shutdown();
  let_blocking_work_finish(kBlockingWorkGrace);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tidemark
