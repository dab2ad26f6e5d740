/*
 * Runs a QuorviaAccountCache against a fake ledger, a fresh Redis database and local HTTP servers
 * to check two paths: reading minter program accounts into the cache's maps, and posting deposit
 * addresses to Zelkor in chunks. The fixture owns the io_context and the fake ledger; a test adds
 * account bytes to that ledger, makes a cache, then drives one coroutine at a time with run.
 * Results are read from the cache's public maps, the requests the servers recorded and the log
 * lines held by an observer, which must be in place before the code under test logs.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "infra/log.hpp"
#include "ledger/minter_program.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_ledger_node.hpp"
#include "support/redis_admin.hpp"
#include "support/run.hpp"
#include "support/silent_peer.hpp"
#include "tidemark/config/verifier_config.hpp"
#include "tidemark/quorvia/cache.hpp"

namespace tidemark::quorvia {
namespace {

namespace asio = boost::asio;
using test::run;

// Holds log lines as level, space and message; the target is dropped, so expected texts begin like
// "ERROR Failed". The callback captures this, so the destructor takes it away before the members
// die. Do not overlap two of these: the destructor clears the observer whichever object set it.
struct Lines {
  std::vector<std::string> all;
  std::mutex m;
  Lines() {
    log::set_filter("debug");
    log::set_observer([this](log::Level l, std::string_view, std::string_view msg) {
      std::lock_guard lock(m);
      all.push_back(std::string(log::level_name(l)) + " " + std::string(msg));
    });
  }
  ~Lines() {
    log::set_observer(nullptr);
    log::set_filter("info");
  }
  std::vector<std::string> with(std::string_view needle) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (auto& l : all)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

// Builds a record of kind 1: origin text from byte 8, zero padded, and the minimum deposit's byte
// at 136 when the record is long enough. The origin must fit in len minus 8 bytes, because the
// copy has no bound of its own.
std::vector<std::uint8_t> whitelisted(std::string_view origin, std::uint8_t minimum,
                                      std::size_t len = 232) {
  std::vector<std::uint8_t> d(len, 0);
  d[0] = 1;
  std::copy(origin.begin(), origin.end(), d.begin() + 8);
  if (len > 136) d[136] = minimum;
  return d;
}

// Builds a record of kind 2: mint bytes at 16 to 47 and the origin from 48. The mint is one byte
// repeated, so pk with the same byte gives its text form.
std::vector<std::uint8_t> unified(std::uint8_t mint_byte, std::string_view origin) {
  std::vector<std::uint8_t> d(336, 0);
  d[0] = 2;
  std::fill(d.begin() + 16, d.begin() + 48, mint_byte);
  std::copy(origin.begin(), origin.end(), d.begin() + 48);
  return d;
}

std::string pk(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return Pubkey(k).to_string();
}

class CacheMinterTest : public ::testing::Test {
 protected:
  // The owner is the same program id that the refresh passes to getProgramAccounts.
  void add(std::uint8_t key_byte, std::vector<std::uint8_t> data) {
    ledger_.add_account({.pubkey = pk(key_byte), .lamports = 1, .data = std::move(data),
                         .owner = ::quorvia::MINTER_PROGRAM_ID.to_string()});
  }
  // The cache gets its own Redis database, so deposit owners left by another test cannot enter a
  // refresh. An empty zelkor argument leaves publishing switched off.
  QuorviaAccountCache make(std::string zelkor = "") {
    config::VerifierConfig cfg;
    cfg.redis_url = test::fresh_redis_db_url();
    cfg.zelkor_api_base_url = std::move(zelkor);
    cfg.zelkor_authorization_token = "token-1";
    cfg.quorvia_network_name = "devnet";
    auto c = QuorviaAccountCache::create(io_.get_executor(), ledger_.url(), cfg);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  asio::io_context io_;
  test::FakeLedgerNode ledger_;
};

TEST_F(CacheMinterTest, RefreshQueriesBothRecordKindsAndFiltersThem) {
  Lines lines;
  add(10, whitelisted("abc", 5));
  // The origin "ab", NUL, "cd" must come out as "abcd": the NUL is dropped and does not end the
  // text.
  std::string with_nul = "ab";
  with_nul.push_back('\0');
  with_nul += "cd";
  add(11, whitelisted(with_nul, 6));
  add(12, whitelisted("", 7));
  add(13, whitelisted("abc", 8));            // same origin later in the reply: wins
  add(14, whitelisted("xyz", 1, 240));       // wrong length
  add(15, whitelisted("xyz", 1, 200));
  add(16, whitelisted("\xff\xfe", 1));       // not UTF-8: ERROR, skipped
  add(20, unified(0x33, "\xff not utf-8 is fine here"));
  add(21, unified(0x44, "0xabc"));
  auto cache = make();

  auto r = run(io_, cache.refresh_once());
  ASSERT_TRUE(r.has_value()) << r.error().describe();

  // Accounts 10 to 13 decode, but 10 and 13 share "abc", so three entries remain. The records of
  // 240 and 200 bytes are left out, and account 16 has no readable origin.
  ASSERT_EQ(cache.whitelisted_deposit_mints->size(), 3u);
  EXPECT_EQ(cache.whitelisted_deposit_mints->get(std::string_view("abc"))->minimum_deposit(), 8);
  EXPECT_EQ(cache.whitelisted_deposit_mints->get(std::string_view("abcd"))->minimum_deposit(), 6);
  EXPECT_EQ(cache.whitelisted_deposit_mints->get(std::string_view(""))->minimum_deposit(), 7);
  ASSERT_EQ(cache.unified_mint_maps->size(), 2u);
  // This map is keyed by the ledger account's own address, not by origin text, so the 0xff byte in
  // account 20's origin does not keep it out.
  auto u = cache.unified_mint_maps->get(pk(21));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->origin_text(), "0xabc");
  EXPECT_EQ(u->ledger_mint().to_string(), pk(0x44));

  auto errors = lines.with("Failed to parse origin address of whitelisted deposit mint pda");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "ERROR Failed to parse origin address of whitelisted deposit mint pda to "
                       "string: invalid utf-8 sequence of 1 bytes from index 0");
  // The line says 3, the number of distinct entries, though four records decoded.
  EXPECT_EQ(lines.with("Updated whitelisted deposit mint cache with 3 accounts").size(), 1u);
  EXPECT_EQ(lines.with("Updated unified mints map cache with 2 accounts").size(), 1u);

  auto reqs = ledger_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto body = boost::json::parse(reqs[i].body).as_object();
    EXPECT_EQ(body.at("method").as_string(), "getProgramAccounts");
    auto params = body.at("params").as_array();
    EXPECT_EQ(params[0].as_string(), ::quorvia::MINTER_PROGRAM_ID.to_string());
    auto opts = params[1].as_object();
    EXPECT_EQ(opts.at("encoding").as_string(), "base64");
    EXPECT_EQ(opts.at("commitment").as_string(), "processed");
    // The first filter compares byte 0 of an account with the kind, 1 in the first request and 2
    // in the second, sent as a JSON array of byte values.
    auto memcmp = opts.at("filters").as_array()[0].as_object().at("memcmp").as_object();
    EXPECT_EQ(memcmp.at("offset").as_int64(), 0);
    EXPECT_EQ(boost::json::serialize(memcmp.at("bytes")), i == 0 ? "[1]" : "[2]");
  }

  // Records are never removed: an empty ledger leaves the maps as they are.
  test::FakeLedgerNode empty;
  // The URL is read at each refresh, so changing it points the same cache, with its filled maps,
  // at another ledger.
  cache.rpc_url = empty.url();
  ASSERT_TRUE(run(io_, cache.refresh_once()).has_value());
  EXPECT_EQ(cache.whitelisted_deposit_mints->size(), 3u);
  EXPECT_EQ(cache.unified_mint_maps->size(), 2u);
}

TEST_F(CacheMinterTest, FailedWhitelistedQuerySkipsTheUnifiedOne) {
  auto cache = make();
  // The 500 answers the first query, and the refresh returns that failure at once.
  ledger_.push_reply(test::HttpReply::text("down", 500));
  auto r = run(io_, cache.refresh_once());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ledger_.requests().size(), 1u);
  // The ledger client's own text travels in the service's error.
  EXPECT_NE(r.error().what().find("500"), std::string::npos) << r.error().describe();
}

TEST_F(CacheMinterTest, ZelkorChunksHeadersStatusesAndUrl) {
  Lines lines;
  std::atomic<int> n{0};
  test::FakeHttpServer zelkor([&](const test::HttpRequestRecord&) {
    // Only the first request gets 500; the counter is past 1 afterwards, so the later arbitrum
    // publish succeeds.
    return ++n == 1 ? test::HttpReply::text("boom", 500) : test::HttpReply{};
  });
  auto cache = make(zelkor.url("/"));  // ends in "/": double slash kept
  std::vector<std::string> list;
  // 20001 addresses split into 20000 and 1, the smallest list that needs a second chunk.
  for (int i = 0; i < 20001; ++i) list.push_back(fmt::format("0x{:040x}", i));
  run(io_, cache.post_dpeosit_addresses_to_zelkor("base", list));

  auto reqs = zelkor.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "//base/addresses");
  EXPECT_EQ(reqs[0].header("x-authorization"), "token-1");
  EXPECT_EQ(reqs[0].header("user-agent"), "devnet-tidemark");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(boost::json::parse(reqs[0].body).at("addresses").as_array().size(), 20000u);
  EXPECT_EQ(reqs[1].body, "{\"addresses\":[\"" + list.back() + "\"]}");
  EXPECT_EQ(lines.with("Zelkor API returned status").at(0),
            "ERROR Zelkor API returned status 500 Internal Server Error while publishing 20000 "
            "deposit addresses for chain base (chunk 1/2)");
  EXPECT_EQ(lines.with("Published ").at(0),
            "INFO Published 1 deposit addresses to Zelkor API for chain base (chunk 2/2)");
  // The total includes the failed chunk: 20000 addresses were refused and 1 was taken, yet the
  // line says 20001.
  EXPECT_EQ(lines.with("Finished publishing").at(0),
            "INFO Finished publishing 20001 deposit addresses to Zelkor API for chain base "
            "across 2 chunks");

  zelkor.clear_requests();
  // Exactly 20000 must make one chunk, not a full one followed by an empty one.
  list.pop_back();
  run(io_, cache.post_dpeosit_addresses_to_zelkor("arbitrum", list));
  EXPECT_EQ(zelkor.request_count(), 1u);
  EXPECT_EQ(lines.with("(chunk 1/1)").size(), 1u);
  run(io_, cache.post_dpeosit_addresses_to_zelkor("arbitrum", {}));
  EXPECT_EQ(lines.with("Skipping Zelkor publish for chain arbitrum because there are no deposit "
                       "addresses").size(), 1u);
  EXPECT_EQ(zelkor.request_count(), 1u);
}

TEST_F(CacheMinterTest, ZelkorOffOrUnreachable) {
  Lines lines;
  auto off = make();
  run(io_, off.post_dpeosit_addresses_to_zelkor("base", {"0x1"}));
  // With no base URL there is not even a line about skipping.
  EXPECT_TRUE(lines.with("Zelkor").empty());

  auto down = make("http://127.0.0.1:1");
  run(io_, down.post_dpeosit_addresses_to_zelkor("base", {"0x1", "0x2"}));
  auto failed = lines.with("Failed to publish 2 deposit addresses to Zelkor API for chain base "
                           "(chunk 1/1) due to: ");
  EXPECT_EQ(failed.size(), 1u);
  // The failure text must not carry the authorization token into the log.
  EXPECT_EQ(failed.at(0).find("token-1"), std::string::npos);

  auto bad_header = make("http://127.0.0.1:1");
  // A line break cannot stand in a header value. The cause reported is the header and not the
  // failed connection, so the value is checked first.
  bad_header.zelkor_authorization_token = "a\nb";
  run(io_, bad_header.post_dpeosit_addresses_to_zelkor("base", {"0x1"}));
  EXPECT_EQ(lines.with("due to: invalid HTTP header value").size(), 1u);
}

// A Zelkor service that accepts and never answers, or whose connection never opens: each chunk
// ends with its ERROR line at the limit and the next chunk is still sent, so the refresh (and the
// start-up's warm-up) goes on.
TEST_F(CacheMinterTest, ZelkorThatNeverAnswersFailsEachChunkAtItsLimit) {
  test::SilentPeer silent;
  test::FullListener full;
  struct Case {
    std::string url;
    std::string_view cause;
  };
  // The first peer takes the connection and stays silent, so the stall limit ends the chunk; the
  // second never completes the connect, so the connect limit does. The cause texts repeat the 1s
  // and 300ms set below and must change with them.
  for (const Case& c : {Case{silent.url("http"), "failed: nothing was sent or received for 1s"},
                        Case{full.url("http"), "failed: not connected within 300ms"}}) {
    // A new capture in each round keeps the first case's lines out of the second's count of 2.
    Lines lines;
    auto cache = make(c.url);
    cache.zelkor_connect_timeout = std::chrono::milliseconds(300);
    cache.zelkor_stall_timeout = std::chrono::seconds(1);
    std::vector<std::string> list(kZelkorChunkSize + 1, "0x1");
    run(io_, cache.post_dpeosit_addresses_to_zelkor("base", list));
    auto failed = lines.with("deposit addresses to Zelkor API for chain base (chunk ");
    ASSERT_EQ(failed.size(), 2u) << c.url;
    EXPECT_NE(failed[0].find("(chunk 1/2) due to: "), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find(c.cause), std::string::npos) << failed[0];
    EXPECT_NE(failed[1].find("(chunk 2/2) due to: "), std::string::npos) << failed[1];
    EXPECT_EQ(lines.with("Finished publishing 20001 deposit addresses").size(), 1u);
  }
}

}  // namespace
}  // namespace tidemark::quorvia
