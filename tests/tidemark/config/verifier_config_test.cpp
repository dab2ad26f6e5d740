/*
 * Checks how `VerifierConfig::parse` combines command line, environment and defaults, and what it
 * prints when it stops early. `run` feeds it an argument list, a map in place of the process
 * environment and two string streams, then packs the result and both texts into an `Outcome`. Most
 * behaviour sits in one table, whose loop either inspects the parsed config or compares the exit
 * status and the stream used. Separate tests look closely at the help, version and error texts.
 */
#include "tidemark/config/verifier_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace tidemark::config {
namespace {

using Env = std::map<std::string, std::string>;

// What one parse produced: `result` holds the config, or the exit status when the program should
// end instead of starting.
struct Outcome {
  std::variant<VerifierConfig, int> result;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args, const Env& env) {
  std::ostringstream out, err;
  // Lookups go to the given map, so variables set on the machine running the tests cannot affect a
  // result.
  auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An absent name yields nullopt, but a variable set to "" is passed on as an empty string;
    // treating that as unset is left to the parser.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto r = VerifierConfig::parse(args, lookup, out, err);
  return {std::move(r), out.str(), err.str()};
}

// The three required options, given on the command line.
const std::vector<std::string> kOpts = {"--database-url", "sqlite://tips.db",       "--redis-url",
                                        "redis://r",      "--quorvia-network-name", "devnet"};

// Puts `tail` after the three options and their values, so plain words in it become positionals:
// with({"a", "e"}) gives six option words, then a and e.
std::vector<std::string> with(std::vector<std::string> tail) {
  std::vector<std::string> v = kOpts;
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// Covers the three required options and the three required positionals, enough for a parse with no
// arguments at all.
const Env kRequiredEnv = {{"DATABASE_URL", "env.db"},
                          {"REDIS_URL", "redis://env"},
                          {"QUORVIA_NETWORK_NAME", "env-net"},
                          {"AMQP_URL", "amqp://env"},
                          {"CHECKPOINT_EVENTS_EXCHANGE", "env-exchange"},
                          {"ZELKOR_AUTHORIZATION_TOKEN", "env-token"}};

// `base` is taken by value, so the shared `kRequiredEnv` stays unchanged; on a name in both maps,
// `more` wins.
Env plus(Env base, const Env& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

using Check = std::function<void(const VerifierConfig&)>;

// One table row: the input of a parse and what should come of it.
struct Case {
  const char* name;
  std::vector<std::string> args;
  Env env;
  int exit_status;  // -1: the parse succeeds and `check` runs
  // Must be set whenever `exit_status` is -1, because the loop calls it without testing it and an
  // empty std::function throws. Rows that expect an exit leave it null.
  Check check = nullptr;
};

TEST(VerifierConfig, CommandLineAndEnvironmentTable) {
  using V = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"minimal command line: defaults fill the rest",
       with({"amqp://a", "ex", "tok"}),
       {},
       -1,
       [](const VerifierConfig& c) {
         EXPECT_EQ(c.quorvia_rpc_url, "http://127.0.0.1:8899");
         EXPECT_EQ(c.relayer_api_url, "http://127.0.0.1:8080");
         EXPECT_EQ(c.database_url, "sqlite://tips.db");
         EXPECT_EQ(c.redis_url, "redis://r");
         EXPECT_EQ(c.quorvia_network_name, "devnet");
         EXPECT_EQ(c.amqp_url, "amqp://a");
         EXPECT_EQ(c.checkpoint_events_exchange, "ex");
         EXPECT_EQ(c.zelkor_authorization_token, "tok");
         // The fourth positional is optional and has no default text, so it ends up empty.
         EXPECT_EQ(c.zelkor_api_base_url, "");
         EXPECT_TRUE(c.chain_configs.empty());
         EXPECT_FALSE(c.catchup_enabled);
         EXPECT_FALSE(c.checkpoint_writes_enabled);
       }},
      {"everything from the environment",
       {},
       plus(kRequiredEnv, {{"ZELKOR_API_BASE_URL", "https://z"},
                           {"QUORVIA_RPC_URL", "http://rpc"},
                           {"RELAYER_API_URL", "http://rel"}}),
       -1,
       [](const VerifierConfig& c) {
         EXPECT_EQ(c.database_url, "env.db");
         EXPECT_EQ(c.redis_url, "redis://env");
         EXPECT_EQ(c.quorvia_network_name, "env-net");
         EXPECT_EQ(c.amqp_url, "amqp://env");
         EXPECT_EQ(c.checkpoint_events_exchange, "env-exchange");
         EXPECT_EQ(c.zelkor_authorization_token, "env-token");
         EXPECT_EQ(c.zelkor_api_base_url, "https://z");
         EXPECT_EQ(c.quorvia_rpc_url, "http://rpc");
         EXPECT_EQ(c.relayer_api_url, "http://rel");
       }},
      {"command line wins over the environment; --opt=value form",
       V{"--database-url=cli.db", "--relayer-api-url", "http://cli", "a", "e", "t", "https://zc"},
       plus(kRequiredEnv,
            {{"RELAYER_API_URL", "http://env"}, {"ZELKOR_API_BASE_URL", "https://ze"}}),
       -1,
       [](const VerifierConfig& c) {
         // DATABASE_URL is also set, to env.db, so this shows the --opt=value form overriding a
         // variable.
         EXPECT_EQ(c.database_url, "cli.db");
         EXPECT_EQ(c.relayer_api_url, "http://cli");
         // Precedence is settled option by option: --redis-url is not on the command line, so its
         // variable still applies.
         EXPECT_EQ(c.redis_url, "redis://env");
         EXPECT_EQ(c.amqp_url, "a");
         EXPECT_EQ(c.zelkor_api_base_url, "https://zc");
       }},
      {"AMQP_URL set and two words: the words fill positions 1 and 2, position 3 from env",
       with({"w1", "w2"}),
       {{"AMQP_URL", "amqp://env"}, {"ZELKOR_AUTHORIZATION_TOKEN", "env-token"}},
       -1,
       [](const VerifierConfig& c) {
         // A variable being set does not shift the words along: w1 still goes to position 1 and
         // overrides AMQP_URL instead of becoming the exchange.
         EXPECT_EQ(c.amqp_url, "w1");
         EXPECT_EQ(c.checkpoint_events_exchange, "w2");
         EXPECT_EQ(c.zelkor_authorization_token, "env-token");
       }},
      {"chain-configs repeated, each split at '|', pieces kept as they are",
       with({"--chain-configs", "base;h;w;;|| sui ;x", "a", "e", "--chain-configs", "solana", "t"}),
       {{"CHAIN_CONFIGS", "ignored"}},
       -1,
       [](const VerifierConfig& c) {
         // The first value splits into three pieces, the middle one empty from "||". The second
         // occurrence appends its piece, while the environment value is replaced and not added to.
         EXPECT_EQ(c.chain_configs, (V{"base;h;w;;", "", " sui ;x", "solana"}));
         // Each --chain-configs consumes a single word, so a, e and t remain positionals although
         // the options stand among them.
         EXPECT_EQ(c.amqp_url, "a");
         EXPECT_EQ(c.zelkor_authorization_token, "t");
       }},
      {"CHAIN_CONFIGS with a trailing '|' gives an empty last entry",
       with({"a", "e", "t"}),
       {{"CHAIN_CONFIGS", "base;h;w;;|"}},
       -1,
       [](const VerifierConfig& c) {
         // The empty piece is kept here; `get_chains` is what later logs and skips such an entry.
         EXPECT_EQ(c.chain_configs, (V{"base;h;w;;", ""}));
       }},
      {"switch variables 'true' and 'false'",
       with({"a", "e", "t"}),
       {{"CATCHUP_ENABLED", "true"}, {"CHECKPOINT_WRITES_ENABLED", "false"}},
       -1,
       [](const VerifierConfig& c) {
         // The switch variables take these exact lowercase words; the rows with "1" and "TRUE"
         // below expect exit status 2.
         EXPECT_TRUE(c.catchup_enabled);
         EXPECT_FALSE(c.checkpoint_writes_enabled);
       }},
      {"flag wins over its variable set to false",
       with({"--catchup-enabled", "a", "e", "t", "--checkpoint-writes-enabled"}),
       {{"CATCHUP_ENABLED", "false"}},
       -1,
       [](const VerifierConfig& c) {
         // The word "a" right after the flag is still the first positional, since a flag does not
         // consume the next word.
         EXPECT_TRUE(c.catchup_enabled);
         EXPECT_TRUE(c.checkpoint_writes_enabled);
       }},
      {"an empty variable counts as unset",
       with({"a", "e", "t"}),
       {{"ZELKOR_API_BASE_URL", ""}, {"CATCHUP_ENABLED", ""}},
       -1,
       [](const VerifierConfig& c) {
         EXPECT_EQ(c.zelkor_api_base_url, "");
         // Values other than 'true' and 'false' are usage errors, so an empty one has to be
         // recognised as unset before that rule applies.
         EXPECT_FALSE(c.catchup_enabled);
       }},
      {"CATCHUP_ENABLED=1 is a usage error", with({"a", "e", "t"}), {{"CATCHUP_ENABLED", "1"}}, 2},
      {"CHECKPOINT_WRITES_ENABLED=TRUE is a usage error",
       with({"a", "e", "t"}),
       {{"CHECKPOINT_WRITES_ENABLED", "TRUE"}},
       2},
      {"a flag takes no value", with({"--catchup-enabled=true", "a", "e", "t"}), {}, 2},
      {"database url missing everywhere",
       V{"--redis-url", "r", "--quorvia-network-name", "n", "a", "e", "t"},
       {},
       2},
      {"an empty DATABASE_URL is missing",
       V{"--redis-url", "r", "--quorvia-network-name", "n", "a", "e", "t"},
       {{"DATABASE_URL", ""}},
       2},
      {"third positional missing", with({"a", "e"}), {}, 2},
      {"a fifth positional word", with({"a", "e", "t", "z", "five"}), {}, 2},
      {"unknown option", with({"--bogus", "a", "e", "t"}), {}, 2},
      {"option without its value", with({"a", "e", "t", "--redis-url"}), {}, 2},
      {"single-valued option given twice", with({"--redis-url", "again", "a", "e", "t"}), {}, 2},
      {"help", V{"--help"}, {}, 0},
      {"version", V{"--version"}, {}, 0},
  };

  for (const auto& c : cases) {
    // Names the failing row in the output, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto o = run(c.args, c.env);
    if (c.exit_status < 0) {
      // A fatal check, because std::get below would throw on the wrong alternative. It also ends
      // the test, leaving later rows unrun.
      ASSERT_TRUE(std::holds_alternative<VerifierConfig>(o.result)) << o.err;
      EXPECT_EQ(o.err, "");
      c.check(std::get<VerifierConfig>(o.result));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<int>(o.result));
    EXPECT_EQ(std::get<int>(o.result), c.exit_status);
    if (c.exit_status == 2) {
      // The parser's message and a usage line, on standard error only.
      EXPECT_NE(o.err.find("error: "), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("Usage: tidemark"), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
    } else {
      // Help and version succeed with no arguments or variables besides the option itself, so they
      // must take effect before required values are checked. Their text goes to standard output
      // only.
      EXPECT_EQ(o.err, "");
      EXPECT_FALSE(o.out.empty());
    }
  }
}

TEST(VerifierConfig, HelpShowsValueNamesEnvironmentAndDefaultsButNotValues) {
  // DATABASE_URL gets a recognisable value so the test can prove that help prints the variable's
  // name and not its content. Some of these variables hold credentials, which must not show up in
  // help output.
  auto o = run({"--help"}, {{"DATABASE_URL", "secret-db-path"}});
  for (const char* text :
       {"--quorvia-rpc-url", "<QUORVIA_RPC_URL>", "http://127.0.0.1:8899", "--chain-configs",
        "<CHAIN_CONFIGS>", "[env: DATABASE_URL]", "<REDIS_URL>", "QUORVIA_NETWORK_NAME", "AMQP_URL",
        "CHECKPOINT_EVENTS_EXCHANGE", "ZELKOR_AUTHORIZATION_TOKEN", "ZELKOR_API_BASE_URL",
        "--catchup-enabled", "CATCHUP_ENABLED", "--checkpoint-writes-enabled",
        "CHECKPOINT_WRITES_ENABLED", "--relayer-api-url", "http://127.0.0.1:8080"}) {
    EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
  }
  EXPECT_EQ(o.out.find("secret-db-path"), std::string::npos);
}

TEST(VerifierConfig, VersionIsCommandNameAndVersion) {
  auto o = run({"-V"}, {});
  // Compares the whole output, newline included, so nothing else may be printed; the table covers
  // the long form --version.
  EXPECT_EQ(o.out, "tidemark 0.1.0\n");
}

TEST(VerifierConfig, MissingRequiredValueNamesItsVariable) {
  // Everything but the database URL is supplied, so the message can only be about that value. It
  // has to name the variable, giving the user something to set.
  auto o = run({"--redis-url", "r", "--quorvia-network-name", "n", "a", "e", "t"}, {});
  EXPECT_NE(o.err.find("DATABASE_URL"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace tidemark::config
