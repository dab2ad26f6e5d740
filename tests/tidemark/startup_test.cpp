#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ledger/minter_program.hpp"
#include "support/fake_ledger_node.hpp"
#include "support/ports.hpp"
#include "support/redis_admin.hpp"
#include "support/service_process.hpp"
#include "tidemark/api/http_probe.hpp"

namespace tidemark {
namespace {

// The service binary with these arguments and environment additions.
class Service : public test::ServiceProcess {
 public:
  Service(std::vector<std::string> args, std::vector<std::string> env)
      : ServiceProcess(TIDEMARK_BINARY, {.args = std::move(args), .env = std::move(env)}) {
    EXPECT_TRUE(started());
  }
};

std::string amqp_url() {
  const char* u = std::getenv("TIDEMARK_TEST_AMQP_URL");
  if (u == nullptr) ADD_FAILURE() << "TIDEMARK_TEST_AMQP_URL is not set (run through scripts/test)";
  return u != nullptr ? u : "amqp://127.0.0.1:1";
}

class StartupTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::string& amqp) {
    return {"--database-url", ":memory:", "--redis-url", test::fresh_redis_db_url(),
            "--quorvia-network-name", "devnet", "--quorvia-rpc-url", ledger_.url(),
            amqp, "tidemark-startup-test", "token"};
  }
  test::FakeLedgerNode ledger_;
};

TEST_F(StartupTest, ServesUntilInterruptedThenExitsZero) {
  const std::uint16_t p = test::free_port();
  Service svc(args(amqp_url()), {"API_PORT=+" + std::to_string(p)});
  const std::string listening = "HTTP server listening on http://127.0.0.1:" + std::to_string(p);
  for (int i = 0; i < 1500 && svc.out().find(listening) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(svc.out().find(listening), std::string::npos) << svc.out() << svc.err();
  EXPECT_NE(svc.out().find("INFO tidemark: Successfully connected to DB"), std::string::npos);
  EXPECT_EQ(svc.out().find("INFO tidemark: listening on "), std::string::npos);  // no chains
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    try {
      status = api::probe::request(p, "GET", "/health").status;
    } catch (const std::exception&) {
      status = 0;
    }
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(), 0) << svc.out() << svc.err();
}

TEST_F(StartupTest, FatalStopsAndTheirStatuses) {
  struct Case {
    std::vector<std::string> env;
    bool broker_up;
    int status;
    std::string err;
  } cases[] = {
      {{}, true, 101, "API_PORT not set"},
      {{"API_PORT=65536"}, true, 101, "Invalid API_PORT"},
      {{"API_PORT= 80"}, true, 101, "Invalid API_PORT"},
      {{"API_PORT=-1"}, true, 101, "Invalid API_PORT"},
      {{"API_PORT=0"}, false, 101, "[TracePublisher] Failed to declare exchange"},
      {{"API_PORT=0", "CHAIN_CONFIGS=solana;https://g;;notakey0;"}, true, 101,
       "Invalid program ID: notakey0"},
      {{"API_PORT=0", "CHAIN_CONFIGS=sui;https://s;;;"}, true, 101,
       "not yet implemented: Add support for new chains here"},
  };
  for (const auto& c : cases) {
    Service svc(args(c.broker_up ? amqp_url() : "amqp://guest:guest@127.0.0.1:1/%2f"), c.env);
    EXPECT_EQ(svc.wait(), c.status) << c.err << "\n" << svc.out() << svc.err();
    EXPECT_TRUE(svc.err().starts_with(c.err)) << svc.err();
  }
}

TEST_F(StartupTest, LoggedFailuresExitOne) {
  auto a = args(amqp_url());
  a[1] = "/nonexistent-dir/tips.db";
  Service no_db(a, {"API_PORT=0"});
  EXPECT_EQ(no_db.wait(), 1);
  EXPECT_NE(no_db.out().find("ERROR tidemark: Failed to connect to DB: "), std::string::npos);

  auto b = args(amqp_url());
  b[7] = "http://127.0.0.1:1";
  Service no_ledger(b, {"API_PORT=0"});
  EXPECT_EQ(no_ledger.wait(), 1);
  EXPECT_NE(no_ledger.out().find("ERROR tidemark: Failed to warm Quorvia account cache before "
                                 "startup: "),
            std::string::npos)
      << no_ledger.out();

  Service usage({"--catchup-enabled=true"}, {});
  EXPECT_EQ(usage.wait(), 2);
}

}  // namespace
}  // namespace tidemark
