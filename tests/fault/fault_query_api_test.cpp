// The query API of the running service under hostile clients: /health answers throughout and the
// resident memory stays under a stated bound.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fault/fault_fixture.hpp"

namespace tidemark::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using api::probe::Connection;

// What one connection answered to `bytes`: its first status code, 0 when it closed or timed out
// without one.
int answer_to(std::uint16_t port, std::string_view bytes) {
  Connection c(port);
  if (!c.connected()) return -1;
  try {
    c.send_raw(bytes);
    return c.read_reply().status;
  } catch (const std::exception&) {
    return 0;
  }
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// Far above the idle service's tens of MiB: a leak per connection or a buffered 1 MB request
// per client would pass it.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow memory alone is several times what the service itself holds.
constexpr std::size_t kResidentBoundKib = 1024 * 1024;
#else
constexpr std::size_t kResidentBoundKib = 256 * 1024;
#endif

TEST(FaultMatrix, QueryApiAbuse) {
  FaultRow row({.redis_url = fresh_redis_db_url(),
                .amqp_url = required_env("TIDEMARK_TEST_AMQP_URL"),
                .exchange = unique_name("tidemark-fault-api")});
  ASSERT_TRUE(row.start(DepositScenario::Chain::None)) << row.dump();
  const auto port = row.s.api_port();
  const auto pid = row.s.service()->pid();
  const auto idle_rss = resident_kib(pid);
  std::size_t peak_rss = idle_rss;
  auto sample = [&] { peak_rss = std::max(peak_rss, resident_kib(pid)); };

  {
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 2000; ++i) {
      idle.push_back(std::make_unique<Connection>(port));
      ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    sample();
    EXPECT_EQ(answer_to(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), 200)
        << "beside 2,000 idle connections";
  }

  struct Case {
    const char* name;
    std::string bytes;
    int status;  // the first answer; 0: closed without one
  };
  const std::vector<Case> cases = {
      {"1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 400},
      {"100 KB of headers", "GET /health HTTP/1.1\r\nX-Big: " + std::string(100 << 10, 'b') +
                                "\r\n\r\n", 400},
      {"NUL in the path", "GET /txns/base/0x\0ab HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
      {"invalid UTF-8 in the path", "GET /txns/base/\xff\xfe\xc3 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"invalid UTF-8 percent-encoded", "GET /blocks/%ff%fe/7 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_to(port, c.bytes), c.status) << c.name;
    sample();
  }

  // Pipelined: three requests in one write, three answers in order.
  {
    Connection c(port);
    ASSERT_TRUE(c.connected());
    std::string three;
    for (const char* target : {"/health", "/blocks/base/1", "/health"})
      three += std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send_raw(three);
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_EQ(c.read_reply().status, 404);
    EXPECT_EQ(c.read_reply().status, 200);
  }
  // HTTP/1.0 without keep-alive: answered, then closed.
  {
    Connection c(port);
    c.send_raw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 200);
    EXPECT_TRUE(c.closed_by_peer());
  }

  // Random bytes on 200 connections, 4 KB each.
  std::mt19937 rng(20261215);
  for (int i = 0; i < 200; ++i) {
    std::string noise(4096, '\0');
    for (auto& b : noise) b = static_cast<char>(rng());
    (void)answer_to(port, noise);
  }
  sample();
  EXPECT_EQ(answer_to(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"), 200);

  std::cout << "[ note ] resident memory: idle " << idle_rss / 1024 << " MiB, peak "
            << peak_rss / 1024 << " MiB (bound " << kResidentBoundKib / 1024 << " MiB)\n";
  EXPECT_LT(peak_rss, kResidentBoundKib);
  row.finish();
}

}  // namespace
}  // namespace tidemark::test
