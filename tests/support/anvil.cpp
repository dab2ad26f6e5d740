/*
 * Starts and stops anvil nodes, talks JSON-RPC to them over blocking HTTP, and compiles the
 * Solidity contracts that tests deploy. EthRpc methods go through call(), which posts the request,
 * records a test failure on a bad reply and returns null, so callers check the JSON type before
 * using it. AnvilProcess forks the node and waits for its first HTTP reply; stop() waits for its
 * exit, so start() can follow on the same port. compile_contract() keeps its results in a
 * process-wide cache behind a mutex.
 */
#include "support/anvil.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/env.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"

namespace tidemark::test {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// curl may deliver one reply in several pieces, so each is appended. Returning less than the full
// count would make curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Returns nullopt when the transfer itself fails. An HTTP error status still yields its body,
// which call() then judges.
std::optional<std::string> post(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps this pointer without copying, so `body` must stay alive until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return reply;
}

}  // namespace

std::string anvil_url() { return required_env("TIDEMARK_TEST_ANVIL_URL"); }

json::value EthRpc::call(const std::string& method, const std::string& params_json) {
  // `params_json` goes in verbatim and must already be a JSON array; the doubled braces are fmt's
  // escape for single ones.
  auto body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{}}})", method,
                          params_json);
  auto reply = post(url_, body);
  if (!reply) {
    ADD_FAILURE() << method << ": no reply from " << url_;
    return nullptr;
  }
  boost::system::error_code ec;
  auto v = json::parse(*reply, ec);
  // A JSON-RPC error reply carries "error" in place of "result". A "result" that is null passes
  // this test, which is how a receipt not yet available is told apart from a failed call.
  if (ec || !v.is_object() || !v.as_object().contains("result")) {
    ADD_FAILURE() << method << ": " << *reply;
    return nullptr;
  }
  return v.as_object().at("result");
}

std::vector<std::string> EthRpc::accounts() {
  std::vector<std::string> out;
  auto v = call("eth_accounts");
  if (v.is_array())
    for (const auto& a : v.as_array()) out.emplace_back(a.as_string());
  return out;
}

std::uint64_t EthRpc::block_number() {
  auto v = call("eth_blockNumber");
  // Base 16 accepts the "0x" prefix: "0x1a" gives 26. A failed call gives 0.
  return v.is_string() ? std::stoull(std::string(v.as_string()), nullptr, 16) : 0;
}

