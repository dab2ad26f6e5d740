// The one file that includes CLI11.
#include "tidemark/config/verifier_config.hpp"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace tidemark::config {

namespace {

// Shown by the help and by each parse error, so both give the same synopsis.
constexpr std::string_view kUsage =
    "Usage: tidemark [OPTIONS] <AMQP_URL> <CHECKPOINT_EVENTS_EXCHANGE> "
    "<ZELKOR_AUTHORIZATION_TOKEN> [ZELKOR_API_BASE_URL]";

class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string(kUsage) + "\n";
  }
};

// What help shows after an option's name: value name, environment variable, default.
std::string opts_text(std::string_view value_name, std::string_view env, bool required,
                      std::string_view default_text = {}) {
  // For a required DATABASE_URL this gives "<DATABASE_URL> [env: DATABASE_URL] REQUIRED".
  std::string s;
  if (!value_name.empty()) s += "<" + std::string(value_name) + "> ";
  s += "[env: " + std::string(env) + "]";
  if (!default_text.empty()) s += " [default: " + std::string(default_text) + "]";
  if (required) s += " REQUIRED";
  return s;
}

void append_split(std::vector<std::string>& out, std::string_view text) {
  // Every piece stays, empty ones included: they become entries that get_chains rejects.
  for (;;) {
    // For example, "a||b" appends "a", an empty entry and "b".
    auto bar = text.find('|');
    out.emplace_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return;
    text.remove_prefix(bar + 1);
  }
}

// An unset or empty variable counts as absent.
std::optional<std::string> env_value(const EnvLookup& env, const std::string& name) {
  // The lookup is passed in, so parse can run on a made-up environment instead of that of the
  // process.
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// A text setting and where its value may come from, kept until the command line has been parsed.
// The field points into the configuration being built and the option belongs to the CLI11 app, so
// an entry must not outlive either.
struct Text {
  std::string* field;
  CLI::Option* option;
  std::string env;
  std::string_view fallback;  // used when not required
  bool required;
  std::string label;  // how the missing value is named in the error
};

// A boolean setting. It needs no fallback, as an absent variable means false.
struct Switch {
  bool* field;
  CLI::Option* option;
  std::string env;
};

}  // namespace

