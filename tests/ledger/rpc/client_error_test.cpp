#include "ledger/rpc/client_error.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <mutex>
#include <vector>

#include "infra/log.hpp"
#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {
namespace {

using boost::json::parse;

// Collects the DEBUG lines of the transport's target while alive.
class DebugLines {
 public:
  DebugLines() {
    tidemark::log::set_filter("info,quorvia_rpc_client::http_sender=debug");
    tidemark::log::set_observer(
        [this](tidemark::log::Level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          if (target == "quorvia_rpc_client::http_sender") lines_.emplace_back(message);
        });
  }
  ~DebugLines() {
    tidemark::log::set_observer({});
    tidemark::log::set_filter("info");
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(ClientError, TextsDebugTextsAndCauses) {
  auto tx = TransactionError::instruction_error(2, InstructionError::custom(6001));
  struct Case {
    Error e;
    std::string text;
    std::string debug;
    std::vector<std::string> kind_causes;
  } cases[] = {
      {IoError{std::make_error_code(std::errc::connection_refused)},
       "Connection refused",
       R"(Error { request: None, kind: Io(Os { code: 111, message: "Connection refused" }) })",
       {}},
      {HttpError::status(404, "https://user:pw@node.example/rpc?key=secret"),
       "HTTP status client error (404 Not Found) for url "
       "(https://user:***@node.example/rpc?key=***)",
       R"(Error { request: None, kind: Http(HttpError { kind: Status(404), url: "https://user:***@node.example/rpc?key=***" }) })",
       {}},
      {HttpError::status(503, "http://127.0.0.1:1/"),
       "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:1/)",
       R"(Error { request: None, kind: Http(HttpError { kind: Status(503), url: "http://127.0.0.1:1/" }) })",
       {}},
      {HttpError::request("http://127.0.0.1:1/",
                          tidemark::Error("connect", tidemark::Error("refused"))),
       "error sending request for url (http://127.0.0.1:1/)",
       R"(Error { request: None, kind: Http(HttpError { kind: Request, url: "http://127.0.0.1:1/", source: "connect" }) })",
       {"connect", "refused"}},
      {HttpError::decode("expected value"),
       "error decoding response body",
       R"(Error { request: None, kind: Http(HttpError { kind: Decode, source: "expected value" }) })",
       {"expected value"}},
      {ErrorKind{ErrorKind::Middleware{"inner"}},
       "Middleware: inner",
       R"(Error { request: None, kind: Middleware("inner") })",
       {}},
      {parse_error("Pubkey"),
       "parse error: expected Pubkey",
       R"(Error { request: None, kind: RpcError(ParseError("Pubkey")) })",
       {}},
      {tidemark::json::ReadError{"missing field `code`"},
       "missing field `code`",
       R"(Error { request: None, kind: JsonCodec(Error("missing field `code`")) })",
       {}},
      {SignerError(tx),
       "transaction error",
       R"(Error { request: None, kind: SigningError(TransactionError(InstructionError(2, Custom(6001)))) })",
       {"Error processing Instruction 2: custom program error: 0x1771"}},
      {SignerError(SignerError::Kind::NoDeviceFound),
       "no device found",
       R"(Error { request: None, kind: SigningError(NoDeviceFound) })",
       {}},
      {tx,
       "Error processing Instruction 2: custom program error: 0x1771",
       R"(Error { request: None, kind: TransactionError(InstructionError(2, Custom(6001))) })",
       {}},
      {custom_error("x"), "Custom: x", R"(Error { request: None, kind: Custom("x") })", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.kind.causes(), c.kind_causes) << c.debug;
    auto chain = c.e.causes();
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(chain[0], c.text);  // the kind is the first cause
  }

  auto e = parse_error("Pubkey").with_request(RpcRequest::GetProgramAccounts);
  EXPECT_EQ(e.to_string(), "parse error: expected Pubkey");
  EXPECT_EQ(e.debug(),
            R"(Error { request: Some(GetProgramAccounts), kind: RpcError(ParseError("Pubkey")) })");

  auto general =
      Error(HttpError::request("http://h/", tidemark::Error("connect", tidemark::Error("refused"))))
          .to_error();
  EXPECT_EQ(general.describe(), "error sending request for url (http://h/): connect: refused");
}

TEST(RpcError, Texts) {
  RpcSimulateTransactionResult logs;
  logs.logs = std::vector<std::string>{"a", "b"};
  RpcSimulateTransactionResult no_logs;
  no_logs.logs = std::vector<std::string>{};
  struct Case {
    RpcError e;
    const char* text;
    const char* debug;
  } cases[] = {
      {{RpcError::RpcRequestError{"t"}}, "RPC request error: t", R"(RpcRequestError("t"))"},
      {{RpcError::RpcResponseError{
           -32002, "m", {RpcErrorData::SendTransactionPreflightFailure{logs}}}},
       "RPC response error -32002: m; 2 log messages:\n  a\n  b\n",
       nullptr},
      {{RpcError::RpcResponseError{
           -32002, "m", {RpcErrorData::SendTransactionPreflightFailure{no_logs}}}},
       "RPC response error -32002: m; ",
       nullptr},
      {{RpcError::RpcResponseError{-32005, "behind", {RpcErrorData::NodeUnhealthy{42}}}},
       "RPC response error -32005: behind; ",
       R"(RpcResponseError { code: -32005, message: "behind", data: NodeUnhealthy { num_slots_behind: Some(42) } })"},
      {{RpcError::RpcResponseError{-32603, "internal", {}}},
       "RPC response error -32603: internal; ",
       R"(RpcResponseError { code: -32603, message: "internal", data: Empty })"},
      {{RpcError::ParseError{"Account from rpc"}},
       "parse error: expected Account from rpc",
       R"(ParseError("Account from rpc"))"},
      {{RpcError::ForUser{"do this"}}, "do this", R"(ForUser("do this"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    if (c.debug) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
  EXPECT_EQ(
      RpcErrorData{RpcErrorData::SendTransactionPreflightFailure{logs}}.debug(),
      R"(SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some(["a", "b"]), accounts: None, units_consumed: None, return_data: None, inner_instructions: None, replacement_blockhash: None }))");
}

TEST(RpcError, DecodesErrorMembers) {
  DebugLines debug_lines;
  struct Case {
    const char* json;
    const char* debug;
    const char* log;  // expected DEBUG line, if any
  } cases[] = {
      {R"({"code":-32002,"message":"m","data":{"logs":["a","b"]}})",
       R"(RpcResponseError { code: -32002, message: "m", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: Some(["a", "b"]), accounts: None, units_consumed: None, return_data: None, inner_instructions: None, replacement_blockhash: None }) })",
       nullptr},
      {R"({"code":-32002,"message":"m"})",
       R"(RpcResponseError { code: -32002, message: "m", data: Empty })",
       R"(Failed to deserialize RpcSimulateTransactionResult: Error("invalid type: unit value, expected struct RpcSimulateTransactionResult"))"},
      {R"({"code":-32002,"message":"m","data":{"err":{"Nope":null}}})",
       R"(RpcResponseError { code: -32002, message: "m", data: Empty })",
       "Failed to deserialize RpcSimulateTransactionResult: Error(\"unknown variant `Nope`, "
       "expected one of "},
      {R"({"code":-32005,"message":"m","data":{"numSlotsBehind":42}})",
       R"(RpcResponseError { code: -32005, message: "m", data: NodeUnhealthy { num_slots_behind: Some(42) } })",
       nullptr},
      {R"({"code":-32005,"message":"m","data":{}})",
       R"(RpcResponseError { code: -32005, message: "m", data: NodeUnhealthy { num_slots_behind: None } })",
       nullptr},
      {R"({"code":-32005,"message":"m"})",
       R"(RpcResponseError { code: -32005, message: "m", data: Empty })", nullptr},
      {R"({"code":-32005,"message":"m","data":{"numSlotsBehind":"42"}})",
       R"(RpcResponseError { code: -32005, message: "m", data: Empty })", nullptr},
      {R"({"code":-32603,"message":"m","data":{"logs":["a"]}})",
       R"(RpcResponseError { code: -32603, message: "m", data: Empty })", nullptr},
      {R"({"data":1,"code":-1,"message":"m","other":[1]})",
       R"(RpcResponseError { code: -1, message: "m", data: Empty })", nullptr},
      {R"([-1,"m"])", R"(RpcResponseError { code: -1, message: "m", data: Empty })", nullptr},
      {R"({"code":-1})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":-1} [missing field `message`]"))",
       nullptr},
      {R"({"message":"m"})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"message\":\"m\"} [missing field `code`]"))",
       nullptr},
      {R"({})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {} [missing field `code`]"))",
       nullptr},
      {R"({"code":"-1","message":"m"})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":\"-1\",\"message\":\"m\"} [invalid type: string \"-1\", expected i64]"))",
       nullptr},
      {R"({"code":1.5,"message":"m"})",
       R"(RpcRequestError("Failed to deserialize RPC error response: {\"code\":1.5,\"message\":\"m\"} [invalid type: floating point `1.5`, expected i64]"))",
       nullptr},
      {R"({"code":-1,"message":"m","code":-2})",
       R"(RpcResponseError { code: -2, message: "m", data: Empty })", nullptr},
  };
  for (const auto& c : cases) {
    auto e = decode_error_member(parse(c.json));
    EXPECT_EQ(e.debug(), c.debug) << c.json;
    auto lines = debug_lines.take();
    if (c.log) {
      ASSERT_EQ(lines.size(), 1u) << c.json;
      EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.json << ": " << lines[0];
    }
  }
  auto text =
      decode_error_member(parse(R"({"code":-32002,"message":"m","data":{"logs":["a","b"]}})"))
          .to_string();
  EXPECT_EQ(text, "RPC response error -32002: m; 2 log messages:\n  a\n  b\n");
}

