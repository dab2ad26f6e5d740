/*
 * Drives one token deposit through a running service, with the test playing its peers: ledger
 * node, relayer, scratch database and broker queue. The steps go in order: seed() deploys and
 * registers what the service will look up, start_service() launches it against those peers, then
 * deposit() sends tokens and collects what came out. A step reports failure as text instead of
 * throwing, and stores its results in members that later steps and the accessors read. Waiting is
 * done by polling with a deadline, since the service runs as a separate process.
 */
#include "support/deposit_scenario.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "infra/eth/evm_address.hpp"
#include "ledger/minter_program.hpp"
#include "ledger/minter_records.hpp"
#include "ledger/pubkey.hpp"
#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/minter_records.hpp"
#include "support/ports.hpp"
#include "support/redis_admin.hpp"
#include "tidemark/api/http_probe.hpp"
#include "tidemark/quorvia/evm_address.hpp"

namespace tidemark::test {
namespace {

using namespace std::chrono_literals;

// Text that does not parse as an address comes back unchanged, so a bad value shows up as it is in
// a later failure.
std::string eip55(const std::string& address) {
  auto bytes = quorvia::parse_evm_address(address);
  return bytes ? to_checksum_address(*bytes) : address;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Joins 16 + 16 + 8 zero-padded hex digits into the 40 of a 20-byte address. A fresh one for each
// call keeps scenarios that share a Redis from finding each other's owner entries.
std::string random_address() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  return eip55(
      fmt::format("0x{:016x}{:016x}{:08x}", rng(), rng(), static_cast<std::uint32_t>(rng())));
}

// Runs one or more statements on a connection of its own and returns the error text, or nothing on
// success. Opening creates the file if it does not exist.
DepositScenario::Step sqlite_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  DepositScenario::Step error;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message is read from it, and
    // the close below must run on this path too.
    error = "cannot open " + path + ": " + sqlite3_errmsg(db);
  } else {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = std::string("SQL failed: ") + (message ? message : "?");
      sqlite3_free(message);
    }
  }
  sqlite3_close(db);
  return error;
}

}  // namespace

std::vector<std::uint8_t> whitelist_record(const std::string& origin, std::uint64_t minimum) {
  auto record = whitelisted_mint(origin, minimum);
  return {record.data.begin(), record.data.end()};
}

DepositScenario::DepositScenario(ScenarioPeers peers)
    : peers_(std::move(peers)),
      rpc_(peers_.anvil_http_url),
      relayer_(std::in_place, [](const HttpRequestRecord&) {
        return HttpReply::json(R"({"status":"accepted"})");
      }) {
  // Kept apart from the server object, because restart_relayer() needs the same port after
  // stop_relayer() has destroyed it: the service was given that URL at its start.
  relayer_port_ = relayer_->port();
  // A writable array, since mkdtemp replaces the X characters in place. If it fails, dir_ stays
  // empty and seed() reports it, as a constructor has no Step to return.
  char dir[] = "/tmp/tidemark-scenario-XXXXXX";
  if (::mkdtemp(dir) != nullptr) dir_ = dir;
  db_path_ = dir_ + "/tips.db";
}

