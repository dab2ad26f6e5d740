/*
 * Checks the JSON readers for inner instructions, single instructions and return data. Each test
 * passes a reader and a table of inputs to run(), which parses each input, calls the reader and
 * compares either the debug text of the value or the complete error message. The records can be
 * written as objects with named keys or as arrays with the fields in a fixed order, and the tables
 * cover both forms.
 */
#include "ledger/rpc/transaction_status.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ledger/rpc/readers.hpp"

namespace quorvia::rpc {
namespace {

using boost::json::parse;

// Exactly one of debug and error is set per row. A null debug selects the failure branch of run(),
// which then needs a non-null error to compare with.
struct Case {
  const char* json;
  const char* debug;  // of the value read, or nullptr
  const char* error;  // complaint when it does not read
};

// A template because each reader has its own result type; it needs a test for success,
// error().message and a value with debug(). The function must return void for ASSERT to compile. A
// failed ASSERT ends only run(), so the calling test carries on with the statements after it.
template <class F>
void run(F reader, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = reader(parse(c.json));
    if (c.debug) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(r->debug(), c.debug) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      // The whole message has to match, so a reworded ending fails too.
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
}

// Unknown keys in the object form are ignored, but the array form must have exactly two elements,
// index first. A null list is an error, not an empty list. An instruction that can't be read fails
// the whole record with the instruction's own message.
TEST(UiInnerInstructions, ReadsFromObjectOrArray) {
  run(read_ui_inner_instructions,
      {
          {R"([0,[]])", "UiInnerInstructions { index: 0, instructions: [] }", nullptr},
          {R"({"index":1,"instructions":[],"other":true})",
           "UiInnerInstructions { index: 1, instructions: [] }", nullptr},
          {R"([0])", nullptr,
           "invalid length 1, expected struct UiInnerInstructions with 2 elements"},
          {R"([0,[],1])", nullptr, "invalid length 3, expected fewer elements in array"},
          {R"({"index":256,"instructions":[]})", nullptr,
           "invalid value: integer `256`, expected u8"},
          {R"({"index":1})", nullptr, "missing field `instructions`"},
          {R"({"index":1,"instructions":null})", nullptr,
           "invalid type: unit value, expected a sequence"},
          {R"("x")", nullptr, "invalid type: string \"x\", expected struct UiInnerInstructions"},
          {R"({"index":1,"instructions":[{"stackHeight":1}]})", nullptr,
           "data did not match any variant of untagged enum UiInstruction"},
      });
}

// A form that doesn't fit is dropped and the next is tried. With accounts ["a","b"] the compiled
// form fails on the strings, and without program the parsed form fails too, which leaves the
// partially decoded one. When none fits, the message is general, so a stackHeight of -1 is not
// named as the cause. In objects stackHeight may be absent or null; in arrays its place must be
// filled, if only with null.
TEST(UiInstruction, FormsAreTriedInOrder) {
  run(read_ui_instruction,
      {
          {R"({"programIdIndex":3,"accounts":[1,2],"data":"x"})",
           R"(Compiled(UiCompiledInstruction { program_id_index: 3, accounts: [1, 2], data: "x", stack_height: None }))",
           nullptr},
          {R"({"programIdIndex":3,"accounts":[1,2],"data":"x","stackHeight":null})",
           R"(Compiled(UiCompiledInstruction { program_id_index: 3, accounts: [1, 2], data: "x", stack_height: None }))",
           nullptr},
          // Compiled wins whatever other keys there are.
          {R"({"programIdIndex":3,"accounts":[1],"data":"x","stackHeight":2,"program":"p","programId":"k","parsed":{}})",
           R"(Compiled(UiCompiledInstruction { program_id_index: 3, accounts: [1], data: "x", stack_height: Some(2) }))",
           nullptr},
          {R"({"programIdIndex":3,"accounts":["a","b"],"data":"x","programId":"k"})",
           R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "k", accounts: ["a", "b"], data: "x", stack_height: None })))",
           nullptr},
          {R"({"programIdIndex":3,"accounts":["a","b"],"data":"x"})", nullptr,
           "data did not match any variant of untagged enum UiInstruction"},
          {R"({"program":"spl-memo","programId":"k","parsed":null})",
           R"(Parsed(Parsed(ParsedInstruction { program: "spl-memo", program_id: "k", parsed: Null, stack_height: None })))",
           nullptr},
          {R"({"program":"spl-memo","programId":"k","parsed":{"info":[1]},"stackHeight":4294967295})",
           R"(Parsed(Parsed(ParsedInstruction { program: "spl-memo", program_id: "k", parsed: Object {"info": Array [Number(1)]}, stack_height: Some(4294967295) })))",
           nullptr},
          {R"({"program":"spl-memo","programId":"k"})", nullptr,
           "data did not match any variant of untagged enum UiInstruction"},
          {R"({"programIdIndex":3,"accounts":[1],"data":"x","stackHeight":-1})", nullptr,
           "data did not match any variant of untagged enum UiInstruction"},
          {R"({"programIdIndex":3,"accounts":[1],"data":"x","stackHeight":4294967296})", nullptr,
           "data did not match any variant of untagged enum UiInstruction"},
          // Array forms: four elements each, tried in the same order.
          {R"([3,[1],"x",null])",
           R"(Compiled(UiCompiledInstruction { program_id_index: 3, accounts: [1], data: "x", stack_height: None }))",
           nullptr},
          {R"([3,[1],"x"])", nullptr,
           "data did not match any variant of untagged enum UiInstruction"},
          {R"(["p","k",{},null])",
           R"(Parsed(Parsed(ParsedInstruction { program: "p", program_id: "k", parsed: Object {}, stack_height: None })))",
           nullptr},
          {R"(["k",["a"],"x",7])",
           R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "k", accounts: ["a"], data: "x", stack_height: Some(7) })))",
           nullptr},
          {R"(5)", nullptr, "data did not match any variant of untagged enum UiInstruction"},
      });

  // Read on their own, the records name themselves.
  EXPECT_EQ(read_ui_parsed_instruction(parse("5")).error().message,
            "data did not match any variant of untagged enum UiParsedInstruction");
  // The table above gets only the general message for this same array; the record's own reader
  // tells what is wrong with it.
  EXPECT_EQ(read_ui_compiled_instruction(parse("[3,[1],\"x\"]")).error().message,
            "invalid length 3, expected struct UiCompiledInstruction with 4 elements");
  EXPECT_EQ(read_parsed_instruction(parse("[\"p\",\"k\"]")).error().message,
            "invalid length 2, expected struct ParsedInstruction with 4 elements");
  EXPECT_EQ(read_ui_partially_decoded_instruction(parse("true")).error().message,
            "invalid type: boolean `true`, expected struct UiPartiallyDecodedInstruction");
  // The missing field is named by its JSON key, programIdIndex, not by the program_id_index of the
  // debug text. The empty list and empty string count as present.
  EXPECT_EQ(read_ui_compiled_instruction(parse(R"({"accounts":[],"data":""})")).error().message,
            "missing field `programIdIndex`");
}

