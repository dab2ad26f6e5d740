// Throughput of the two publishers against local sinks: deposits per second through
// DepositPublisher to a keep-alive HTTP sink on 127.0.0.1, and checkpoint events per second
// through TracePublisher to the RabbitMQ broker of TIDEMARK_TEST_AMQP_URL (as scripts/test starts
// it), read back by a consumer on a queue bound to the exchange. `vs_floor` compares the latter
// with the broker's own rate for a channel per message (raw rabbitmq-c, one thread per pooled
// connection), `vs_one_channel` with its rate on one open channel per connection.
//
// Each iteration queues one round of records as channel messages of `per_message` records and
// waits until the sink has them all; the publisher task runs across iterations, as in service.
// The INFO runs log one line per deposit on standard output: run with
//   publishers_bench --benchmark_out=publishers.txt --benchmark_out_format=console >/dev/null
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "infra/amqp/amqp_pool.hpp"
#include "infra/log.hpp"
#include "tidemark/helpers/tracing.hpp"
#include "tidemark/quorvia/deposit_publisher.hpp"
#include "tidemark/quorvia/trace_publisher.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tidemark;

constexpr int kRecordsPerRound = 1000;

// Counts what a sink received and lets the bench wait for a total.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;
  void add() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    cv.notify_all();
  }
  bool wait_for(long total) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return count >= total; });
  }
};

// A keep-alive HTTP/1.1 sink answering 200 with a small JSON body.
class HttpSink {
 public:
  explicit HttpSink(Counter& counter) : counter_(counter), acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HttpSink() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\n\r\n"
        "{\"ok\":true}";
    std::string buf;
    try {
      for (;;) {
        std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf),
                                                        "\r\n\r\n", asio::use_awaitable);
        std::size_t length = 0;
        auto at = buf.find("ontent-length: ");
        if (at != std::string::npos && at < n) length = std::strtoul(buf.c_str() + at + 15, nullptr, 10);
        if (buf.size() < n + length) {
          co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                    asio::transfer_exactly(n + length - buf.size()),
                                    asio::use_awaitable);
        }
        buf.erase(0, n + length);
        co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
        counter_.add();
      }
    } catch (const std::exception&) {
    }
  }

  Counter& counter_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The service's runtime: one thread per core.
struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    for (auto& t : threads) t.join();
  }
};

models::CrossChainDeposit sample_deposit(int i) {
  models::CrossChainDeposit d;
  d.amount = U256(1'000'000) * (i + 1);
  d.tx_hash = "0x" + std::string(60, 'a') + std::to_string(1000 + i % 9000);
  d.quorvia_account = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";
  d.origin_mint = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
  d.deposit_address = "0x00000000000000000000000000000000000000aa";
  d.quorvia_mint = "So11111111111111111111111111111111111111112";
  d.chain_id = 8453;
  return d;
}

void BM_DepositPublisher(benchmark::State& state) {
  const int per_message = static_cast<int>(state.range(0));
  // At INFO (the service default) every reply body is read and logged, and connections are
  // reused; at WARN the body is not read, so an HTTP/1.1 connection ends with each reply.
  const bool info = state.range(1) != 0;
  log::set_filter(info ? "info" : "warn");
  Counter received;
  HttpSink sink(received);
  Runtime rt;
  auto [tx, rx] = make_channel<models::DepositBatch>();
  auto publisher = quorvia::DepositPublisher::create(rt.io.get_executor(), std::move(rx),
                                                     "http://ledger.invalid", sink.url());
  auto done = asio::co_spawn(
      rt.io, quorvia::DepositPublisher::start_deposits_receiver_channel(std::move(publisher)),
      asio::use_future);
  std::vector<models::CrossChainDeposit> records;
  for (int i = 0; i < kRecordsPerRound; ++i) records.push_back(sample_deposit(i));

  long total = 0;
  for (auto _ : state) {
    // Each message with a delivery ticket, as a reader sends it.
    models::DeliveryWatch delivery;
    for (int i = 0; i < kRecordsPerRound; i += per_message) {
      tx.send(
          {std::vector<models::CrossChainDeposit>(
               records.begin() + i, records.begin() + std::min(kRecordsPerRound, i + per_message)),
           delivery.ticket()});
    }
    total += kRecordsPerRound;
    if (!received.wait_for(total)) {
      state.SkipWithError("the sink did not get every deposit");
      break;
    }
  }
  tx.reset();
  done.wait();
  state.SetItemsProcessed(total);
  log::set_filter("info");
}
BENCHMARK(BM_DepositPublisher)
    ->ArgNames({"per_message", "info"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({1, 1})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Consumes a queue bound to the exchange and counts the messages.
class AmqpSink {
 public:
  AmqpSink(const std::string& url, const std::string& exchange, Counter& counter)
      : counter_(counter), exchange_(exchange) {
    std::string text = url;
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) return;
    conn_ = amqp_new_connection();
    auto* socket = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return;
    if (amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                   info.user, info.password).reply_type != AMQP_RESPONSE_NORMAL) {
      return;
    }
    amqp_channel_open(conn_, 1);
    auto* q = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!q) return;
    amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(conn_, 1, queue, amqp_cstring_bytes(exchange.c_str()), amqp_empty_bytes,
                    amqp_empty_table);
    amqp_basic_consume(conn_, 1, queue, amqp_empty_bytes, 0, /*no_ack=*/1, 0, amqp_empty_table);
    amqp_bytes_free(queue);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    if (ok_) thread_ = std::thread([this] { consume(); });
  }
  ~AmqpSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ok_) amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(exchange_.c_str()), 0);
    if (conn_) amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

 private:
  void consume() {
    while (!stop_) {
      amqp_envelope_t envelope;
      amqp_maybe_release_buffers(conn_);
      timeval tick{0, 100'000};
      auto r = amqp_consume_message(conn_, &envelope, &tick, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        amqp_destroy_envelope(&envelope);
        counter_.add();
      } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error != AMQP_STATUS_TIMEOUT) {
        return;
      }
    }
  }

  Counter& counter_;
  std::string exchange_;
  amqp_connection_state_t conn_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the broker itself allows: as many threads as the pool has connections, each on its own
