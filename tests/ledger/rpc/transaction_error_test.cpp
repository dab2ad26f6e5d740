/*
 * Pins the display text, debug text and JSON reading of transaction, instruction and signer
 * errors. The first two tests build kinds without data from their numbers, compare both texts with
 * a table and check the row count against kKindCount, so table and enum have to grow together.
 * Kinds that carry data are built through factories or converting constructors and compared the
 * same way. The last test parses JSON, hands it to the readers and recognises the result mostly by
 * its debug text, so a broken debug text shows up there as well.
 */
#include "ledger/rpc/transaction_error.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {
namespace {

using IK = InstructionError::Kind;
using TK = TransactionError::Kind;

// One kind without data, shared by the instruction and transaction tables. index is the
// enumerator's numeric value, name is both a label for failures and the expected debug() result,
// and text is the expected to_string() result.
struct UnitText {
  int index;
  const char* name;
  const char* text;
};

// The indices run from 0 to 53 with gaps at 25 and 44, where Custom and BorshIoError sit; those
// two carry data and are checked after the loop. Texts start in lower case up to index 29 and with
// a capital from 30 on. The comparison is exact, so evening out the style would fail.
TEST(InstructionError, EveryVariantHasItsText) {
  const UnitText units[] = {
      {0, "GenericError", "generic instruction error"},
      {1, "InvalidArgument", "invalid program argument"},
      {2, "InvalidInstructionData", "invalid instruction data"},
      {3, "InvalidAccountData", "invalid account data for instruction"},
      {4, "AccountDataTooSmall", "account data too small for instruction"},
      {5, "InsufficientFunds", "insufficient funds for instruction"},
      {6, "IncorrectProgramId", "incorrect program id for instruction"},
      {7, "MissingRequiredSignature", "missing required signature for instruction"},
      {8, "AccountAlreadyInitialized", "instruction requires an uninitialized account"},
      {9, "UninitializedAccount", "instruction requires an initialized account"},
      {10, "UnbalancedInstruction",
       "sum of account balances before and after instruction do not match"},
      {11, "ModifiedProgramId", "instruction illegally modified the program id of an account"},
      {12, "ExternalAccountLamportSpend",
       "instruction spent from the balance of an account it does not own"},
      {13, "ExternalAccountDataModified",
       "instruction modified data of an account it does not own"},
      {14, "ReadonlyLamportChange", "instruction changed the balance of a read-only account"},
      {15, "ReadonlyDataModified", "instruction modified data of a read-only account"},
      {16, "DuplicateAccountIndex", "instruction contains duplicate accounts"},
      {17, "ExecutableModified", "instruction changed executable bit of an account"},
      {18, "RentEpochModified", "instruction modified rent epoch of an account"},
      {19, "NotEnoughAccountKeys", "insufficient account keys for instruction"},
      {20, "AccountDataSizeChanged",
       "program other than the account's owner changed the size of the account data"},
      {21, "AccountNotExecutable", "instruction expected an executable account"},
      {22, "AccountBorrowFailed",
       "instruction tries to borrow reference for an account which is already borrowed"},
      {23, "AccountBorrowOutstanding",
       "instruction left account with an outstanding borrowed reference"},
      {24, "DuplicateAccountOutOfSync",
       "instruction modifications of multiply-passed account differ"},
      {26, "InvalidError", "program returned invalid error code"},
      {27, "ExecutableDataModified", "instruction changed executable accounts data"},
      {28, "ExecutableLamportChange", "instruction changed the balance of an executable account"},
      {29, "ExecutableAccountNotRentExempt", "executable accounts must be rent exempt"},
      {30, "UnsupportedProgramId", "Unsupported program id"},
      {31, "CallDepth", "Cross-program invocation call depth too deep"},
      {32, "MissingAccount", "An account required by the instruction is missing"},
      {33, "ReentrancyNotAllowed",
       "Cross-program invocation reentrancy not allowed for this instruction"},
      {34, "MaxSeedLengthExceeded", "Length of the seed is too long for address generation"},
      {35, "InvalidSeeds", "Provided seeds do not result in a valid address"},
      {36, "InvalidRealloc", "Failed to reallocate account data"},
      {37, "ComputationalBudgetExceeded", "Computational budget exceeded"},
      {38, "PrivilegeEscalation",
       "Cross-program invocation with unauthorized signer or writable account"},
      {39, "ProgramEnvironmentSetupFailure", "Failed to create program execution environment"},
      {40, "ProgramFailedToComplete", "Program failed to complete"},
      {41, "ProgramFailedToCompile", "Program failed to compile"},
      {42, "Immutable", "Account is immutable"},
      {43, "IncorrectAuthority", "Incorrect authority provided"},
      {45, "AccountNotRentExempt", "An account does not have enough lamports to be rent-exempt"},
      {46, "InvalidAccountOwner", "Invalid account owner"},
      {47, "ArithmeticOverflow", "Program arithmetic overflowed"},
      {48, "UnsupportedSysvar", "Unsupported sysvar"},
      {49, "IllegalOwner", "Provided owner is not allowed"},
      {50, "MaxAccountsDataAllocationsExceeded",
       "Accounts data allocations exceeded the maximum allowed per transaction"},
      {51, "MaxAccountsExceeded", "Max accounts exceeded"},
      {52, "MaxInstructionTraceLengthExceeded", "Max instruction trace length exceeded"},
      {53, "BuiltinProgramsMustConsumeComputeUnits", "Builtin programs must consume compute units"},
  };
  std::size_t n = 0;
  for (const auto& u : units) {
    // Casting from the number ties the row to the enum's order. If a kind were inserted before
    // InvalidError, index 26 would no longer produce it and the row would fail.
    InstructionError e(static_cast<IK>(u.index));
    EXPECT_EQ(e.to_string(), u.text) << u.name;
    EXPECT_EQ(e.debug(), u.name);
    ++n;
  }
  // The table's 52 rows plus the two kinds with data make 54, one more than the highest index. A
  // new kind that raises kKindCount but gets no row fails here; if it carries data, the 2 has to
  // be raised instead.
  EXPECT_EQ(n + 2, InstructionError::kKindCount);
  // Fixes the numbers of the two kinds the table skips. The loop would not notice if they swapped
  // places, since it never builds them.
  EXPECT_EQ(static_cast<int>(IK::Custom), 25);
  EXPECT_EQ(static_cast<int>(IK::BorshIoError), 44);

  // The code is shown in hexadecimal without padding: 6001 is 1*4096 + 7*256 + 7*16 + 1, hence
  // 0x1771, and zero is a plain 0x0. debug() gives the same code in decimal.
  EXPECT_EQ(InstructionError::custom(6001).to_string(), "custom program error: 0x1771");
  EXPECT_EQ(InstructionError::custom(0).to_string(), "custom program error: 0x0");
  EXPECT_EQ(InstructionError::custom(0xffffffff).to_string(), "custom program error: 0xffffffff");
  EXPECT_EQ(InstructionError::custom(6001).debug(), "Custom(6001)");
  EXPECT_EQ(InstructionError::borsh_io_error("Unknown").to_string(),
            "Failed to serialize or deserialize account data: Unknown");
  // The message has three characters, the middle one a double quote. debug() wraps the message in
  // quotes and puts a backslash before the inner one, while to_string() adds the message unquoted.
  EXPECT_EQ(InstructionError::borsh_io_error("a\"b").debug(), R"(BorshIoError("a\"b"))");
}

