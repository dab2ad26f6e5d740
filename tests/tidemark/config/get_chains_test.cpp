/*
 * Checks how `get_chains` turns semicolon-separated chain entries into a map keyed by chain type.
 * Faulty input meets one of three fates: an entry with the wrong shape or an unknown type is
 * logged and skipped, a malformed settings item is dropped silently, and an unparsable Solana
 * program fails the whole call. The fixture captures log lines so that the tests can tell the
 * silent cases from the logged ones.
 */
#include "tidemark/config/chains.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "infra/log.hpp"

namespace tidemark::config {
namespace {

// A valid 32-byte key in base58.
constexpr const char* kSolanaProgram = "11111111111111111111111111111112";

// Log lines gathered by the observer; hold `mutex` while touching `lines`.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;  // "LEVEL target: message"
};

class GetChains : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_observer([this](log::Level l, std::string_view target, std::string_view msg) {
      std::lock_guard lock(captured_.mutex);
      captured_.lines.push_back(std::string(log::level_name(l)) + " " + std::string(target) + ": " +
                                std::string(msg));
    });
  }
  // The observer points into this fixture and must not outlive it.
  void TearDown() override { log::set_observer(nullptr); }

  ChainMap chains(std::vector<std::string> entries) {
    VerifierConfig c;
    c.chain_configs = std::move(entries);
    auto r = get_chains(c);
    // gtest evaluates the streamed message only when the expectation fails, so `error()` is not
    // called on a successful result.
    EXPECT_TRUE(r.has_value()) << r.error().describe();
    return r ? *r : ChainMap{};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(captured_.mutex);
    // Returns a copy and leaves the captured lines in place, so repeated calls in a test see
    // everything logged so far.
    return captured_.lines;
  }

  Captured captured_;
};

TEST_F(GetChains, NoEntriesGiveAnEmptyMapAndNoLine) {
  EXPECT_TRUE(chains({}).empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(GetChains, AcceptedEntriesOfEveryType) {
  // Fields are type, RPC URL, websocket URL, program and settings. The word "ignored" in the
  // program field is accepted for arbitrum, whereas the same field of a Solana entry has to parse
  // as a key.
  auto m = chains({"base;https://b;wss://b;;", "arbitrum;https://a;wss://a;ignored;k=v",
                   std::string("solana;grpc://s;;") + kSolanaProgram + ";yellowstone_token=abc",
                   "sui;https://s;wss://s;;"});
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("base").chain_id, 8453);
  EXPECT_EQ(m.at("base").rpc_url, "https://b");
  EXPECT_EQ(m.at("base").ws_url, "wss://b");
  EXPECT_TRUE(m.at("base").extra_settings.empty());
  EXPECT_EQ(m.at("arbitrum").chain_id, 42161);
  EXPECT_EQ(m.at("arbitrum").extra_settings, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(m.at("solana").chain_id, 900);
  EXPECT_EQ(m.at("solana").program_id.to_string(), kSolanaProgram);
  EXPECT_EQ(m.at("solana").ws_url, "");
  EXPECT_EQ(m.at("solana").extra_settings.at("yellowstone_token"), "abc");
  EXPECT_EQ(m.at("sui").chain_id, 101);
  // The non-Solana entries carry placeholders, distinct from each other.
  EXPECT_NE(m.at("base").program_id, m.at("arbitrum").program_id);
  EXPECT_NE(m.at("base").program_id, quorvia::Pubkey());
  EXPECT_TRUE(lines().empty());
}

TEST_F(GetChains, RejectedEntriesAreLoggedAndSkipped) {
  // The first entry has four fields where accepted ones have five, and type names must match in
  // case. The bad entries do not stop the valid last one, and their log lines follow entry order.
  auto m = chains({"base;h;w;p", "", "Base;h;w;;", "SUI;h;w;;", "evm;h;w;;", "sui;h;w;;"});
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(m.contains("sui"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "ERROR tidemark::config: Invalid chain configuration: base;h;w;p",
                         "ERROR tidemark::config: Invalid chain configuration: ",
                         "ERROR tidemark::config: Unknown chain type: Base",
                         "ERROR tidemark::config: Unknown chain type: SUI",
                         "ERROR tidemark::config: Unknown chain type: evm",
                     }));
}

TEST_F(GetChains, LaterEntryOfTheSameTypeReplacesTheEarlier) {
  auto m = chains({"base;first;w1;;a=1", "base;second;w2;;"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("base").rpc_url, "second");
  // The later entry replaces the earlier one whole: a=1 is not merged into it.
  EXPECT_TRUE(m.at("base").extra_settings.empty());
}

TEST_F(GetChains, SettingsItemsOfTheWrongFormAreDropped) {
  // Items are split at commas and need exactly one '='. So "b" (none) and "c=2=3" (two) are
  // dropped, and the second "a" overwrites 1 with 4.
  auto m = chains({"base;h;w;;a=1,b,c=2=3,a=4", "sui;h;w;; k = v ,token=abc==,"});
  EXPECT_EQ(m.at("base").extra_settings, (std::map<std::string, std::string>{{"a", "4"}}));
  // Blanks stay; a value containing "=" (padded base64) drops its item.
  EXPECT_EQ(m.at("sui").extra_settings, (std::map<std::string, std::string>{{" k ", " v "}}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(GetChains, UnparsableSolanaProgramStopsStartUp) {
  for (std::string key : {std::string(), std::string(45, '1'), std::string("0OIl")}) {
    SCOPED_TRACE(key);
    VerifierConfig c;
    // The valid base entry comes first, yet the call returns an error and no partial map.
    c.chain_configs = {"base;h;w;;", "solana;h;w;" + key + ";"};
    auto r = get_chains(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().what(), "Invalid program ID: " + key);
  }
}

}  // namespace
}  // namespace tidemark::config
