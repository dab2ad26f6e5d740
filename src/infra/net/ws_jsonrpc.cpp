/*
 * Runs JSON-RPC calls and `eth_subscription` notifications side by side over one WebSocket. A
 * request registers a reply channel under a fresh id and queues its frame; a writer coroutine
 * drains the outbox, while the read loop hands each reply to the channel with its id and each
 * notification to its subscription's queue. Callers may be on other threads, so `mutex` guards the
 * flags, the id counter, both maps and the outbox, whereas reads and writes of the stream stay on
 * the strand. The stream must be set before `start()`, and the end of the read loop is what fails
 * the calls still pending.
 */
#include "infra/net/ws_jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "infra/async/on_own_strand.hpp"
#include "infra/async/spawn.hpp"
#include "infra/codec/debug_text.hpp"
#include "infra/net/subscription_queue.hpp"
#include "infra/net/url.hpp"
#include "infra/net/ws_stream.hpp"

namespace tidemark::ws {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "tidemark::infra::ws";
// Errors come back as values in the result tuple instead of being thrown, so each await has to
// look at its error code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using Channel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

// Tolerates malformed error objects: a code that is absent or not an integer shows as "?", an
// absent message as empty text. Code -32000 gives a text that starts with "JSON-RPC error -32000:
// ".
std::string rpc_error_text(const json::value& error) {
  if (const auto* obj = error.if_object()) {
    std::string message;
    if (auto* m = obj->if_contains("message"); m && m->is_string()) message = m->as_string();
    std::string code = "?";
    if (auto* c = obj->if_contains("code"); c && c->is_int64()) code = std::to_string(c->as_int64());
    return fmt::format("JSON-RPC error {}: {}", code, debug::excerpt(message));
  }
  return "JSON-RPC error " + debug::excerpt(json::serialize(error));
}

}  // namespace

namespace detail {

struct ConnectionImpl : std::enable_shared_from_this<ConnectionImpl> {
  struct Pending {
    std::shared_ptr<Channel> reply;  // "r" + result JSON, "e" + error text, "s" + subscription id
    // Tells `dispatch` to read the result as a subscription id and to register a queue for it.
    bool subscribe = false;
  };