DepositScenario::~DepositScenario() {
  // The service works in dir_ and has its database there, so its process object goes before the
  // folder. Left to member destruction, it would go only after this body.
  service_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

DepositScenario::Step DepositScenario::seed() {
  if (dir_.empty()) return "cannot create a scratch folder";
  auto accounts = rpc_.accounts();
  // dev_account is an index, so the list must be longer than it: index 0 needs at least one
  // account.
  if (accounts.size() <= peers_.dev_account) return "anvil has no dev account to send from";
  from_ = accounts[peers_.dev_account];
  auto bytecode = compile_contract(test_contracts_source(), "TestToken");
  if (bytecode.empty()) return "could not compile the test token (solcjs)";
  auto token = rpc_.deploy(from_, bytecode);
  if (token.empty()) return "could not deploy the test token";
  token_ = eip55(token);
  // The record sits under a random key, so it has to be found by its owner program and content,
  // not by a known address. The minimum of 1 lets any non-zero deposit reach it.
  ledger_.add_account({.pubkey = ::quorvia::Pubkey::new_unique().to_string(),
                       .lamports = 1,
                       .data = whitelist_record(token_, 1),
                       .owner = ::quorvia::MINTER_PROGRAM_ID.to_string()});

  deposit_address_ = random_address();
  owner_ = ::quorvia::Pubkey::new_unique().to_string();
  // Redis gets the lower-case form while deposit_address() keeps the checksummed one, so a lookup
  // by the exact checksummed text would not match this entry.
  RedisAdmin(peers_.redis_url).add_owner("evm", lower(deposit_address_), owner_);

  const std::string schema = chain_tips_schema();
  if (schema.empty()) return "cannot read db/chain_tips.sql";
  if (auto e = sqlite_exec(db_path_, schema)) return e;
  // The height is read here, after the token deployment, so the row does not start below the
  // blocks which that deployment used.
  return sqlite_exec(db_path_, fmt::format("INSERT INTO chain_tips (chain_id, quorvia_network, "
                                           "height) VALUES ({}, '{}', {});",
                                           kChainId, kNetwork, rpc_.block_number()));
}

DepositScenario::Step DepositScenario::start_service(const std::string& binary, Chain chain) {
  // Held until the scenario ends: a port only free a moment ago may be taken by another test's
  // server before the service binds it.
  api_hold_ = std::make_unique<HeldPort>();
  api_port_ = api_hold_->port();
  ServiceProcess::Options options{
      .args = {"--database-url", "sqlite://" + db_path_, "--redis-url", peers_.redis_url,
               "--quorvia-network-name", kNetwork, "--quorvia-rpc-url", ledger_.url(),
               "--relayer-api-url", relayer_->url("")},
      .env = {"API_PORT=" + std::to_string(api_port_)},
      .working_dir = dir_,
  };
  // The peers' own options go in before the positional arguments, which stay last and in the order
  // broker URL, exchange, token.
  options.args.insert(options.args.end(), peers_.service_args.begin(), peers_.service_args.end());
  options.env.insert(options.env.end(), peers_.service_env.begin(), peers_.service_env.end());
  if (chain == Chain::Followed) {
    options.args.push_back("--chain-configs");
    options.args.push_back(fmt::format("base;{};{};;", peers_.anvil_http_url, peers_.anvil_ws_url));
  }
  for (const auto& entry : peers_.extra_chains) {
    options.args.push_back("--chain-configs");
    options.args.push_back(entry);
  }
  for (const auto& positional :
       {peers_.amqp_url, peers_.exchange, std::string("scenario-zelkor-token")})
    options.args.push_back(positional);
  service_ = std::make_unique<ServiceProcess>(binary, std::move(options));
  if (!service_->started()) return "cannot start " + binary;
  // The server says it listens before it binds: serving is told by an answer.
  if (!service_->serves_health(api_port_, 60s)) return "the service did not start serving";

  amqp_ = std::make_unique<AmqpProbe>(peers_.amqp_url);
  if (!amqp_->ok()) return "cannot connect to the broker";
  // Bound before any deposit is sent: an exchange does not keep messages for queues that are bound
  // later, so an earlier event would be lost.
  queue_ = amqp_->bind_queue(peers_.exchange);
  if (queue_.empty()) return "cannot bind a queue to " + peers_.exchange;
  return chain == Chain::Followed ? wait_for_block_seen(60s) : std::nullopt;
}

DepositScenario::Step DepositScenario::wait_for_block_seen(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Each round mines a block and asks for it up to 25 times, 20 ms apart, so about half a second.
  // A block mined before the service subscribed may not be announced to it, hence a new block each
  // round instead of a longer wait for the first.
  while (std::chrono::steady_clock::now() < until) {
    // A zero timeout only looks: a negative result means the process still runs, and an exit
    // status ends the wait early.
    if (service_->wait(0ms) >= 0) return "the service ended";
    rpc_.mine();
    const std::string target = fmt::format("/blocks/{}/{}", kChainName, rpc_.block_number());
    for (int i = 0; i < 25; ++i) {
      if (get(target).status == 200) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  return "the service saw no new block of the chain";
}

DepositScenario::Step DepositScenario::deposit(std::uint64_t amount) {
  tx_hash_ = rpc_.send(from_, token_, "0x0", erc20_transfer_data(deposit_address_, amount));
  if (tx_hash_.empty()) return "the token transfer was not accepted";
  deposit_block_ = rpc_.block_of(tx_hash_);
  if (!relayer_->wait_for_requests(1, 60s)) return "the relayer received nothing";
  // The oldest request on record, so after a second deposit() the stored target and body still
  // describe the first request since the relayer was created.
  auto request = relayer_->requests().front();
  relayer_target_ = request.method + " " + request.target;
  relayer_body_ = request.body;
  auto event = next_event(30s);
  if (!event) return "no checkpoint event reached the queue";
  event_json_ = std::move(*event);
  return std::nullopt;
}

std::optional<std::string> DepositScenario::next_event(std::chrono::milliseconds timeout) {
  if (!amqp_) return std::nullopt;
  auto message = amqp_->get(queue_, timeout);
  if (!message) return std::nullopt;
  return std::move(message->body);
}

HttpAnswer DepositScenario::get(const std::string& target) const {
  try {
    auto reply = api::probe::request(api_port_, "GET", target);
    return {reply.status, reply.body};
  } catch (const std::exception&) {
    // No connection or a broken reply becomes status 0. wait_for_block_seen() then tries again,
    // while get_once_recorded() returns it at once, as it repeats only on 404.
    return {};
  }
}

HttpAnswer DepositScenario::get_once_recorded(const std::string& target) const {
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto answer = get(target);
  while (answer.status == 404 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    answer = get(target);
  }
  return answer;
}

int DepositScenario::stop_service() {
  if (!service_) return -1;
  service_->signal(SIGINT);
  return service_->wait(30s);
}

std::optional<std::string> DepositScenario::relayed_body(const std::string& needle,
                                                         std::chrono::milliseconds timeout) const {
  std::optional<std::string> body;
  // Each poll searches the whole record from the start, so a request that came before this call
  // counts too, and the earliest match wins.
  eventually(
      [&] {
        for (const auto& r : relayer_->requests())
          if (r.body.find(needle) != std::string::npos) {
            body = r.body;
            return true;
          }
        return false;
      },
      timeout);
  return body;
}

}  // namespace tidemark::test