// Works like the instruction table, with numbers 0 to 37 and gaps at 8, 26, 27 and 31. The gaps
// belong to the four kinds that carry data; the payload table below compares their texts but not
// their numbers. ResanitizationNeeded has no sentence of its own, so its display text equals its
// name.
TEST(TransactionError, EveryVariantHasItsText) {
  const UnitText units[] = {
      {0, "AccountInUse", "Account in use"},
      {1, "AccountLoadedTwice", "Account loaded twice"},
      {2, "AccountNotFound", "Attempt to debit an account but found no record of a prior credit."},
      {3, "ProgramAccountNotFound", "Attempt to load a program that does not exist"},
      {4, "InsufficientFundsForFee", "Insufficient funds for fee"},
      {5, "InvalidAccountForFee", "This account may not be used to pay transaction fees"},
      {6, "AlreadyProcessed", "This transaction has already been processed"},
      {7, "BlockhashNotFound", "Blockhash not found"},
      {9, "CallChainTooDeep", "Loader call chain is too deep"},
      {10, "MissingSignatureForFee", "Transaction requires a fee but has no signature present"},
      {11, "InvalidAccountIndex", "Transaction contains an invalid account reference"},
      {12, "SignatureFailure", "Transaction did not pass signature verification"},
      {13, "InvalidProgramForExecution", "This program may not be used for executing instructions"},
      {14, "SanitizeFailure", "Transaction failed to sanitize accounts offsets correctly"},
      {15, "ClusterMaintenance", "Transactions are currently disabled due to cluster maintenance"},
      {16, "AccountBorrowOutstanding",
       "Transaction processing left an account with an outstanding borrowed reference"},
      {17, "WouldExceedMaxBlockCostLimit", "Transaction would exceed max Block Cost Limit"},
      {18, "UnsupportedVersion", "Transaction version is unsupported"},
      {19, "InvalidWritableAccount", "Transaction loads a writable account that cannot be written"},
      {20, "WouldExceedMaxAccountCostLimit",
       "Transaction would exceed max account limit within the block"},
      {21, "WouldExceedAccountDataBlockLimit",
       "Transaction would exceed account data limit within the block"},
      {22, "TooManyAccountLocks", "Transaction locked too many accounts"},
      {23, "InvalidRentPayingAccount",
       "Transaction leaves an account with a lower balance than rent-exempt minimum"},
      {24, "WouldExceedMaxVoteCostLimit", "Transaction would exceed max Vote Cost Limit"},
      {25, "WouldExceedAccountDataTotalLimit", "Transaction would exceed total account data limit"},
      {28, "MaxLoadedAccountsDataSizeExceeded",
       "Transaction exceeded max loaded accounts data size cap"},
      {29, "InvalidLoadedAccountsDataSizeLimit",
       "LoadedAccountsDataSizeLimit set for transaction must be greater than 0."},
      {30, "ResanitizationNeeded", "ResanitizationNeeded"},
      {32, "UnbalancedTransaction",
       "Sum of account balances before and after transaction do not match"},
      {33, "ProgramCacheHitMaxLimit", "Program cache hit max limit"},
      {34, "InvalidOpenIdSignature", "Invalid OpenID signature"},
      {35, "InvalidOpenIdZKSignature", "Invalid OpenID ZK signature"},
      {36, "SessionKeyExpired", "Signature session expired"},
      {37, "UnsupportedProgramUpdateInBatchedTransaction",
       "Transaction either changed program or allocated more data which is not allowed in batched "
       "transaction"},
  };
  std::size_t n = 0;
  for (const auto& u : units) {
    TransactionError e(static_cast<TK>(u.index));
    EXPECT_EQ(e.to_string(), u.text) << u.name;
    EXPECT_EQ(e.debug(), u.name);
    ++n;
  }
  // 34 rows plus the four kinds with data make 38, one more than the highest index, 37. The loop
  // alone would pass with a row missing; this comparison exposes it.
  EXPECT_EQ(n + 4, TransactionError::kKindCount);

  // Kinds that carry data, each built by its factory. An instruction error embeds the nested
  // error's own text in both outputs: custom(6001) at index 2 shows as 0x1771 in the display text
  // and as Custom(6001) in the debug text. The second row passes a bare IK value, so the factory
  // has to accept a kind without an InstructionError written around it.
  struct Payload {
    TransactionError e;
    const char* text;
    // Two shapes occur: a parenthesised list for instruction_error and duplicate_instruction, and
    // braces with the field name account_index for the two kinds that hold an account index.
    const char* debug;
  } payloads[] = {
      {TransactionError::instruction_error(2, InstructionError::custom(6001)),
       "Error processing Instruction 2: custom program error: 0x1771",
       "InstructionError(2, Custom(6001))"},
      {TransactionError::instruction_error(0, IK::GenericError),
       "Error processing Instruction 0: generic instruction error",
       "InstructionError(0, GenericError)"},
      {TransactionError::duplicate_instruction(3),
       "Transaction contains a duplicate instruction (3) that is not allowed",
       "DuplicateInstruction(3)"},
      {TransactionError::insufficient_funds_for_rent(1),
       "Transaction results in an account (1) with insufficient funds for rent",
       "InsufficientFundsForRent { account_index: 1 }"},
      {TransactionError::program_execution_temporarily_restricted(255),
       "Execution of the program referenced by account at index 255 is temporarily restricted.",
       "ProgramExecutionTemporarilyRestricted { account_index: 255 }"},
  };
  for (const auto& p : payloads) {
    // The row with 255, the largest value a u8 can hold, needs the index printed as a number; a
    // byte streamed as a character would not come out as digits.
    EXPECT_EQ(p.e.to_string(), p.text);
    EXPECT_EQ(p.e.debug(), p.debug);
  }
}

