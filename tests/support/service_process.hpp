#pragma once

// The service binary run as a child process: its own scratch folder as working directory (so no
// stray .env is found), standard output and error captured in files there.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tidemark::test {

class ServiceProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    // Added to the parent's environment, whose API_PORT and SPDLOG_LEVEL are left out.
    std::vector<std::string> env;
    // Working directory; empty means the scratch folder.
    std::string working_dir;
  };

  ServiceProcess(std::string binary, Options options);
  ~ServiceProcess();  // kills the child if it still runs, removes the scratch folder
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return pid_ > 0 || exited_; }
  pid_t pid() const { return pid_; }  // -1 once it ended
  // Exit status (128 + signal when killed), or -1 when it still runs after `timeout`.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void signal(int sig);
  // Waits until standard output holds `text`; false on time-out or when the child ended first.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Polls GET /health of the query API on `port` until it answers 200; false on time-out or
  // when the child ended first.
  bool serves_health(std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string out() const { return file("out"); }
  std::string err() const { return file("err"); }
  std::string file(const std::string& name) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace tidemark::test
