/*
 * Shows what a reader that overrides listen() alone gets from its base class: process_block()
 * yields a "not implemented" error as its result, while listen() returns the reader's own.
 */
#include "tidemark/chains/chain_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tidemark::chains {
namespace {

namespace asio = boost::asio;

// A reader without catch-up, as the Solana and Sui readers are.
class LiveOnlyReader final : public ChainReader {
 public:
  asio::awaitable<Result<void>> listen() override { co_return fail("cannot start"); }
};

TEST(ChainReader, ProcessBlockIsNotImplementedUnlessTheReaderProvidesIt) {
  asio::io_context ctx;
  ChainReaderPtr reader = std::make_unique<LiveOnlyReader>();
  // Both tasks are only queued here; ctx.run() finishes them, so the get() calls after it do not
  // block.
  auto block = asio::co_spawn(ctx, reader->process_block(42), asio::use_future);
  auto listen = asio::co_spawn(ctx, reader->listen(), asio::use_future);
  ctx.run();
  auto b = block.get();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().what(), "not implemented");
  EXPECT_EQ(listen.get().error().what(), "cannot start");
}

}  // namespace
}  // namespace tidemark::chains
