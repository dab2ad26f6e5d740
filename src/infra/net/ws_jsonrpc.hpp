#pragma once

// JSON-RPC 2.0 over one WebSocket connection (ws:// or wss:// with certificate and host name
// verification), with `eth_subscribe` subscriptions. All Beast code lives in ws_jsonrpc.cpp.
//
//   auto conn = co_await ws::JsonRpcConnection::connect(url);
//   auto sub = co_await (*conn)->subscribe(R"(["newHeads"])");
//   auto next = co_await sub->next(10s);   // a notification's `result`, a time-out, or the end
//   co_await (*conn)->unsubscribe(sub->id());
//   (*conn)->close();

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "infra/error.hpp"

namespace tidemark::ws {

namespace detail {
struct ConnectionImpl;
class SubscriptionQueue;
}  // namespace detail

class Subscription {
 public:
  struct TimedOut {};
  struct Ended {};  // the connection closed
  // The JSON text of one notification's `result`, or why there is none.
  using Next = std::variant<std::string, TimedOut, Ended>;

  const std::string& id() const { return id_; }
  boost::asio::awaitable<Next> next(std::chrono::milliseconds timeout) const;

 private:
  friend class JsonRpcConnection;
  Subscription(std::string id, std::shared_ptr<detail::SubscriptionQueue> queue)
      : id_(std::move(id)), queue_(std::move(queue)) {}
  std::string id_;
  std::shared_ptr<detail::SubscriptionQueue> queue_;
};

// The longest wait for each step of opening a connection: the TCP connect (all addresses of the
// host together), the TLS handshake and the WebSocket handshake.
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};

class JsonRpcConnection {
 public:
  // Opens the connection on the awaiting task's executor; a step that takes longer than
  // `timeout` fails the connect with a text that says so.
  static boost::asio::awaitable<Result<std::shared_ptr<JsonRpcConnection>>> connect(
      std::string url, std::chrono::milliseconds timeout = kConnectTimeout);

  ~JsonRpcConnection();  // closes
  JsonRpcConnection(const JsonRpcConnection&) = delete;
  JsonRpcConnection& operator=(const JsonRpcConnection&) = delete;

  // A request below given a `timeout` fails with "<method> timed out after <limit>" when no
  // reply came within it (the peer may have carried it out all the same: after a subscribe that
  // timed out, close the connection); one given none waits for its reply or the connection's end.

  // One request; the JSON text of its `result`, or its error ("JSON-RPC error <code>: <message>").
  boost::asio::awaitable<Result<std::string>> call(
      std::string method, std::string params_json,
      std::optional<std::chrono::milliseconds> timeout = {});
  // `eth_subscribe` with these parameters (a JSON array); notifications that follow the reply
  // are kept for the subscription.
  boost::asio::awaitable<Result<Subscription>> subscribe(
      std::string params_json, std::optional<std::chrono::milliseconds> timeout = {});
  // `eth_unsubscribe`; a reply other than true is an error.
  boost::asio::awaitable<Result<void>> unsubscribe(
      const std::string& subscription_id, std::optional<std::chrono::milliseconds> timeout = {});

  // Sends a close frame (best effort) and ends the connection; pending calls fail and
  // subscriptions end.
  void close();
  bool is_open() const;

 private:
  explicit JsonRpcConnection(std::shared_ptr<detail::ConnectionImpl> impl)
      : impl_(std::move(impl)) {}
  std::shared_ptr<detail::ConnectionImpl> impl_;
};

}  // namespace tidemark::ws