// data is a pair of text and encoding name, and the text is kept as written. The encoding follows
// the rule for kinds without data: "base64" and {"base64":null} give the same result. An unknown
// name is refused in both spellings with the same message. The pair must be an array of two, even
// when the record around it is an object.
TEST(UiTransactionReturnData, ReadsOnlyBase64Pairs) {
  run(read_ui_transaction_return_data,
      {
          {R"({"programId":"k","data":["AQ==","base64"]})",
           R"(UiTransactionReturnData { program_id: "k", data: ("AQ==", Base64) })", nullptr},
          {R"(["k",["",{"base64":null}]])",
           R"(UiTransactionReturnData { program_id: "k", data: ("", Base64) })", nullptr},
          {R"({"programId":"k","data":["AQ==","base58"]})", nullptr,
           "unknown variant `base58`, expected `base64`"},
          {R"({"programId":"k","data":["AQ==",{"base58":null}]})", nullptr,
           "unknown variant `base58`, expected `base64`"},
          {R"({"programId":"k","data":["AQ==",{}]})", nullptr,
           "invalid value: map, expected map with a single key"},
          {R"({"programId":"k","data":["AQ==",5]})", nullptr,
           "invalid type: integer `5`, expected string or map"},
          {R"({"programId":"k","data":{"AQ==":"base64"}})", nullptr,
           "invalid type: map, expected a tuple of size 2"},
          {R"({"programId":"k","data":["AQ=="]})", nullptr,
           "invalid length 1, expected a tuple of size 2"},
          {R"({"programId":"k"})", nullptr, "missing field `data`"},
          {R"(["k"])", nullptr,
           "invalid length 1, expected struct UiTransactionReturnData with 2 elements"},
          {R"(["k",["",  "base64"],1])", nullptr,
           "invalid length 3, expected fewer elements in array"},
          {R"(null)", nullptr, "invalid type: unit value, expected struct UiTransactionReturnData"},
      });
}

}  // namespace
}  // namespace quorvia::rpc