std::string EthRpc::send(const std::string& from, const std::optional<std::string>& to,
                         const std::string& value_hex, const std::string& data_hex) {
  json::object tx{{"from", from}, {"value", value_hex}, {"data", data_hex}};
  // A transaction without "to" creates a contract from its data; deploy() relies on this.
  if (to) tx["to"] = *to;
  json::array params{tx};
  auto v = call("eth_sendTransaction", json::serialize(params));
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

json::value EthRpc::receipt(const std::string& tx_hash) {
  return call("eth_getTransactionReceipt", fmt::format(R"(["{}"])", tx_hash));
}

std::uint64_t EthRpc::block_of(const std::string& tx_hash) {
  // Polls up to 200 times with 10 ms between tries, so about two seconds plus the time of the
  // calls, before the test fails and 0 is returned.
  for (int i = 0; i < 200; ++i) {
    auto r = receipt(tx_hash);
    if (r.is_object())
      return std::stoull(std::string(r.as_object().at("blockNumber").as_string()), nullptr, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "transaction " << tx_hash << " was not mined";
  return 0;
}

std::string EthRpc::deploy(const std::string& from, const std::string& bytecode_hex) {
  auto hash = send(from, std::nullopt, "0x0", bytecode_hex);
  // Called to wait for mining; its block number is not needed. The receipt fetched next carries
  // the address.
  block_of(hash);
  auto r = receipt(hash);
  if (!r.is_object() || !r.as_object().at("contractAddress").is_string()) {
    ADD_FAILURE() << "no contract address for " << hash;
    return {};
  }
  return std::string(r.as_object().at("contractAddress").as_string());
}

void EthRpc::mine(std::uint64_t blocks) {
  // The count travels as hex text: 16 blocks are sent as "0x10".
  call("anvil_mine", fmt::format(R"(["0x{:x}"])", blocks));
}

// port_ is read from port_hold_, so the hold must stay declared before it in the class.
AnvilProcess::AnvilProcess(Chain chain) : port_(port_hold_.port()) {
  if (chain == Chain::KeptAcrossRestarts) {
    // mkdtemp replaces the X's in place, hence a writable array and not a string literal.
    char dir[] = "/tmp/tidemark-anvil-XXXXXX";
    if (::mkdtemp(dir) != nullptr) state_dir_ = dir;
  }
  start();
}

AnvilProcess::~AnvilProcess() {
  // The node must have exited before its directory goes, since it writes the state file on the way
  // out.
  stop();
  if (!state_dir_.empty()) {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
  }
}

std::string AnvilProcess::url() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string AnvilProcess::ws_url() const { return fmt::format("ws://127.0.0.1:{}", port_); }

void AnvilProcess::start() {
  std::string bin = required_env("TIDEMARK_TEST_ANVIL_BIN");
  if (bin.empty()) return;
  std::string port = std::to_string(port_);
  pid_t pid = ::fork();
  // The child sends its output to /dev/null and becomes anvil. It reaches _exit(127) when exec
  // fails, and leaves there without running the test process's exit handlers.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const std::string state = state_dir_ + "/state.json";
    // With --state anvil loads the file at start and writes it at exit, which carries the chain
    // over a restart. The historical states let calls still ask about blocks from before it.
    if (state_dir_.empty()) {
      ::execl(bin.c_str(), bin.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "--silent",
              static_cast<char*>(nullptr));
    } else {
      ::execl(bin.c_str(), bin.c_str(), "--host", "127.0.0.1", "--port", port.c_str(), "--silent",
              "--state", state.c_str(), "--preserve-historical-states",
              static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  pid_ = pid;
  // Uses post() and not EthRpc::call(), which would fail the test for a connection refused while
  // the node is still starting. The content of the reply does not matter here.
  if (serving(pid_, [&] {
        return post(url(), R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})")
            .has_value();
      }))
    return;
  pid_ = -1;
  ADD_FAILURE() << "anvil did not start on port " << port_;
}

void AnvilProcess::stop() {
  // Makes a repeated stop() harmless. It also keeps kill() from getting 0 or -1, which would
  // signal a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string compile_contract(const std::string& source, const std::string& contract) {
  static std::mutex mutex;
  // Every contract of a source at once: solcjs takes seconds per run.
  static std::map<std::pair<std::string, std::string>, std::string> compiled;
  static std::map<std::string, bool> sources_done;
  // Held through the compiler run, so a second thread asking for the same source waits for the
  // result and does not compile again.
  std::lock_guard lock(mutex);
  auto key = std::pair{source, contract};
  if (sources_done[source]) return compiled[key];
  // Marked before compiling, so a source is tried once; after a failed run later calls return an
  // empty string.
  sources_done[source] = true;

  std::string bin = required_env("TIDEMARK_TEST_NODE_BIN");
  if (bin.empty()) return {};
  // The random suffix keeps test processes that compile at the same time out of each other's
  // directory.
  auto dir = fs::temp_directory_path() / ("tidemark-solc-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before
  // solcjs reads it.
  std::ofstream(dir / "contracts.sol") << source;
  // Running inside the directory lets the source be named without a path, which keeps output names
  // short, such as "contracts_sol_TestToken.bin".
  std::string cmd = fmt::format("cd '{}' && '{}/solcjs' --bin -o out contracts.sol > solc.log 2>&1",
                                dir.string(), bin);
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream log(dir / "solc.log");
    std::stringstream text;
    text << log.rdbuf();
    ADD_FAILURE() << "solcjs failed: " << text.str();
    fs::remove_all(dir);
    return {};
  }
  for (const auto& entry : fs::directory_iterator(dir / "out")) {
    auto name = entry.path().filename().string();
    auto at = name.rfind("_sol_");
    if (at == std::string::npos || !name.ends_with(".bin")) continue;
    // Cuts out the text between "_sol_" and ".bin": in "contracts_sol_TestToken.bin", 27
    // characters with `at` 9, it takes 27 - 9 - 5 - 4 = 9 characters from position 14,
    // "TestToken".
    std::string found = name.substr(at + 5, name.size() - at - 5 - 4);
    std::ifstream in(entry.path());
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    compiled[{source, found}] = "0x" + hex;
  }
  fs::remove_all(dir);
  if (!compiled.contains(key)) ADD_FAILURE() << "solcjs gave no bytecode for " << contract;
  return compiled[key];
}

// The TestToken constructor emits a Transfer from the zero address, so its logs start with that
// mint. A transfer above the sender's balance reverts through Solidity's checked subtraction.
// NativeReceiver logs the received amount as 32 bytes of data under a single topic.
const std::string& test_contracts_source() {
  static const std::string source = R"(// SPDX-License-Identifier: MIT
pragma solidity ^0.8.0;

contract TestToken {
    mapping(address => uint256) public balanceOf;
    event Transfer(address indexed from, address indexed to, uint256 value);

    constructor() {
        balanceOf[msg.sender] = 1e24;
        emit Transfer(address(0), msg.sender, 1e24);
    }

    function transfer(address to, uint256 value) external returns (bool) {
        balanceOf[msg.sender] -= value;
        balanceOf[to] += value;
        emit Transfer(msg.sender, to, value);
        return true;
    }
}

contract NativeReceiver {
    receive() external payable {
        assembly {
            mstore(0, callvalue())
            log1(0, 32, 0xdc5856b3d7b3107afc1a59863f377452f210536a45526c9b4ea9c9b02980e6d6)
        }
    }
}
)";
  return source;
}

std::string erc20_transfer_data(const std::string& to, std::uint64_t amount) {
  // Drops the "0x", which `to` must have. Lower-casing gives a mixed-case checksum address the
  // same call data as its plain form.
  std::string digits = to.substr(2);
  for (auto& c : digits) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // After the four-byte selector come two 32-byte words: the 40 address digits behind 24 zeros,
  // then the amount, so 255 ends in "ff" behind 62 zeros.
  return fmt::format("0xa9059cbb{:0>64}{:064x}", digits, amount);
}

}  // namespace tidemark::test