// A SignerError that wraps another error keeps its own text general, such as "transaction error",
// and hands the inner text on through causes(), here "Account in use". One that carries a string
// puts it into to_string() and has no causes. Protocol and UserCancel print the string with no
// lead-in, so an empty string gives an empty display text and the debug text still tells the kind.
TEST(SignerError, TextsDebugTextsAndCauses) {
  using SK = SignerError::Kind;
  // The first member is initialised from a bare kind, a braced kind and string, a TransactionError
  // or a PresignerError. The table relies on these conversions being implicit; explicit
  // constructors would stop it compiling.
  struct Case {
    SignerError e;
    const char* text;
    const char* debug;
    std::vector<std::string> causes;
  } cases[] = {
      {SK::KeypairPubkeyMismatch, "keypair-pubkey mismatch", "KeypairPubkeyMismatch", {}},
      {SK::NotEnoughSigners, "not enough signers", "NotEnoughSigners", {}},
      {TransactionError(TK::AccountInUse),
       "transaction error",
       "TransactionError(AccountInUse)",
       {"Account in use"}},
      {{SK::Custom, "x"}, "custom error: x", R"(Custom("x"))", {}},
      {PresignerError::VerificationFailure,
       "presigner error",
       "PresignerError(VerificationFailure)",
       {"pre-generated signature cannot verify data"}},
      {{SK::Connection, "refused"}, "connection error: refused", R"(Connection("refused"))", {}},
      {{SK::InvalidInput, "bad"}, "invalid input: bad", R"(InvalidInput("bad"))", {}},
      {SK::NoDeviceFound, "no device found", "NoDeviceFound", {}},
      {{SK::Protocol, "p"}, "p", R"(Protocol("p"))", {}},
      {{SK::Protocol, ""}, "", R"(Protocol(""))", {}},
      {{SK::UserCancel, "u"}, "u", R"(UserCancel("u"))", {}},
      {{SK::UserCancel, ""}, "", R"(UserCancel(""))", {}},
      {SK::TooManySigners, "too many signers", "TooManySigners", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.causes(), c.causes) << c.debug;
  }
  // The rows can't be counted against this as in the earlier tests: there are 13 for 11 kinds,
  // since Protocol and UserCancel appear again with an empty string. A new kind needs both this
  // number and the table changed by hand.
  EXPECT_EQ(SignerError::kKindCount, 11u);
  EXPECT_EQ(to_string(PresignerError::VerificationFailure),
            "pre-generated signature cannot verify data");
}