// connection. Per message, either the service's way (Channel.Open waiting for Open-Ok,
// Basic.Publish, Channel.Close not waiting) or, with `one_channel`, a publish on one channel kept
// open. Seconds per round of kRecordsPerRound messages, or a negative number on failure.
double broker_floor_seconds(const std::string& url, bool one_channel, int rounds) {
  const std::string exchange = "tidemark-bench-floor-" + std::to_string(::getpid());
  const std::size_t lanes = amqp::Pool::default_max_size();
  std::vector<std::shared_ptr<amqp::Connection>> connections;
  for (std::size_t i = 0; i < lanes; ++i) {
    auto c = amqp::Connection::open(url);
    if (!c) return -1;
    connections.push_back(std::move(*c));
  }
  auto& first = *connections[0];
  amqp_channel_open(first.state(), 1);
  amqp_exchange_declare(first.state(), 1, amqp_cstring_bytes(exchange.c_str()),
                        amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
  amqp_channel_close(first.state(), 1, AMQP_REPLY_SUCCESS);
  Counter received;
  AmqpSink sink(url, exchange, received);
  if (!sink.ok()) return -1;
  const std::string body = common::to_json(
      helpers::get_tidemark_event_payload(1'700'000'000'000, sample_deposit(0)));
  const amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
  if (one_channel) {
    for (auto& c : connections) amqp_channel_open(c->state(), 1);
  }
  auto started = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::thread> threads;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      threads.emplace_back([&, lane] {
        auto& c = *connections[lane];
        for (std::size_t i = lane; i < kRecordsPerRound; i += lanes) {
          amqp_channel_t id = 1;
          if (!one_channel) {
            auto next = c.next_channel();
            if (!next) return;
            id = *next;
            amqp_channel_open(c.state(), id);
          }
          amqp_basic_publish(c.state(), id, amqp_cstring_bytes(exchange.c_str()),
                             amqp_empty_bytes, 1, 0, nullptr, bytes);
          if (!one_channel) c.close_channel_nowait(id);
          c.drain();
        }
      });
    }
    for (auto& t : threads) t.join();
    if (!received.wait_for(long{round} * kRecordsPerRound)) return -1;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return took.count() / rounds;
}

// Through an optional: co_spawn wants a default-constructible value.
asio::awaitable<std::optional<Result<quorvia::TracePublisher>>> create_publisher(
    std::string url, std::string exchange, Receiver<models::EventBatch> rx) {
  co_return co_await quorvia::TracePublisher::create(std::move(url), std::move(exchange),
                                                     std::move(rx));
}

void BM_TracePublisher(benchmark::State& state) {
  const int per_message = static_cast<int>(state.range(0));
  const char* url = std::getenv("TIDEMARK_TEST_AMQP_URL");
  if (!url) {
    state.SkipWithError("TIDEMARK_TEST_AMQP_URL is not set");
    return;
  }
  const std::string exchange = "tidemark-bench-" + std::to_string(::getpid());
  Runtime rt;
  auto [tx, rx] = make_channel<models::EventBatch>();
  auto created =
      asio::co_spawn(rt.io, create_publisher(url, exchange, std::move(rx)), asio::use_future)
          .get();
  if (!*created) {
    state.SkipWithError(("no broker: " + (*created).error().describe()).c_str());
    return;
  }
  Counter received;
  AmqpSink sink(url, exchange, received);
  if (!sink.ok()) {
    state.SkipWithError("could not bind a queue");
    return;
  }
  auto done = asio::co_spawn(
      rt.io, quorvia::TracePublisher::start_receiver_channel(std::move(**created)),
      asio::use_future);
  std::vector<common::GenericOtelEventPayload> events;
  for (int i = 0; i < kRecordsPerRound; ++i) {
    events.push_back(helpers::get_tidemark_event_payload(1'700'000'000'000 + i, sample_deposit(i)));
  }

  long total = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    models::DeliveryWatch delivery;
    for (int i = 0; i < kRecordsPerRound; i += per_message) {
      tx.send(
          {std::vector<common::GenericOtelEventPayload>(
               events.begin() + i, events.begin() + std::min(kRecordsPerRound, i + per_message)),
           delivery.ticket()});
    }
    total += kRecordsPerRound;
    if (!received.wait_for(total)) {
      state.SkipWithError("the broker did not deliver every event");
      break;
    }
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  tx.reset();
  done.wait();
  state.SetItemsProcessed(total);
  // The floors: the broker's own rate with a channel per message, and on one channel.
  const double per_round = took.count() / std::max<long>(1, total / kRecordsPerRound);
  const double floor = broker_floor_seconds(url, false, 3);
  const double one_channel = broker_floor_seconds(url, true, 3);
  if (floor > 0) state.counters["vs_floor"] = per_round / floor;
  if (one_channel > 0) state.counters["vs_one_channel"] = per_round / one_channel;
}
BENCHMARK(BM_TracePublisher)
    ->ArgName("per_message")
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
