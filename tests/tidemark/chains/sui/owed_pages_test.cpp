// The lines of the Sui reader's owed pages, which name their transactions: with thousands owed
// they name twenty, how many more, and the lowest and the highest by page.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "support/log_capture.hpp"
#include "support/sui_json.hpp"
#include "tidemark/chains/sui/extraction.hpp"
#include "tidemark/chains/sui/owed_page.hpp"

namespace tidemark::chains::sui {
namespace {

using L = log::Level;
using test::sui_digest;

const std::string kCoin = "0x" + std::string(63, '0') + "2::sui::SUI";
const std::string kNotSent = "deposits to addresses whose owners could not be loaded were not sent";

// Page `page` owing transactions `first` to `first + count - 1`, each one gain.
OwedPage page_of(std::uint64_t page, std::uint64_t first, std::uint64_t count) {
  OwedPage out(OwedPage::Mark{.page = page, .height = page, .cursor = std::nullopt});
  const auto address = *tidemark::sui::parse_address(test::sui_address(7));
  for (std::uint64_t n = first; n < first + count; ++n)
    out.add(*tidemark::sui::parse_digest(sui_digest(n)), {{address, kCoin, 500}});
  out.shrink();
  return out;
}

void owe(OwedPages& owed, OwedPage page) {
  auto pass = owed.enter(page.mark());
  pass.finish(std::move(page));
}

// Digests `first` to `first + count - 1`, joined by ", ".
std::string digests(std::uint64_t first, std::uint64_t count) {
  std::vector<std::string> out;
  for (std::uint64_t n = first; n < first + count; ++n) out.push_back(sui_digest(n));
  return fmt::format("{}", fmt::join(out, ", "));
}

// Pages owe out of their order (page 3 after page 7): the first twenty named are the oldest
// owed, the range runs from the lowest page's first transaction to the highest page's last.
TEST(OwedPagesLines, AStopNamesTwentyTransactionsAndTheRangeByPage) {
  test::LogCapture logs;
  auto owed = std::make_shared<OwedPages>(kTarget, OwedLimits{});
  owe(*owed, page_of(7, 7000, 1000));
  owe(*owed, page_of(3, 3000, 1000));
  owe(*owed, page_of(9, 9000, 1000));
  owed->report_at_shutdown();
  const auto errors = logs.messages(kTarget, L::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            fmt::format("At shutdown the deposit address misses of transactions {} and "
                        "2980 more ({} to {}) were still owed: {}",
                        digests(7000, 20), sui_digest(3000), sui_digest(9999), kNotSent));
  EXPECT_LT(errors[0].size(), 2048u);
}

TEST(OwedPagesLines, TheCapNamesTwentyTransactionsOfAPageItDrops) {
  test::LogCapture logs;
  const auto probe_page = page_of(1, 1000, 1000);
  auto probe = std::make_shared<OwedPages>(kTarget, OwedLimits{});
  owe(*probe, probe_page);
  const std::size_t one = probe->counted_bytes();

  auto owed = std::make_shared<OwedPages>(kTarget, OwedLimits{.cap_bytes = one});
  owe(*owed, page_of(1, 1000, 1000));
  owe(*owed, page_of(2, 5000, 1000));
  EXPECT_EQ(owed->lowest_mark()->page, 2u);
  const auto errors = logs.messages(kTarget, L::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            fmt::format("Dropped the owed deposit address misses of transactions {} "
                        "and 980 more ({} to {}): the owed misses passed their cap of "
                        "{} bytes, so {}",
                        digests(1000, 20), sui_digest(1000), sui_digest(1999), one, kNotSent));
  EXPECT_LT(errors[0].size(), 2048u);
}

}  // namespace
}  // namespace tidemark::chains::sui
