/*
 * Names each JSON-RPC method as a small constant value that can be copied, compared and printed.
 * One macro list pairs a kind name with its method text, and it is expanded several times: for the
 * enumerators, for the declarations and definitions of the constants, and in request.cpp for the
 * text table. Because the enumerator doubles as an index into that table, the expansions must stay
 * in the same order, which the shared list ensures. A method outside the list is carried by the
 * Custom kind, with its text held in the object instead of the table.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvia::rpc {

// The request kinds of the ledger's JSON-RPC interface: kind name and method text.
#define QUORVIA_RPC_REQUEST_KINDS(X)                                          \
  X(DeregisterNode, "deregisterNode")                                         \
  X(GetAccountInfo, "getAccountInfo")                                         \
  X(GetBalance, "getBalance")                                                 \
  X(GetBlock, "getBlock")                                                     \
  X(GetBlockHeight, "getBlockHeight")                                         \
  X(GetBlockProduction, "getBlockProduction")                                 \
  X(GetBlocks, "getBlocks")                                                   \
  X(GetBlocksWithLimit, "getBlocksWithLimit")                                 \
  X(GetBlockTime, "getBlockTime")                                             \
  X(GetClusterNodes, "getClusterNodes")                                       \
  X(GetEpochInfo, "getEpochInfo")                                             \
  X(GetEpochSchedule, "getEpochSchedule")                                     \
  X(GetFeeForMessage, "getFeeForMessage")                                     \
  X(GetFirstAvailableBlock, "getFirstAvailableBlock")                         \
  X(GetGenesisHash, "getGenesisHash")                                         \
  X(GetHealth, "getHealth")                                                   \
  X(GetIdentity, "getIdentity")                                               \
  X(GetInflationGovernor, "getInflationGovernor")                             \
  X(GetInflationRate, "getInflationRate")                                     \
  X(GetInflationReward, "getInflationReward")                                 \
  X(GetLargestAccounts, "getLargestAccounts")                                 \
  X(GetLatestBlockhash, "getLatestBlockhash")                                 \
  X(GetLeaderSchedule, "getLeaderSchedule")                                   \
  X(GetMaxRetransmitSlot, "getMaxRetransmitSlot")                             \
  X(GetMaxShredInsertSlot, "getMaxShredInsertSlot")                           \
  X(GetMinimumBalanceForRentExemption, "getMinimumBalanceForRentExemption")   \
  X(GetMultipleAccounts, "getMultipleAccounts")                               \
  X(GetProgramAccounts, "getProgramAccounts")                                 \
  X(GetRecentPerformanceSamples, "getRecentPerformanceSamples")               \
  X(GetRecentPrioritizationFees, "getRecentPrioritizationFees")               \
  X(GetHighestSnapshotSlot, "getHighestSnapshotSlot")                         \
  X(GetSignaturesForAddress, "getSignaturesForAddress")                       \
  X(GetSignatureStatuses, "getSignatureStatuses")                             \
  X(GetSlot, "getSlot")                                                       \
  X(GetSlotLeader, "getSlotLeader")                                           \
  X(GetSlotLeaders, "getSlotLeaders")                                         \
  X(GetStorageTurn, "getStorageTurn")                                         \
  X(GetStorageTurnRate, "getStorageTurnRate")                                 \
  X(GetSlotsPerSegment, "getSlotsPerSegment")                                 \
  X(GetStakeMinimumDelegation, "getStakeMinimumDelegation")                   \
  X(GetStoragePubkeysForSlot, "getStoragePubkeysForSlot")                     \
  X(GetSupply, "getSupply")                                                   \
  X(GetTokenAccountBalance, "getTokenAccountBalance")                         \
  X(GetTokenAccountsByDelegate, "getTokenAccountsByDelegate")                 \
  X(GetTokenAccountsByOwner, "getTokenAccountsByOwner")                       \
  X(GetTokenLargestAccounts, "getTokenLargestAccounts")                       \
  X(GetTokenSupply, "getTokenSupply")                                         \
  X(GetTransaction, "getTransaction")                                         \
  X(GetTransactionCount, "getTransactionCount")                               \
  X(GetVersion, "getVersion")                                                 \
  X(GetVoteAccounts, "getVoteAccounts")                                       \
  X(IsBlockhashValid, "isBlockhashValid")                                     \
  X(MinimumLedgerSlot, "minimumLedgerSlot")                                   \
  X(RegisterNode, "registerNode")                                             \
  X(RequestAirdrop, "requestAirdrop")                                         \
  X(SendTransaction, "sendTransaction")                                       \
  X(SimulateTransaction, "simulateTransaction")                               \
  X(SignVote, "signVote")                                                     \
  X(SubmitCrossChainDeposit, "submitCrossChainDeposit")                       \
  X(SubmitCrossChainCompleteSwap, "submitCrossChainCompleteSwap")             \
  X(SubmitCrossChainCompleteWithdrawal, "submitCrossChainCompleteWithdrawal") \
  X(SubmitCrossChainClaim, "submitCrossChainClaim")                           \
  X(SubmitCrossChainMessage, "submitCrossChainMessage")                       \
  X(SignCrossChainSwap, "SignCrossChainSwap")                                 \
  X(SignCrossChainWithdrawal, "SignCrossChainWithdrawal")                     \
  X(GetCrossChainMessageSignatures, "getCrossChainMessageSignatures")         \
  X(SignCrossChainInvalidation, "signCrossChainInvalidation")                 \
  X(GetCrossChainSwapSignatures, "getCrossChainSwapSignatures")               \
  X(GetCrossChainWithdrawalSignatures, "getCrossChainWithdrawalSignatures")   \
  X(GetInvalidateSignatures, "getInvalidateSignatures")                       \
  X(GetBlsMerkleRootSignatures, "getBlsMerkleRootSignatures")                 \
  X(GetBlsMerkleRoot, "getBlsMerkleRoot")                                     \
  X(GetBlsMerkleProof, "getBlsMerkleProof")                                   \
  X(GetCrossChainInfo, "getCrossChainInfo")                                   \
  X(GetEpochValidators, "getEpochValidators")

// The kind of a ledger JSON-RPC request; its text is the method name sent in the envelope.
class RpcRequest {
 public:
  // The values index kKinds in request.cpp, so they must stay consecutive from 0. The underlying
  // uint8_t leaves room for 256 kinds in total.
  enum class Kind : std::uint8_t {
    // Stays first, at 0, to match the hand-written first row of kKinds; the listed kinds follow
    // from 1, so DeregisterNode is 1 and GetAccountInfo is 2.
    Custom,
#define QUORVIA_RPC_KIND_ENUM(name, method) name,
    QUORVIA_RPC_REQUEST_KINDS(QUORVIA_RPC_KIND_ENUM)
#undef QUORVIA_RPC_KIND_ENUM
  };
  // Relies on GetEpochValidators being the last entry of the list: its value is 75, which gives 76
  // with Custom included. A kind appended after it needs this line changed too; otherwise kKinds
  // gets more rows than its size allows and does not compile.
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::GetEpochValidators) + 1;

// Only declared here, because a static member of the class's own type cannot be initialised while
// the class is incomplete. The constants may share their names with the enumerators since Kind is
// scoped: RpcRequest::GetSlot is a request, RpcRequest::Kind::GetSlot its kind.
#define QUORVIA_RPC_KIND_CONST(name, method) static const RpcRequest name;
  QUORVIA_RPC_REQUEST_KINDS(QUORVIA_RPC_KIND_CONST)
#undef QUORVIA_RPC_KIND_CONST

  constexpr RpcRequest(Kind kind) : kind_(kind) {}  // NOLINT: kinds convert freely
  // A method of the caller's choosing; the text must live as long as the process.
  static constexpr RpcRequest custom(std::string_view method) {
    // Building with the bare kind leaves the text empty, so the assignment that follows is what
    // gives a custom request its method.
    RpcRequest r(Kind::Custom);
    r.custom_ = method;
    return r;
  }

  constexpr Kind kind() const { return kind_; }
  // The method text.
  std::string_view method() const;
  // The kind name, or `Custom { method: "..." }`.
  std::string debug() const;

  // Compares the text only for Custom, as the other requests are fixed by the kind alone.
  // custom("getSlot") therefore differs from GetSlot although method() gives the same text for
  // both. Since Kind converts implicitly, a request can also be compared with a bare kind.
  friend bool operator==(const RpcRequest& a, const RpcRequest& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Custom || a.custom_ == b.custom_);
  }

 private:
  Kind kind_;
  // Empty for the listed kinds, whose text comes from kKinds; copies of a custom request view the
  // same characters.
  std::string_view custom_;
};

// Completes the constants after the class, now that its type and constructor are usable in
// constant expressions. `inline` lets each translation unit that includes this header hold the
// definition without a clash at link time.
#define QUORVIA_RPC_KIND_DEF(name, method) \
  inline constexpr RpcRequest RpcRequest::name{RpcRequest::Kind::name};
QUORVIA_RPC_REQUEST_KINDS(QUORVIA_RPC_KIND_DEF)
#undef QUORVIA_RPC_KIND_DEF

inline std::string_view to_string(const RpcRequest& r) { return r.method(); }
// Writes the method text, as to_string does, and not the debug form.
std::ostream& operator<<(std::ostream& os, const RpcRequest& r);

}  // namespace quorvia::rpc
