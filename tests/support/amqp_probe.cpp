/*
 * Runs RabbitMQ administration commands, rewrites AMQP URLs and drives one blocking broker
 * connection for tests. The constructor opens that connection and channel 1, and ok_ records
 * whether both are usable. Public operations check ok_ first and return an empty or false result
 * when it is unset. After a declare, bind or delete, rpc_ok() reads the outcome and, when the
 * broker has closed just the channel, reopens it, so one refused call does not end the probe.
 */
#include "support/amqp_probe.hpp"

#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tidemark::test {

namespace {

amqp_bytes_t bytes_of(const std::string& s) {
  // The result points into `s` without copying, so `s` must outlive the library call that uses it.
  // The cast is needed because amqp_bytes_t holds a non-const pointer.
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string text_of(amqp_bytes_t b) {
  // Copies the bytes, so the text stays valid after the library reuses or frees its buffers.
  return b.bytes ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

}  // namespace

bool rabbitmqctl(const std::string& args) {
  auto ctl = required_env("TIDEMARK_TEST_RABBITMQCTL");
  if (ctl.empty()) return false;
  // The quotes cover the program path alone; the shell splits `args` into separate arguments.
  auto cmd = fmt::format("'{}' -q {} >/dev/null 2>&1", ctl, args);
  return std::system(cmd.c_str()) == 0;
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once and the atomic counter separates calls
  // from several threads: prefix "q" in process 812 gives "q-812-1", then "q-812-2".
  return fmt::format("{}-{}-{}", prefix, ::getpid(), ++counter);
}

std::string with_vhost(const std::string& url, const std::string& vhost) {
  auto scheme = url.find("://");
  // The search starts behind "://" so that its slashes are not taken for the path. Without a path
  // `slash` is npos and substr keeps the whole URL.
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string encoded;
  for (unsigned char c : vhost) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return url.substr(0, slash) + "/" + encoded;
}

std::uint16_t port_of(const std::string& url) {
  // amqp_parse_url cuts the text up in place, so it gets a copy.
  std::string text = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) return 0;
  return static_cast<std::uint16_t>(info.port);
}

std::string with_port(const std::string& url, std::uint16_t port) {
  auto scheme = url.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  auto end = url.find('/', start);
  if (end == std::string::npos) end = url.size();
  auto colon = url.rfind(':', end);
  if (colon == std::string::npos || colon < start || url.find(']', colon) != std::string::npos) {
    colon = end;
  }
  return fmt::format("{}:{}{}", url.substr(0, colon), port, url.substr(end));
}

AmqpProbe::AmqpProbe(const std::string& url) {
  // `info` points into this buffer after parsing, so it has to live until the login is done.
  std::string text = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) return;
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (!socket || amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return;
  // The zeros ask for no channel limit and no heartbeat; without heartbeats a probe that sits idle
  // between calls is not dropped for silence.
  auto login = amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                          AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) return;
  if (!amqp_channel_open(conn_, 1)) return;
  ok_ = true;
}

AmqpProbe::~AmqpProbe() {
  if (!conn_) return;
  // The closing handshake needs a working channel; the connection state is freed either way, also
  // after a constructor that gave up halfway.
  if (ok_) {
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(conn_);
}

bool AmqpProbe::rpc_ok() {
  auto r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
  ok_ = false;  // a failed RPC closes channel 1; reopen for later calls
  // A channel closed by the broker can be recovered. A closed connection or a library error
  // cannot, and leaves ok_ false.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t close_ok{};
    // The broker waits for this confirmation before the same channel number can be opened again.
    amqp_send_method(conn_, 1, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
    ok_ = amqp_channel_open(conn_, 1) != nullptr;
  }
  return false;
}

std::string AmqpProbe::bind_queue(const std::string& exchange, const std::string& routing_key) {
  if (!ok_) return {};
  auto* declared = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (!declared || !rpc_ok()) return {};
  // The name is copied before the bind because the declare reply lives in connection memory that a
  // later call may recycle.
  std::string name = text_of(declared->queue);
  amqp_queue_bind(conn_, 1, bytes_of(name), bytes_of(exchange), bytes_of(routing_key),
                  amqp_empty_table);
  if (!rpc_ok()) return {};
  return name;
}

std::optional<AmqpProbe::Message> AmqpProbe::get(const std::string& queue,
                                                 std::chrono::milliseconds timeout) {
  // The deadline is checked after an empty answer, so even a zero timeout asks the broker once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ok_) {
    // With no_ack the broker forgets the message as it delivers it, so a message read here is gone
    // from the queue.
    auto reply = amqp_basic_get(conn_, 1, bytes_of(queue), /*no_ack=*/1);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      // Called for its effect on ok_ and the channel; the result is nullopt either way.
      rpc_ok();
      return std::nullopt;
    }
    if (reply.reply.id == AMQP_BASIC_GET_OK_METHOD) {
      auto* ok = static_cast<amqp_basic_get_ok_t*>(reply.reply.decoded);
      Message m;
      m.exchange = text_of(ok->exchange);
      m.routing_key = text_of(ok->routing_key);
      amqp_message_t message;
      // The header and body arrive as frames after the get-ok method and must be read before
      // channel 1 is used again.
      if (amqp_read_message(conn_, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
        return std::nullopt;
      }
      m.body = text_of(message.body);
      m.property_flags = message.properties._flags;
      amqp_destroy_message(&message);
      amqp_maybe_release_buffers(conn_);
      return m;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> AmqpProbe::depth(const std::string& queue) {
  if (!ok_) return std::nullopt;
  // A passive declare creates nothing and reports on an existing queue. An unknown name is a
  // channel error, which rpc_ok() recovers from.
  auto* declared = amqp_queue_declare(conn_, 1, bytes_of(queue), /*passive=*/1, 0, 0, 0,
                                      amqp_empty_table);
  if (!declared || !rpc_ok()) return std::nullopt;
  return declared->message_count;
}

bool AmqpProbe::declare_exchange(const std::string& name, const std::string& kind, bool durable) {
  if (!ok_) return false;
  amqp_exchange_declare(conn_, 1, bytes_of(name), bytes_of(kind), 0, durable ? 1 : 0, 0, 0,
                        amqp_empty_table);
  return rpc_ok();
}

bool AmqpProbe::delete_exchange(const std::string& name) {
  if (!ok_) return false;
  amqp_exchange_delete(conn_, 1, bytes_of(name), 0);
  return rpc_ok();
}

}  // namespace tidemark::test
