#include "support/rabbitmq_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/ports.hpp"

namespace tidemark::test {

namespace fs = std::filesystem;

namespace {

std::string sh_quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

RabbitMqProcess::RabbitMqProcess() {
  char dir[] = "/tmp/tidemark-rabbitmq-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  const auto port = port_.port(), dist_port = dist_port_.port(), epmd_port = epmd_port_.port();
  fs::create_directories(dir_ + "/conf.d");
  fs::create_directories(dir_ + "/home");
  std::ofstream(dir_ + "/conf.d/10-test.conf") << fmt::format(
      "listeners.tcp.default = 127.0.0.1:{}\nlisteners.ssl = none\n", port);
  std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"HOME", dir_ + "/home"},
      {"RABBITMQ_NODENAME", fmt::format("tidemark_fault_{}_{}@localhost", ::getpid(), port)},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port)},
      {"RABBITMQ_DIST_PORT", std::to_string(dist_port)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"ERL_EPMD_PORT", std::to_string(epmd_port)},
      {"RABBITMQ_MNESIA_BASE", dir_ + "/mnesia"},
      {"RABBITMQ_LOG_BASE", dir_ + "/log"},
      {"RABBITMQ_PID_FILE", dir_ + "/rabbit.pid"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", dir_ + "/enabled_plugins"},
      {"RABBITMQ_CONFIG_FILES", dir_ + "/conf.d"},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
      // Each rabbitmqctl is an Erlang node of its own, listening by default on one of the 11
      // ports from 35672 that every rabbitmqctl on the machine shares, inside the range the
      // kernel hands out to any socket: a port the kernel picks is never taken.
      {"RABBITMQ_CTL_DIST_PORT_MIN", "0"},
      {"RABBITMQ_CTL_DIST_PORT_MAX", "0"},
  };
  {
    std::ofstream env(dir_ + "/env.sh");
    for (const auto& [name, value] : vars) env << "export " << name << "=" << sh_quoted(value) << "\n";
  }

  // A private epmd: stopping it at the end disturbs no other Erlang node.
  epmd_pid_ = ::fork();
  if (epmd_pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("ERL_EPMD_ADDRESS", "127.0.0.1", 1);
    const auto p = std::to_string(epmd_port);
    ::execlp("epmd", "epmd", "-port", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  server_pid_ = ::fork();
  if (server_pid_ == 0) {
    ::setsid();
    const auto cmd = fmt::format(". {}/env.sh && exec /usr/lib/rabbitmq/bin/rabbitmq-server "
                                 ">{}/stdout.log 2>&1 </dev/null",
                                 sh_quoted(dir_), sh_quoted(dir_));
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 1200 && !fs::exists(dir_ + "/rabbit.pid"); ++i) ::usleep(50'000);
  ok_ = ctl(fmt::format("wait {} --timeout 120", sh_quoted(dir_ + "/rabbit.pid")));
  url_ = fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", port);
  if (!ok_) ADD_FAILURE() << "rabbitmq-server did not start:\n" << logs();
}

RabbitMqProcess::~RabbitMqProcess() {
  if (server_pid_ > 0) {
    if (!ctl("stop")) ::kill(-server_pid_, SIGTERM);
    int i = 0;
    for (; i < 300 && ::waitpid(server_pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(50'000);
    if (i == 300) {
      ::kill(-server_pid_, SIGKILL);
      ::waitpid(server_pid_, nullptr, 0);
    }
  }
  if (epmd_pid_ > 0) {
    ::kill(epmd_pid_, SIGTERM);
    ::waitpid(epmd_pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool RabbitMqProcess::ctl(const std::string& args) const {
  const auto cmd = fmt::format(". {}/env.sh && /usr/lib/rabbitmq/bin/rabbitmqctl -q {} "
                               ">>{}/ctl.log 2>&1",
                               sh_quoted(dir_), args, sh_quoted(dir_));
  return std::system(cmd.c_str()) == 0;
}

std::string RabbitMqProcess::logs() const {
  std::vector<fs::path> files = {dir_ + "/stdout.log", dir_ + "/ctl.log"};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ + "/log", ec)) files.push_back(entry.path());
  std::string out;
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The end of each tells why.
    constexpr std::size_t kTail = 4096;
    if (text.size() > kTail) text = "…" + text.substr(text.size() - kTail);
    out += fmt::format("--- {}\n{}\n", file.filename().string(), text);
  }
  return out;
}

bool RabbitMqProcess::stop() { return ctl("stop_app"); }
bool RabbitMqProcess::start() { return ctl("start_app"); }

}  // namespace tidemark::test