  explicit ConnectionImpl(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<Stream> stream;

  std::mutex mutex;
  // Goes from true to false once, in `close()` or `shutdown()`; from then on `request` refuses new
  // calls.
  bool open = true;
  // True from the posting of a writer until that writer finds the outbox empty, which keeps it to
  // one `write_loop` at a time.
  bool writing = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, Pending> pending;
  std::unordered_map<std::string, std::shared_ptr<SubscriptionQueue>> subscriptions;
  std::deque<std::optional<std::string>> outbox;  // nothing = the close frame

  // The loop holds a shared reference, so this object lives until reading ends, even when its
  // `JsonRpcConnection` is gone.
  void start() { spawn(strand, read_loop(shared_from_this()), kTarget); }

  // Queues a frame; the writer runs on the strand, one frame at a time.
  void enqueue_locked(std::optional<std::string> frame) {
    outbox.push_back(std::move(frame));
    if (!writing) {
      writing = true;
      // Posted: the caller holds `mutex`, which the writer takes first.
      asio::post(strand, [self = shared_from_this()] {
        spawn(self->strand, write_loop(self), kTarget);
      });
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<ConnectionImpl> self) {
    for (;;) {
      std::optional<std::string> frame;
      {
        // The empty check and the reset of `writing` share one lock: a frame queued meanwhile is
        // either seen here or starts a new writer, and is never left lying. The lock is gone
        // before the awaits below.
        std::lock_guard lock(self->mutex);
        if (self->outbox.empty()) {
          self->writing = false;
          co_return;
        }
        frame = std::move(self->outbox.front());
        self->outbox.pop_front();
      }
      if (!frame) {
        co_await self->stream->close();
        continue;
      }
      if (auto ec = co_await self->stream->write(*frame)) {
        co_await self->stream->close();  // the read loop then ends the connection
      }
    }
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<ConnectionImpl> self) {
    for (;;) {
      // An error here, whether from the peer, the network or our own close, is the one way out of
      // the loop.
      auto [ec, text] = co_await self->stream->read();
      if (ec) break;
      self->dispatch(text);
    }
    self->shutdown();
  }

  void dispatch(const std::string& text) {
    error_code ec;
    json::value message = json::parse(text, ec);
    if (ec || !message.is_object()) return;  // not for us
    const auto& obj = message.as_object();
    if (const auto* method = obj.if_contains("method")) {
      if (!method->is_string() || method->as_string() != "eth_subscription") return;
      const auto* params = obj.if_contains("params");
      if (!params || !params->is_object()) return;
      const auto* id = params->as_object().if_contains("subscription");
      const auto* result = params->as_object().if_contains("result");
      if (!id || !id->is_string() || !result) return;
      // The queue is copied out under the lock and pushed to after it, so `mutex` is not held
      // during the push. An unknown subscription id drops the notification.
      std::shared_ptr<SubscriptionQueue> queue;
      {
        std::lock_guard lock(mutex);
        auto it = subscriptions.find(std::string(id->as_string()));
        if (it != subscriptions.end()) queue = it->second;
      }
      if (queue) queue->push(json::serialize(*result));
      return;
    }
    const auto* id = obj.if_contains("id");
    if (!id || (!id->is_uint64() && !id->is_int64())) return;
    // Boost.JSON parses an integer that fits as int64, so our own id 7 arrives signed. A negative
    // id wraps to a huge number, -1 to 18446744073709551615, and finds no pending call.
    std::uint64_t n = id->is_uint64() ? id->as_uint64() : static_cast<std::uint64_t>(id->as_int64());
    Pending p;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(n);
      if (it == pending.end()) return;
      p = std::move(it->second);
      // Taken out before it is answered, so a second reply with the same id finds nothing and is
      // ignored.
      pending.erase(it);
    }
    std::string reply;
    // An `error` of null counts as no error, and the result is looked at instead.
    if (const auto* error = obj.if_contains("error"); error && !error->is_null()) {
      reply = "e" + rpc_error_text(*error);
    } else if (const auto* result = obj.if_contains("result")) {
      if (p.subscribe) {
        if (!result->is_string()) {
          reply = "esubscription id is not a text: " + debug::excerpt(json::serialize(*result));
        } else {
          // Registered before anything else is read, so no notification can be missed.
          std::string sub_id(result->as_string());
          std::lock_guard lock(mutex);
          subscriptions[sub_id] = std::make_shared<SubscriptionQueue>(strand);
          reply = "s" + sub_id;
        }
      } else {
        reply = "r" + json::serialize(*result);
      }
    } else {
      reply = "ereply without result";
    }
    (void)p.reply->try_send(error_code{}, std::move(reply));
  }

  // Both maps are emptied under the lock and answered outside it. As `open` turns false in the
  // same locked step, no request can register after the swap and wait for a reply that cannot
  // come.
  void shutdown() {
    std::unordered_map<std::uint64_t, Pending> failed;
    std::unordered_map<std::string, std::shared_ptr<SubscriptionQueue>> ended;
    {
      std::lock_guard lock(mutex);
      open = false;
      failed.swap(pending);
      ended.swap(subscriptions);
    }
    for (auto& [id, p] : failed) (void)p.reply->try_send(error_code{}, "econnection closed");
    for (auto& [id, q] : ended) q->end();
  }

  // Returns without waiting: the writer closes the stream later, and pending calls fail once the
  // read loop has ended. Repeated calls do nothing.
  void close() {
    std::lock_guard lock(mutex);
    if (!open) return;
    // Cleared under the same lock that queues the close frame, so no request can put a frame
    // behind it.
    open = false;
    enqueue_locked(std::nullopt);
  }

  asio::awaitable<Result<std::string>> request(std::string method, std::string params,
                                               bool subscribe,
                                               std::optional<std::chrono::milliseconds> timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Room for one message lets `try_send` store a reply that arrives before the caller has begun
    // to receive.
    auto reply = std::make_shared<Channel>(ex, 1);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (!open) co_return fail("WebSocket connection closed");
      id = next_id++;
      // Registered before the frame is queued, so even the fastest reply finds its entry.
      pending[id] = Pending{reply, subscribe};
      // `params` goes in as it stands and must already be JSON text. Id 1, method eth_chainId and
      // params [] give {"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]}.
      enqueue_locked(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id,
                                 method, params));
    }
    if (timeout) {
      asio::steady_timer timer(ex, *timeout);
      // The reply comes from the connection's strand at any moment: the race has a strand.
      auto r = co_await on_own_strand(reply->async_receive(kAwait) || timer.async_wait(kAwait));
      // Index 1 means the timer finished first; index 0 holds the reply.
      if (r.index() == 1) {
        // A later reply finds nothing to answer. One that came just as the time ran out is late
        // too: the race may have taken it and dropped it.
        {
          std::lock_guard lock(mutex);
          pending.erase(id);
        }
        co_return fail(
            fmt::format("{} timed out after {}", method, debug::duration_text(*timeout)));
      }
      auto [ec, text] = std::get<0>(std::move(r));
      co_return reply_result(ec, std::move(text));
    }
    auto [ec, text] = co_await reply->async_receive(kAwait);
    co_return reply_result(ec, std::move(text));
  }

  // Turns an "e" reply into a failure and lets "r" and "s" replies through with their letter,
  // which `call` and `subscribe` cut off.
  static Result<std::string> reply_result(error_code ec, std::string text) {
    if (ec || text.empty()) return fail("WebSocket connection closed");
    if (text[0] == 'e') return fail(text.substr(1));
    return text;  // with its one-letter kind
  }
};

}  // namespace detail