TEST(RpcError, RecordReadersNameTheirShapes) {
  struct Case {
    const char* json;
    std::string (*read)(const char*);
    const char* error;
  };
  auto object = [](const char* j) { return read_rpc_error_object(parse(j)).error().message; };
  auto health = [](const char* j) {
    return read_node_unhealthy_error_data(parse(j)).error().message;
  };
  auto sim = [](const char* j) {
    return read_rpc_simulate_transaction_result(parse(j)).error().message;
  };
  auto hash = [](const char* j) { return read_rpc_blockhash(parse(j)).error().message; };
  Case cases[] = {
      {"[1]", object, "invalid length 1, expected struct RpcErrorObject with 2 elements"},
      {"[1,\"m\",2]", object, "invalid length 3, expected fewer elements in array"},
      {"5", object, "invalid type: integer `5`, expected struct RpcErrorObject"},
      {"[]", health, "invalid length 0, expected struct NodeUnhealthyErrorData with 1 element"},
      {"null", health, "invalid type: unit value, expected struct NodeUnhealthyErrorData"},
      {"[null]", sim,
       "invalid length 1, expected struct RpcSimulateTransactionResult with 7 elements"},
      {"\"x\"", sim, "invalid type: string \"x\", expected struct RpcSimulateTransactionResult"},
      {R"({"accounts":[5]})", sim, "invalid type: integer `5`, expected struct UiAccount"},
      {R"({"accounts":[{"lamports":1,"data":7,"owner":"o","executable":true,"rentEpoch":0}]})", sim,
       "data did not match any variant of untagged enum UiAccountData"},
      {R"({"innerInstructions":[[0]]})", sim,
       "invalid length 1, expected struct UiInnerInstructions with 2 elements"},
      {"[\"h\"]", hash, "invalid length 1, expected struct RpcBlockhash with 2 elements"},
      {R"({"blockhash":"h"})", hash, "missing field `lastValidBlockHeight`"},
      {"true", hash, "invalid type: boolean `true`, expected struct RpcBlockhash"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;

  auto full = read_rpc_simulate_transaction_result(parse(R"({
      "err": {"InstructionError": [0, {"Custom": 1}]},
      "logs": null,
      "accounts": [null, {"lamports":1,"data":["","base64"],"owner":"o","executable":false,"rentEpoch":2}],
      "unitsConsumed": 150,
      "returnData": null,
      "innerInstructions": [],
      "replacementBlockhash": {"blockhash":"h","lastValidBlockHeight":9}})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(
      full->debug(),
      R"(RpcSimulateTransactionResult { err: Some(InstructionError(0, Custom(1))), logs: None, accounts: Some([None, Some(UiAccount { lamports: 1, data: Binary("", Base64), owner: "o", executable: false, rent_epoch: 2, space: None })]), units_consumed: Some(150), return_data: None, inner_instructions: Some([]), replacement_blockhash: Some(RpcBlockhash { blockhash: "h", last_valid_block_height: 9 }) })");
  auto arr = read_rpc_simulate_transaction_result(parse("[null,null,null,null,null,null,null]"));
  ASSERT_TRUE(arr);
  EXPECT_FALSE(arr->err);
}

}  // namespace
}  // namespace quorvia::rpc
