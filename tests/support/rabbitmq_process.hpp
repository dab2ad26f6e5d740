#pragma once

#include <string>

#include "support/ports.hpp"

namespace tidemark::test {

// A private rabbitmq-server on free loopback ports, with its own epmd and its state in a scratch
// folder, for tests that take the broker away. Starting the node takes seconds (Erlang), so
// stop() and start() stop and start the broker application inside the running node: its AMQP
// port refuses meanwhile and every connection is closed, as in a broker restart; durable
// exchanges stay. Stopped when destroyed.
class RabbitMqProcess {
 public:
  RabbitMqProcess();
  ~RabbitMqProcess();
  RabbitMqProcess(const RabbitMqProcess&) = delete;
  RabbitMqProcess& operator=(const RabbitMqProcess&) = delete;

  bool ok() const { return ok_; }
  const std::string& url() const { return url_; }  // amqp://guest:guest@127.0.0.1:PORT/%2f
  bool stop();
  bool start();  // on the same port

 private:
  bool ctl(const std::string& args) const;
  // What the node and rabbitmqctl wrote, for a failure's text.
  std::string logs() const;

  // Held for as long as this lives: no other test's server takes them while the node starts.
  HeldPort port_, dist_port_, epmd_port_;
  bool ok_ = false;
  std::string dir_;
  std::string url_;
  int epmd_pid_ = -1;
  int server_pid_ = -1;
};

}  // namespace tidemark::test
