#pragma once

// Fake Ethereum nodes on 127.0.0.1 for behaviours a real node does not show on demand.
//
// FakeEthHttpNode: HTTP JSON-RPC, one handler per method (the request's `params` as JSON text
// in, the reply out); unknown methods get a JSON-RPC error.
//
// FakeEthWsNode: WebSocket JSON-RPC with `eth_subscribe`/`eth_unsubscribe` and a chosen
// behaviour after the subscription reply: push heads on demand, stay silent, or close. Given a
// certificate it speaks TLS (wss://) only. Other methods get the answers set with `answer`, or a
// JSON-RPC error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_http_server.hpp"
#include "support/test_tls.hpp"

namespace tidemark::test {

class FakeEthHttpNode {
 public:
  using MethodHandler = std::function<HttpReply(const std::string& params_json)>;

  FakeEthHttpNode();
  std::string url() const { return server_.url("/"); }

  void on(const std::string& method, MethodHandler handler);
  // A JSON-RPC success reply with this `result` JSON.
  static HttpReply result(const std::string& result_json, int status = 200);
  static HttpReply rpc_error(int code, const std::string& message);

  std::size_t calls(const std::string& method) const;
  FakeHttpServer& server() { return server_; }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, MethodHandler> handlers;
    std::map<std::string, std::size_t> calls;
  };
  std::shared_ptr<State> state_;
  FakeHttpServer server_;
};

class FakeEthWsNode {
 public:
  enum class AfterSubscribe { PushHeads, Silent, Close };

  explicit FakeEthWsNode(AfterSubscribe behaviour, std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeEthWsNode();
  FakeEthWsNode(const FakeEthWsNode&) = delete;
  FakeEthWsNode& operator=(const FakeEthWsNode&) = delete;

  // ws:// or wss:// (with TLS) to this host name, which must reach 127.0.0.1.
  std::string url(std::string_view host = "127.0.0.1") const;
  // Sends a newHeads notification with this block number to every current subscription.
  void push_head(std::uint64_t number);
  // The same with this JSON as the notification's result, whatever it holds.
  void push_head_json(std::string_view header_json);
  // Answers requests of `method` (other than the subscription ones) with this `result` JSON.
  void answer(const std::string& method, std::string result_json);
  // Cuts every current connection, as a node restart would; new ones are served as before.
  void drop_connections();
  // While on, requests of `method` are read and never answered, the connection kept open: a
  // half-open link as a peer that stopped forwarding leaves it.
  void withhold(const std::string& method, bool on = true);
  // The next subscription that is answered gets a head of this number right after its reply.
  void push_head_on_next_subscribe(std::uint64_t number);
  // While down, a connection is closed as soon as it is accepted: the endpoint is not serving.
  void set_down(bool down);

  std::size_t connections() const { return counters_->connections.load(); }
  std::size_t subscriptions() const { return counters_->subscribes.load(); }
  std::size_t unsubscriptions() const { return counters_->unsubscribes.load(); }

  struct Counters {
    std::atomic<std::size_t> connections{0}, subscribes{0}, unsubscribes{0};
  };
  struct Impl;

 private:
  void push_result(const std::string& frame);

  std::shared_ptr<Counters> counters_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidemark::test