namespace {

// Splits the URL into what the resolver and the handshake need. With wss, no port, path /rpc and
// query a=1, the port is 443 and the target /rpc?a=1; an empty path becomes "/". Error texts carry
// the redacted URL.
Result<detail::Endpoint> parse_ws_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(fmt::format("invalid WebSocket URL {}: {}", redact_url(url), u.error().message()));
  detail::Endpoint e;
  auto scheme = u->scheme();
  if (scheme == "wss") {
    e.tls = true;
  } else if (scheme != "ws") {
    return fail(fmt::format("invalid WebSocket URL {}: scheme must be ws or wss", redact_url(url)));
  }
  e.host = u->host();
  // An IPv6 literal loses its brackets, which are URL syntax and not part of the address to
  // resolve.
  if (e.host.size() > 2 && e.host.front() == '[' && e.host.back() == ']')
    e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty()) return fail(fmt::format("invalid WebSocket URL {}: no host", redact_url(url)));
  e.port = u->has_port() ? std::string(u->port()) : (e.tls ? "443" : "80");
  e.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) e.target += "?" + std::string(u->encoded_query());
  return e;
}

}  // namespace

asio::awaitable<Subscription::Next> Subscription::next(std::chrono::milliseconds timeout) const {
  auto queue = queue_;  // for as long as the wait lasts
  co_return co_await queue->next(timeout);
}

asio::awaitable<Result<std::shared_ptr<JsonRpcConnection>>> JsonRpcConnection::connect(
    std::string url, std::chrono::milliseconds timeout) {
  auto endpoint = parse_ws_url(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<detail::ConnectionImpl>(ex);
  const std::string where = redact_url(url);

  // A step's time-out and its operation complete on the opening task's executor: the
  // connection's strand, so that the two take turns.
  auto open = endpoint->tls ? detail::open_tls_stream(impl->strand, *endpoint, where, timeout)
                            : detail::open_plain_stream(impl->strand, *endpoint, where, timeout);
  // `endpoint` and `where` are passed by reference and live in this coroutine's frame, which stays
  // suspended here until the opening is done.
  auto stream = co_await asio::co_spawn(impl->strand, std::move(open), asio::use_awaitable);
  if (!stream) co_return std::unexpected(stream.error());
  // Set before `start()`, because the read loop uses the stream straight away.
  impl->stream = std::move(*stream);
  impl->start();
  co_return std::shared_ptr<JsonRpcConnection>(new JsonRpcConnection(std::move(impl)));
}

JsonRpcConnection::~JsonRpcConnection() { close(); }

void JsonRpcConnection::close() { impl_->close(); }

bool JsonRpcConnection::is_open() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

asio::awaitable<Result<std::string>> JsonRpcConnection::call(
    std::string method, std::string params_json, std::optional<std::chrono::milliseconds> timeout) {
  auto r = co_await impl_->request(std::move(method), std::move(params_json), false, timeout);
  if (!r) co_return std::unexpected(r.error());
  co_return r->substr(1);
}

asio::awaitable<Result<Subscription>> JsonRpcConnection::subscribe(
    std::string params_json, std::optional<std::chrono::milliseconds> timeout) {
  auto r = co_await impl_->request("eth_subscribe", std::move(params_json), true, timeout);
  if (!r) co_return std::unexpected(r.error());
  std::string id = r->substr(1);
  std::shared_ptr<detail::SubscriptionQueue> queue;
  {
    // `dispatch` registered the queue before it sent the reply, so notifications that came in
    // between are already in it.
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->subscriptions.find(id);
    if (it != impl_->subscriptions.end()) queue = it->second;
  }
  // The connection ended between the reply and now: a subscription that has ended already.
  if (!queue) {
    queue = std::make_shared<detail::SubscriptionQueue>(impl_->strand);
    queue->end();
  }
  co_return Subscription(std::move(id), std::move(queue));
}

asio::awaitable<Result<void>> JsonRpcConnection::unsubscribe(
    const std::string& subscription_id, std::optional<std::chrono::milliseconds> timeout) {
  // Serialized through Boost.JSON so that quotes or backslashes in the id are escaped.
  json::array params;
  params.emplace_back(json::string(subscription_id));
  std::string params_json = json::serialize(params);
  auto r = co_await call("eth_unsubscribe", std::move(params_json), timeout);
  {
    // Removed whatever the reply was, a time-out included; later notifications for this id are
    // then dropped.
    std::lock_guard lock(impl_->mutex);
    impl_->subscriptions.erase(subscription_id);
  }
  if (!r) co_return std::unexpected(r.error());
  // `*r` is JSON text: the boolean gives true without quotes, while a string "true" keeps its
  // quotes and is an error.
  if (*r != "true") co_return fail("eth_unsubscribe answered " + debug::excerpt(*r));
  co_return Result<void>{};
}

}  // namespace tidemark::ws
