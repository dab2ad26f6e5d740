#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tidemark::config {

inline constexpr std::string_view kDefaultQuorviaRpcUrl = "http://127.0.0.1:8899";
inline constexpr std::string_view kDefaultRelayerApiUrl = "http://127.0.0.1:8080";

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct VerifierConfig {
  std::string quorvia_rpc_url;
  std::vector<std::string> chain_configs;
  std::string database_url;
  std::string redis_url;
  std::string quorvia_network_name;
  std::string amqp_url;
  std::string checkpoint_events_exchange;
  std::string zelkor_authorization_token;
  std::string zelkor_api_base_url;
  bool catchup_enabled = false;
  bool checkpoint_writes_enabled = false;
  std::string relayer_api_url;

  // Parses the command line (argv[0] is the program) with the process environment as fallback.
  // On a usage error, help or version request it writes the parser's text and ends the process
  // (status 2 for usage errors, 0 for help and version).
  static VerifierConfig load(int argc, const char* const* argv);

  // The same parse without ending the process: `args` excludes the program name; the help and
  // version texts go to `out`, usage errors to `err`. Returns the configuration, or the exit
  // status the process should end with.
  static std::variant<VerifierConfig, int> parse(const std::vector<std::string>& args,
                                                 const EnvLookup& env, std::ostream& out,
                                                 std::ostream& err);
};

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const std::string& name);

}  // namespace tidemark::config
