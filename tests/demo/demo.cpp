// Drives one deposit on Base, one on Solana and one on Sui through a running Tidemark on local
// peers and shows each hop: the service against Redis, RabbitMQ and anvil, with the test
// stand-ins for the ledger node, the relayer, the Geyser server and the Sui full node.
//
//   tidemark-demo <tidemark binary> <redis url> <amqp url> <anvil http url>
//
// Needs solcjs for the test token (TIDEMARK_TEST_NODE_BIN, as scripts/demo exports it).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/deposit_scenario.hpp"
#include "support/solana_deposit.hpp"
#include "support/sui_deposit.hpp"

namespace {

using tidemark::test::DepositScenario;

void say(const std::string& text) {
  fmt::print("\n== {}\n", text);
  std::fflush(stdout);
}

// The service's log lines that contain `needle`, indented.
std::string log_lines(const std::string& log, const std::string& needle) {
  std::istringstream in(log);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) out += "   " + line + "\n";
  return out;
}

int fail(DepositScenario& s, const std::string& why) {
  fmt::print(stderr, "\ndemo failed: {}\n", why);
  if (auto* svc = s.service())
    fmt::print(stderr, "--- tidemark output ---\n{}{}", svc->out(), svc->err());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fmt::print(stderr, "usage: {} <tidemark binary> <redis url> <amqp url> <anvil http url>\n",
               argv[0]);
    return 2;
  }
  const std::string binary = argv[1];
  const std::string anvil_http = argv[4];
  std::string anvil_ws = anvil_http;
  if (anvil_ws.starts_with("http")) anvil_ws.replace(0, 4, "ws");

  // An interrupt stops the service we started before the demo ends.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tidemark::test::SuiDepositLeg sui(argv[2]);
  tidemark::test::SolanaDepositLeg sol(argv[2]);
  DepositScenario s({.redis_url = argv[2],
                     .amqp_url = argv[3],
                     .anvil_http_url = anvil_http,
                     .anvil_ws_url = anvil_ws,
                     .extra_chains = {sol.chain_config(), sui.chain_config()}});
  std::thread([&s, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (auto* svc = s.service()) svc->signal(SIGINT), svc->wait(std::chrono::seconds(10));
    std::_Exit(130);
  }).detach();

  say("Seeding: test token on anvil, whitelisted on the ledger stand-in; a deposit address in "
      "Redis");
  if (auto e = s.seed()) return fail(s, *e);
  fmt::print("   token {}\n   deposit address {} owned by ledger account {}\n", s.token(),
             s.deposit_address(), s.owner());
  say("Seeding: wrapped SOL whitelisted on the ledger stand-in; a Solana deposit address in "
      "Redis");
  if (auto e = sol.seed(s)) return fail(s, *e);
  fmt::print("   deposit address {} owned by ledger account {}\n", sol.deposit_address(),
             sol.owner());
  say("Seeding: a Sui coin type whitelisted on the ledger stand-in; a Sui deposit address in "
      "Redis");
  if (auto e = sui.seed(s)) return fail(s, *e);
  fmt::print("   coin type {}\n   deposit address {} owned by ledger account {}\n", sui.coin_type(),
             sui.deposit_address(), sui.owner());

  say("Starting tidemark (following anvil as Base, the Geyser stand-in over TLS, and the Sui node "
      "stand-in)");
  if (auto e = s.start_service(binary)) return fail(s, *e);
  fmt::print("{}", log_lines(s.service()->out(), "listening on "));

  say("Depositing 1000000 test tokens to the deposit address on anvil");
  if (auto e = s.deposit(1000000)) return fail(s, *e);
  fmt::print("   transaction {} in block {}\n", s.tx_hash(), s.deposit_block());
  fmt::print("{}", log_lines(s.service()->out(), "Detected quorvia deposit"));

  say("The relayer stand-in received");
  fmt::print("   {}\n   {}\n", s.relayer_target(), s.relayer_body());

  say("The checkpoint event on a queue bound to the exchange '" + s.exchange() + "'");
  fmt::print("   {}\n", s.event_json());

  say("The query API");
  bool api_ok = true;
  for (const auto& target :
       {fmt::format("/blocks/{}/{}", DepositScenario::kChainName, s.deposit_block()),
        fmt::format("/txns/{}/{}", DepositScenario::kChainName, s.tx_hash())}) {
    auto answer = s.get(target);
    fmt::print("   GET {} -> {}\n", target, answer.status);
    api_ok = api_ok && answer.status == 200;
  }
  if (!api_ok) return fail(s, "the query API did not answer 200");

  say("Sending 2500000 lamports to the Solana deposit address in a block of the Geyser stand-in");
  if (auto e = sol.deposit(s, 2'500'000)) return fail(s, *e);
  fmt::print("   transaction {} in slot {}\n", sol.signature(),
             tidemark::test::SolanaDepositLeg::kSlot);
  fmt::print("{}", log_lines(s.service()->out(), "/tx/" + sol.signature()));
  say("The relayer stand-in received");
  fmt::print("   {}\n", sol.relayer_body());
  say("The checkpoint event on the bound queue");
  fmt::print("   {}\n", sol.event_json());
  say("The query API");
  for (const auto& target :
       {fmt::format("/blocks/solana/{}", tidemark::test::SolanaDepositLeg::kSlot),
        fmt::format("/txns/solana/{}", sol.signature())}) {
    auto answer = s.get(target);
    fmt::print("   GET {} -> {}\n", target, answer.status);
    api_ok = api_ok && answer.status == 200;
  }
  if (!api_ok) return fail(s, "the query API did not answer 200 for Solana");

  say("Depositing 4200 units of the coin to the Sui deposit address on the Sui node stand-in");
  if (auto e = sui.deposit(s, 4200)) return fail(s, *e);
  fmt::print("   transaction {} in checkpoint {}\n", sui.digest(),
             tidemark::test::SuiDepositLeg::kCheckpoint);
  fmt::print("{}", log_lines(s.service()->out(), "/txblock/"));
  say("The relayer stand-in received");
  fmt::print("   {}\n", sui.relayer_body());
  say("The checkpoint event on the bound queue");
  fmt::print("   {}\n", sui.event_json());
  say("The query API");
  for (const auto& target :
       {fmt::format("/blocks/sui/{}", tidemark::test::SuiDepositLeg::kCheckpoint),
        fmt::format("/txns/sui/{}", sui.digest())}) {
    auto answer = s.get(target);
    fmt::print("   GET {} -> {}\n", target, answer.status);
    api_ok = api_ok && answer.status == 200;
  }
  if (!api_ok) return fail(s, "the query API did not answer 200 for Sui");

  say("Stopping tidemark (SIGINT)");
  const int status = s.stop_service();
  fmt::print("   exit status {}\n", status);
  if (status != 0) return fail(s, "tidemark did not end cleanly");
  say("Done: the three deposits went from their chains to the relayer, the broker and the query "
      "API");
  return 0;
}
