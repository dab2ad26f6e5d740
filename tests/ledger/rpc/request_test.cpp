/*
 * Checks that an RpcRequest kind carries two texts that agree, the method name and the debug name,
 * and that custom requests compare by their method text.
 */
#include "ledger/rpc/request.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace quorvia::rpc {
namespace {

TEST(RpcRequest, TextsAndDebugTexts) {
  EXPECT_EQ(static_cast<int>(RpcRequest::Kind::GetProgramAccounts), 28);
  EXPECT_EQ(RpcRequest::GetProgramAccounts.method(), "getProgramAccounts");
  EXPECT_EQ(RpcRequest::GetProgramAccounts.debug(), "GetProgramAccounts");
  EXPECT_EQ(RpcRequest::SignCrossChainSwap.method(), "SignCrossChainSwap");
  EXPECT_EQ(RpcRequest::SignCrossChainWithdrawal.method(), "SignCrossChainWithdrawal");
  EXPECT_EQ(RpcRequest::GetEpochValidators.method(), "getEpochValidators");
  // The numbers of the kinds are fixed: inserting one before the end shifts these values and
  // kKindCount, which is one more than the last kind.
  EXPECT_EQ(static_cast<int>(RpcRequest::Kind::GetEpochValidators), 75);
  EXPECT_EQ(RpcRequest::kKindCount, 76u);

  auto foo = RpcRequest::custom("getFoo");
  EXPECT_EQ(foo.method(), "getFoo");
  EXPECT_EQ(to_string(foo), "getFoo");
  EXPECT_EQ(foo.debug(), R"(Custom { method: "getFoo" })");
  EXPECT_EQ(foo, RpcRequest::custom("getFoo"));
  EXPECT_NE(foo, RpcRequest::custom("getBar"));
  EXPECT_NE(RpcRequest(RpcRequest::Kind::GetSlot), RpcRequest::GetBlock);
}

TEST(RpcRequest, EveryKindHasItsOwnMethodAndItsNameFollowsIt) {
  std::set<std::string> methods;
  // Starts at 1, leaving kind 0 out, so 75 kinds are checked and the set reaches 75 entries only
  // if no two share a text.
  for (std::size_t i = 1; i < RpcRequest::kKindCount; ++i) {
    RpcRequest r(static_cast<RpcRequest::Kind>(i));
    std::string m(r.method());
    ASSERT_FALSE(m.empty());
    methods.insert(m);
    std::string name = m;
    // The cast matters because toupper is undefined for negative char values.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    EXPECT_EQ(r.debug(), name);
    bool upper = std::isupper(static_cast<unsigned char>(m[0]));
    EXPECT_EQ(upper,
              r == RpcRequest::SignCrossChainSwap || r == RpcRequest::SignCrossChainWithdrawal)
        << m;
  }
  EXPECT_EQ(methods.size(), 75u);
}

}  // namespace
}  // namespace quorvia::rpc
