#pragma once

// A plain blocking rabbitmq-c client for tests that check what reached the broker: bind a queue
// to an exchange, read messages back, declare or delete exchanges and vhosts behind the code
// under test. Needs the broker of the test run (TIDEMARK_TEST_AMQP_URL).

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/env.hpp"

namespace tidemark::test {

// Runs the node's rabbitmqctl (TIDEMARK_TEST_RABBITMQCTL) with `args`; true on exit status 0.
bool rabbitmqctl(const std::string& args);

// A name no other test uses: `prefix`, the process id and a counter.
std::string unique_name(const std::string& prefix);

// The URL with its vhost path replaced by `vhost` (percent-encoded as needed).
std::string with_vhost(const std::string& url, const std::string& vhost);

// The broker's port in `url` (0 when it does not parse), and the URL with another port: the test
// broker (on the loopback host) through a loopback proxy.
std::uint16_t port_of(const std::string& url);
std::string with_port(const std::string& url, std::uint16_t port);

class AmqpProbe {
 public:
  explicit AmqpProbe(const std::string& url);
  ~AmqpProbe();
  AmqpProbe(const AmqpProbe&) = delete;
  AmqpProbe& operator=(const AmqpProbe&) = delete;

  bool ok() const { return ok_; }

  // A server-named, exclusive queue bound to `exchange`; empty on failure.
  std::string bind_queue(const std::string& exchange, const std::string& routing_key = "");

  struct Message {
    std::string body;
    amqp_flags_t property_flags = 0;  // which content-header properties were sent
    std::string exchange;
    std::string routing_key;
  };
  // The next message of `queue`, polling until `timeout`.
  std::optional<Message> get(const std::string& queue,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Number of messages waiting in `queue`.
  std::optional<std::uint32_t> depth(const std::string& queue);

  bool declare_exchange(const std::string& name, const std::string& kind, bool durable);
  bool delete_exchange(const std::string& name);

 private:
  bool rpc_ok();
  amqp_connection_state_t conn_ = nullptr;
  bool ok_ = false;
};

}  // namespace tidemark::test
