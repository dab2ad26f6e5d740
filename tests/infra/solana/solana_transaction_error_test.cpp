#include "infra/solana/transaction_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infra/codec/codec.hpp"

namespace tidemark::solana {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) { return *codec::hex_decode(text); }

TEST(SolanaTransactionError, DecodesTheBincodeForm) {
  struct Case {
    const char* bytes;
    const char* debug;
  };
  const Case cases[] = {
      {"00000000", "AccountInUse"},
      {"07000000", "BlockhashNotFound"},
      {"08000000"
       "02"
       "19000000"
       "71170000",
       "InstructionError(2, Custom(6001))"},
      {"08000000"
       "00"
       "01000000",
       "InstructionError(0, InvalidArgument)"},
      {"08000000"
       "00"
       "2c000000",
       "InstructionError(0, BorshIoError(\"\"))"},
      {"08000000"
       "00"
       "2c000000"
       "0700000000000000"
       "556e6b6e6f776e",
       "InstructionError(0, BorshIoError(\"Unknown\"))"},
      {"08000000"
       "03"
       "35000000",
       "InstructionError(3, BuiltinProgramsMustConsumeComputeUnits)"},
      {"17000000", "AddressLookupTableNotFound"},
      {"1a000000", "InvalidAddressLookupTableIndex"},
      {"1b000000", "InvalidRentPayingAccount"},
      {"1e000000"
       "01",
       "DuplicateInstruction(1)"},
      {"1f000000"
       "03",
       "InsufficientFundsForRent { account_index: 3 }"},
      {"23000000"
       "05",
       "ProgramExecutionTemporarilyRestricted { account_index: 5 }"},
      {"26000000", "CommitCancelled"},
      // Bytes after the value are allowed.
      {"07000000"
       "ffff",
       "BlockhashNotFound"},
  };
  for (const auto& c : cases) {
    auto e = decode_transaction_error(hex(c.bytes));
    ASSERT_TRUE(e) << c.bytes << ": " << e.error().describe();
    EXPECT_EQ(e->debug(), c.debug) << c.bytes;
  }
}

TEST(SolanaTransactionError, UnknownTagsAndShortBytesFail) {
  const char* cases[] = {
      "",          // no tag
      "0700",      // tag cut short
      "27000000",  // 39: past the last variant
      "ffffffff",  //
      "08000000",  // instruction index missing
      "08000000"
      "02"
      "19000000"
      "7117",  // Custom code cut short
      "08000000"
      "00"
      "36000000",  // 54: past the last instruction error
      "08000000"
      "00"
      "2c000000"
      "0900000000000000"
      "556e6b",    // text shorter than its length
      "1e000000",  // DuplicateInstruction without its index
  };
  for (const char* c : cases) EXPECT_FALSE(decode_transaction_error(hex(c))) << c;
  EXPECT_EQ(decode_transaction_error(hex("27000000")).error().describe(),
            "invalid value: integer `39`, expected variant index 0 <= i < 39");
  EXPECT_EQ(decode_transaction_error(hex("0700")).error().describe(),
            "io error: unexpected end of file");
}

TEST(SolanaTransactionError, SharesTextsWithTheLedgerWhereTheListsAgree) {
  using Kind = TransactionError::Kind;
  EXPECT_EQ(TransactionError::kKindCount, 39u);
  EXPECT_EQ(TransactionError(Kind::BlockhashNotFound).to_string(), "Blockhash not found");
  EXPECT_EQ(TransactionError::instruction_error(2, InstructionError::custom(6001)).to_string(),
            "Error processing Instruction 2: custom program error: 0x1771");
  EXPECT_EQ(TransactionError::name(Kind::CommitCancelled), "CommitCancelled");
}

}  // namespace
}  // namespace tidemark::solana