// Copies the value, since the storage getenv returns may change when the environment does. A
// variable set to nothing comes back as empty text, which env_value then treats as absent.
std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Registers every option against its field, lets CLI11 read the arguments, then fills what is
// still unset from the environment and the defaults. Gives the configuration, or the exit code
// when the process should end: 0 after help or version, 2 after an error. The text for either has
// by then gone to out or err.
std::variant<VerifierConfig, int> VerifierConfig::parse(const std::vector<std::string>& args,
                                                        const EnvLookup& env, std::ostream& out,
                                                        std::ostream& err) {
  VerifierConfig cfg;
  std::vector<std::string> raw_chain_configs;
  bool catchup_flag = false;
  bool writes_flag = false;

  CLI::App app("", "tidemark");
  app.formatter(std::make_shared<UsageFormatter>());
  app.set_version_flag("-V,--version", "tidemark 0.1.0");
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "error: " + std::string(e.what()) + "\n\n" + std::string(kUsage) +
           "\n\nFor more information, try '--help'.\n";
  });

  auto single = [&](const std::string& name, std::string& field) {
    // Giving a single-valued option twice is an error; neither value silently wins.
    return app.add_option(name, field)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  };

  std::vector<Text> texts;
  auto* o_rpc = single("--quorvia-rpc-url", cfg.quorvia_rpc_url)
                    ->type_name("QUORVIA_RPC_URL")
                    ->option_text(opts_text("QUORVIA_RPC_URL", "QUORVIA_RPC_URL", false,
                                            kDefaultQuorviaRpcUrl));
  texts.push_back({&cfg.quorvia_rpc_url, o_rpc, "QUORVIA_RPC_URL", kDefaultQuorviaRpcUrl, false,
                   "--quorvia-rpc-url"});

  // Each occurrence takes exactly one value, so the positional arguments after it are not
  // swallowed as further entries.
  auto* o_chains = app.add_option("--chain-configs", raw_chain_configs)
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                       ->type_name("CHAIN_CONFIGS")
                       ->option_text(opts_text("CHAIN_CONFIGS", "CHAIN_CONFIGS", false) +
                                     " (repeatable; entries separated by '|')");

  auto* o_db = single("--database-url", cfg.database_url)
                   ->type_name("DATABASE_URL")
                   ->option_text(opts_text("DATABASE_URL", "DATABASE_URL", true));
  texts.push_back({&cfg.database_url, o_db, "DATABASE_URL", {}, true, "--database-url"});

  auto* o_redis = single("--redis-url", cfg.redis_url)
                      ->type_name("REDIS_URL")
                      ->option_text(opts_text("REDIS_URL", "REDIS_URL", true));
  texts.push_back({&cfg.redis_url, o_redis, "REDIS_URL", {}, true, "--redis-url"});

  auto* o_net = single("--quorvia-network-name", cfg.quorvia_network_name)
                    ->type_name("QUORVIA_NETWORK_NAME")
                    ->option_text(opts_text("QUORVIA_NETWORK_NAME", "QUORVIA_NETWORK_NAME", true));
  texts.push_back({&cfg.quorvia_network_name,
                   o_net,
                   "QUORVIA_NETWORK_NAME",
                   {},
                   true,
                   "--quorvia-network-name"});

  // The name doubles as the environment variable and, in angle brackets, as the label in the
  // error. CLI11 fills positionals in the order they are added, so the first bare argument goes to
  // AMQP_URL even when the environment also holds one.
  auto positional = [&](const std::string& name, std::string& field, bool required) {
    auto* o = app.add_option(name, field)
                  ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                  ->type_name(name)
                  ->option_text(opts_text("", name, required));
    texts.push_back({&field, o, name, {}, required, "<" + name + ">"});
  };
  positional("AMQP_URL", cfg.amqp_url, true);
  positional("CHECKPOINT_EVENTS_EXCHANGE", cfg.checkpoint_events_exchange, true);
  positional("ZELKOR_AUTHORIZATION_TOKEN", cfg.zelkor_authorization_token, true);
  positional("ZELKOR_API_BASE_URL", cfg.zelkor_api_base_url, false);

  std::vector<Switch> switches;
  auto* o_catchup = app.add_flag("--catchup-enabled", catchup_flag)
                        ->option_text(opts_text("", "CATCHUP_ENABLED", false, "false"));
  switches.push_back({&cfg.catchup_enabled, o_catchup, "CATCHUP_ENABLED"});
  auto* o_writes = app.add_flag("--checkpoint-writes-enabled", writes_flag)
                       ->option_text(opts_text("", "CHECKPOINT_WRITES_ENABLED", false, "false"));
  switches.push_back({&cfg.checkpoint_writes_enabled, o_writes, "CHECKPOINT_WRITES_ENABLED"});

  auto* o_relayer = single("--relayer-api-url", cfg.relayer_api_url)
                        ->type_name("RELAYER_API_URL")
                        ->option_text(opts_text("RELAYER_API_URL", "RELAYER_API_URL", false,
                                                kDefaultRelayerApiUrl));
  texts.push_back({&cfg.relayer_api_url, o_relayer, "RELAYER_API_URL", kDefaultRelayerApiUrl, false,
                   "--relayer-api-url"});

  try {
    // CLI11 accepts "--flag=value" for flags; these switches take no value at all.
    for (const auto& a : args) {
      // What follows "--" is positional, so text there that looks like a switch is left alone.
      if (a == "--") break;
      for (std::string_view flag : {"--catchup-enabled=", "--checkpoint-writes-enabled="}) {
        if (a.starts_with(flag)) {
          // "--catchup-enabled=true" ends here with "--catchup-enabled: takes no value, got
          // 'true'". Thrown inside the try, it is reported like CLI11's own errors.
          throw CLI::ArgumentMismatch(std::string(flag.substr(0, flag.size() - 1)) +
                                      ": takes no value, got '" + a.substr(flag.size()) + "'");
        }
      }
    }
    // CLI11's vector overload of parse takes the arguments last first, as it consumes them from
    // the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);

    // Environment fallbacks and defaults, for whatever the command line left unset.
    for (auto& t : texts) {
      // The count, not the field's content, tells whether the option was given.
      if (t.option->count() > 0) continue;
      if (auto v = env_value(env, t.env)) {
        *t.field = std::move(*v);
      } else if (t.required) {
        // Checked here and not by marking the option required in CLI11, which would reject a value
        // that only the environment supplies. Help and version throw from parse earlier, so they
        // work with nothing configured. Only the first missing value is named.
        throw CLI::RequiredError(t.label + " (or " + t.env + ")");
      } else {
        *t.field = std::string(t.fallback);
      }
    }
    // Entries from the command line replace those of the environment; the two are not merged. With
    // neither, the list stays empty.
    if (o_chains->count() > 0) {
      for (const auto& v : raw_chain_configs) append_split(cfg.chain_configs, v);
    } else if (auto v = env_value(env, "CHAIN_CONFIGS")) {
      append_split(cfg.chain_configs, *v);
    }
    for (auto& s : switches) {
      // A switch on the command line wins, so an invalid value in its variable is then not even
      // looked at.
      if (s.option->count() > 0) {
        *s.field = true;
        continue;
      }
      std::string v = env_value(env, s.env).value_or("false");
      // The match is exact: "TRUE" or "1" is an error, not a guess at what was meant.
      if (v != "true" && v != "false") {
        throw CLI::ValidationError(s.env, "invalid value '" + v + "': expected 'true' or 'false'");
      }
      *s.field = v == "true";
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 reports help and version through ParseError too, with code 0. Its various error codes
    // are all folded into 2.
    int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }
  return cfg;
}

// Skips argv[0], the program name. Returns only with a complete configuration; otherwise the
// process exits here with the code parse gave.
VerifierConfig VerifierConfig::load(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse(args, process_env, std::cout, std::cerr);
  if (auto* code = std::get_if<int>(&result)) {
    std::cout.flush();
    std::exit(*code);
  }
  return std::get<VerifierConfig>(std::move(result));
}

}  // namespace tidemark::config
