#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "tidemark/api/http_probe.hpp"

extern char** environ;

namespace tidemark::test {

ServiceProcess::ServiceProcess(std::string binary, Options options) {
  char dir[] = "/tmp/tidemark-service-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  std::vector<std::string> env = std::move(options.env);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("API_PORT=") && !v.starts_with("SPDLOG_LEVEL=")) env.emplace_back(v);
  }
  // The child changes folder before it starts: a relative program path would miss.
  binary = std::filesystem::absolute(binary).string();
  std::vector<std::string> args = std::move(options.args);
  args.insert(args.begin(), binary);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.working_dir.empty() ? dir_ : options.working_dir;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Not the test's own sockets: a listener of a fake peer held open in the service would take
  // connections nobody answers once the test stops that peer.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child starts with no signal blocked and the stop signals at their defaults, whatever
  // the caller arranged for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGQUIT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &stops);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (::posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

int ServiceProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  if (pid_ <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

void ServiceProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ServiceProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (out().find(text) != std::string::npos) return true;
    if (wait(std::chrono::milliseconds(0)) >= 0) return out().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ServiceProcess::serves_health(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (api::probe::request(port, "GET", "/health").status == 200) return true;
    } catch (const std::exception&) {
    }
    if (wait(std::chrono::milliseconds(0)) >= 0) return false;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ServiceProcess::file(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tidemark::test