// A kind without data may be a string or an object with its name as the single key and null as the
// value; a kind with data needs the object form. Unknown keys inside a struct payload, such as
// extra, are ignored, but a second key in the outer object is refused. Names are case-sensitive.
// Numbers are range-checked, not truncated: 4294967295 is accepted as a custom code, 4294967296 is
// not.
TEST(TransactionError, ReadsFromJson) {
  // A row sets either debug or error and leaves the other null. For InstructionError the message
  // depends on the array's length: empty is reported as a unit value, one element as a wrong
  // length, three as too many.
  struct Case {
    const char* json;
    const char* debug;  // of the value read, or nullptr
    const char* error;  // the complaint, or a part of it
  } cases[] = {
      {R"("AccountInUse")", "AccountInUse", nullptr},
      {R"({"AccountInUse":null})", "AccountInUse", nullptr},
      {R"({"AccountInUse":0})", nullptr, "invalid type: integer `0`, expected unit variant"},
      {R"({"AccountInUse":{}})", nullptr, "invalid type: map, expected unit variant"},
      {R"("accountInUse")", nullptr,
       "unknown variant `accountInUse`, expected one of `AccountInUse`, `AccountLoadedTwice`,"},
      {R"({"InstructionError":[0,{"Custom":6001}]})", "InstructionError(0, Custom(6001))", nullptr},
      {R"({"InstructionError":[0,"GenericError"]})", "InstructionError(0, GenericError)", nullptr},
      {R"({"InstructionError":[0,{"GenericError":null}]})", "InstructionError(0, GenericError)",
       nullptr},
      {R"({"InstructionError":[1,{"BorshIoError":"Unknown"}]})",
       R"(InstructionError(1, BorshIoError("Unknown")))", nullptr},
      {R"({"InstructionError":[0,{"Custom":4294967295}]})",
       "InstructionError(0, Custom(4294967295))", nullptr},
      {R"({"InstructionError":[0,{"Custom":4294967296}]})", nullptr,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"InstructionError":[0,{"Custom":-1}]})", nullptr,
       "invalid value: integer `-1`, expected u32"},
      {R"({"InstructionError":[0,{"Custom":1.5}]})", nullptr,
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"InstructionError":[0,{"Custom":"6001"}]})", nullptr,
       "invalid type: string \"6001\", expected u32"},
      {R"({"InstructionError":[0,"Custom"]})", nullptr,
       "invalid type: unit variant, expected newtype variant"},
      {R"({"InstructionError":[0,{"BorshIoError":5}]})", nullptr,
       "invalid type: integer `5`, expected a string"},
      {R"({"InstructionError":[0,"Nope"]})", nullptr,
       "unknown variant `Nope`, expected one of `GenericError`, `InvalidArgument`,"},
      {R"({"InstructionError":[256,"GenericError"]})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"InstructionError":[]})", nullptr,
       "invalid type: unit value, expected tuple variant TransactionError::InstructionError"},
      {R"({"InstructionError":[0]})", nullptr,
       "invalid length 1, expected tuple variant TransactionError::InstructionError with 2 "
       "elements"},
      {R"({"InstructionError":[0,"GenericError",1]})", nullptr,
       "invalid length 3, expected fewer elements in array"},
      {R"({"InstructionError":{"index":0}})", nullptr, "invalid type: map, expected tuple variant"},
      {R"("InstructionError")", nullptr, "invalid type: unit variant, expected tuple variant"},
      {R"({"DuplicateInstruction":3})", "DuplicateInstruction(3)", nullptr},
      {R"("DuplicateInstruction")", nullptr,
       "invalid type: unit variant, expected newtype variant"},
      {R"({"DuplicateInstruction":"3"})", nullptr, "invalid type: string \"3\", expected u8"},
      {R"({"InsufficientFundsForRent":{"account_index":7,"extra":[1]}})",
       "InsufficientFundsForRent { account_index: 7 }", nullptr},
      {R"({"ProgramExecutionTemporarilyRestricted":{"account_index":5}})",
       "ProgramExecutionTemporarilyRestricted { account_index: 5 }", nullptr},
      {R"({"InsufficientFundsForRent":[7]})", nullptr,
       "invalid type: sequence, expected struct variant"},
      {R"("InsufficientFundsForRent")", nullptr,
       "invalid type: unit variant, expected struct variant"},
      {R"({"InsufficientFundsForRent":{}})", nullptr, "missing field `account_index`"},
      {R"({"InsufficientFundsForRent":{"account_index":256}})", nullptr,
       "invalid value: integer `256`, expected u8"},
      {R"({"AccountInUse":null,"AccountLoadedTwice":null})", nullptr,
       "invalid value: map, expected map with a single key"},
      {R"({})", nullptr, "invalid value: map, expected map with a single key"},
      {R"(null)", nullptr, "invalid type: unit value, expected string or map"},
      {R"(true)", nullptr, "invalid type: boolean `true`, expected string or map"},
      {R"(7)", nullptr, "invalid type: integer `7`, expected string or map"},
      {R"(["AccountInUse"])", nullptr, "invalid type: sequence, expected string or map"},
      {R"("SessionKeyExpired")", "SessionKeyExpired", nullptr},
  };
  for (const auto& c : cases) {
    // parse() throws on malformed text, so a row has to be valid JSON even when the reader is
    // meant to refuse it.
    auto r = read_transaction_error(boost::json::parse(c.json));
    if (c.debug) {
      // ASSERT rather than EXPECT, since the next line dereferences the result. A failure leaves
      // the test at once, so later rows are not run.
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->debug(), c.debug);
    } else {
      ASSERT_FALSE(r) << c.json;
      // rfind with position 0 can match only at the very start, so error is a required prefix.
      // That lets the unknown-variant rows stop after two names instead of repeating the full
      // list.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << c.json << ": " << r.error().message;
    }
  }
  // No variant is called x, so the message lists the accepted names. The rows above see only its
  // beginning; finding the kind with the highest index, 37, shows that the list reaches the end.
  auto all = read_transaction_error(boost::json::parse(R"("x")")).error().message;
  EXPECT_NE(all.find("`UnsupportedProgramUpdateInBatchedTransaction`"), std::string::npos);
  // The same for instruction errors, with kinds 52 and 53 in one string, which also checks their
  // order and the separator.
  auto ie = read_instruction_error(boost::json::parse(R"("x")")).error().message;
  EXPECT_NE(
      ie.find("`MaxInstructionTraceLengthExceeded`, `BuiltinProgramsMustConsumeComputeUnits`"),
      std::string::npos);

  // The table has already read this input successfully, so the result is dereferenced without a
  // check of its own.
  auto e =
      read_transaction_error(boost::json::parse(R"({"InstructionError":[0,{"Custom":6001}]})"));
  EXPECT_EQ(e->to_string(), "Error processing Instruction 0: custom program error: 0x1771");
  // A value read from JSON must equal one built through the factories, not just print alike.
  EXPECT_EQ(*e, TransactionError::instruction_error(0, InstructionError::custom(6001)));
  EXPECT_EQ(read_transaction_error(boost::json::parse(R"("ResanitizationNeeded")"))->to_string(),
            "ResanitizationNeeded");
  EXPECT_EQ(TransactionError(TK::SessionKeyExpired).to_string(), "Signature session expired");
}

}  // namespace
}  // namespace quorvia::rpc
