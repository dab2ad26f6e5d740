#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ledger/minter_program.hpp"
#include "support/env.hpp"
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
  Service(std::vector<std::string> args, std::vector<std::string> env, std::string cwd = {})
      : ServiceProcess(TIDEMARK_BINARY, {.args = std::move(args),
                                         .env = std::move(env),
                                         .working_dir = std::move(cwd)}) {
    EXPECT_TRUE(started());
  }
};

std::string amqp_url() {
  return test::required_env_or("TIDEMARK_TEST_AMQP_URL", "amqp://127.0.0.1:1");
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

// SIGTERM, a service manager's stop, and SIGQUIT end the whole service just as SIGINT does.
class StartupStopSignal : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(StartupStopSignal, ServesUntilStoppedThenExitsZero) {
  const test::HeldPort held;  // until the service binds it
  const std::uint16_t p = held.port();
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
  svc.signal(GetParam());
  EXPECT_EQ(svc.wait(std::chrono::seconds(20)), 0) << svc.out() << svc.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, StartupStopSignal, ::testing::Values(SIGINT, SIGTERM, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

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
  };
  for (const auto& c : cases) {
    Service svc(args(c.broker_up ? amqp_url() : "amqp://guest:guest@127.0.0.1:1/%2f"), c.env);
    EXPECT_EQ(svc.wait(), c.status) << c.err << "\n" << svc.out() << svc.err();
    EXPECT_TRUE(svc.err().starts_with(c.err)) << svc.err();
  }
}

TEST_F(StartupTest, LoggedFailuresExitOne) {
  test::HeldPort busy;
  busy.listen();
  const std::string in_use = std::to_string(busy.port());
  struct Case {
    std::size_t arg;  // index into args() replaced by `value`
    std::string value;
    std::string api_port;
    std::string line;
  } cases[] = {
      {1, "/nonexistent-dir/tips.db", "0", "ERROR tidemark: Failed to connect to DB: "},
      {3, "redis://127.0.0.1:notaport", "0",
       "ERROR tidemark: Failed to initialize Quorvia account cache: Failed to create Redis pool: "},
      {3, "redis://127.0.0.1:1", "0",
       "ERROR tidemark: Failed to warm Quorvia account cache before startup: Failed to load SVM "
       "deposit addresses from Redis: "},
      {7, "http://127.0.0.1:1", "0",
       "ERROR tidemark: Failed to warm Quorvia account cache before startup: "},
      {1, ":memory:", in_use,
       "ERROR tidemark::api::server: Failed to bind HTTP server on 127.0.0.1:" + in_use + ": "},
  };
  for (const auto& c : cases) {
    auto a = args(amqp_url());
    a[c.arg] = c.value;
    Service svc(a, {"API_PORT=" + c.api_port});
    EXPECT_EQ(svc.wait(), 1) << c.line << "\n" << svc.out() << svc.err();
    EXPECT_NE(svc.out().find(c.line), std::string::npos) << svc.out();
    EXPECT_EQ(svc.err(), "") << c.line;  // a logged row, not a stop
  }
}

// A Solana entry that cannot run stops its reader alone: without a token its task ends with the
// fatal error and no frame line; with a token that is not a header value listen fails and the
// frame logs it. The service goes on serving either way.
TEST_F(StartupTest, ASolanaEntryThatCannotRunStopsOnlyItsReader) {
  struct Case {
    std::string settings;
    std::string line;
    bool frame_line;
  } cases[] = {
      {"other=1", "Yellowstone token not found", false},
      {"yellowstone_token=a\nb",
       "ERROR tidemark: Error in chain reader failed to parse metadata value\n", true},
  };
  for (const auto& c : cases) {
    const test::HeldPort held;  // until the service binds it
    const std::uint16_t p = held.port();
    Service svc(args(amqp_url()),
                {"API_PORT=" + std::to_string(p),
                 "CHAIN_CONFIGS=solana;https://127.0.0.1:1;;11111111111111111111111111111111;" +
                     c.settings});
    ASSERT_TRUE(svc.serves_health(p)) << svc.out() << svc.err();
    for (int i = 0; i < 500 && svc.out().find(c.line) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto out = svc.out();
    EXPECT_NE(out.find("INFO tidemark: listening on solana"), std::string::npos) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("Error in chain reader") != std::string::npos, c.frame_line) << out;
    EXPECT_EQ(out.find("Failed to get yellowstone connection"), std::string::npos) << out;
    EXPECT_EQ(api::probe::request(p, "GET", "/health").status, 200);
    svc.signal(SIGINT);
    EXPECT_EQ(svc.wait(std::chrono::seconds(20)), 0) << svc.out() << svc.err();
  }
}

TEST_F(StartupTest, HelpVersionAndUsage) {
  Service version({"--version"}, {});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), "tidemark 0.1.0\n");
  EXPECT_EQ(version.err(), "");

  Service help({"--help"}, {"DATABASE_URL=/help-never-shows-this.db"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_TRUE(help.out().starts_with("Usage: tidemark [OPTIONS] <AMQP_URL> "
                                     "<CHECKPOINT_EVENTS_EXCHANGE> <ZELKOR_AUTHORIZATION_TOKEN> "
                                     "[ZELKOR_API_BASE_URL]\n"))
      << help.out();
  for (const char* shown : {"--database-url <DATABASE_URL> [env: DATABASE_URL]",
                            "--catchup-enabled [env: CATCHUP_ENABLED] [default: false]",
                            "AMQP_URL [env: AMQP_URL]"}) {
    EXPECT_NE(help.out().find(shown), std::string::npos) << shown << "\n" << help.out();
  }
  EXPECT_EQ(help.out().find("/help-never-shows-this.db"), std::string::npos) << help.out();
  EXPECT_EQ(help.err(), "");

  Service usage({"--catchup-enabled=true"}, {});
  EXPECT_EQ(usage.wait(), 2);
  EXPECT_TRUE(usage.err().starts_with("error: ")) << usage.err();
}

// The .env of a parent folder fills what the environment leaves unset and overrides nothing;
// the log filter is fixed before the file is read.
TEST_F(StartupTest, DotenvFromAParentFolder) {
  char root[] = "/tmp/tidemark-dotenv-XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{root};
  const std::filesystem::path cwd = remove.p / "a" / "b";
  std::filesystem::create_directories(cwd);
  const test::HeldPort held;  // until the service binds it
  const std::uint16_t p = held.port();
  std::ofstream(remove.p / "a" / ".env") << "API_PORT=" << p << "\n"
                                         << "DATABASE_URL=/nonexistent-dir/tips.db\n"
                                         << "SPDLOG_LEVEL=error\n";

  auto a = args(amqp_url());
  a.erase(a.begin(), a.begin() + 2);  // the database comes from the environment
  Service svc(a, {"DATABASE_URL=:memory:"}, cwd.string());
  ASSERT_TRUE(svc.serves_health(p)) << svc.out() << svc.err();
  EXPECT_NE(svc.out().find("INFO tidemark: Successfully connected to DB"), std::string::npos)
      << svc.out();
  svc.signal(SIGINT);
  EXPECT_EQ(svc.wait(), 0) << svc.out() << svc.err();
}

}  // namespace
}  // namespace tidemark
