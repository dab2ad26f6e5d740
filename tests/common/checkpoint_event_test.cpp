#include "common/shared_structs/checkpoint_event.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <set>

namespace tidemark::common {
namespace {

TEST(CheckpointEvent, EnumerationTexts) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kEventNameCount; ++i) {
    auto text = to_string(static_cast<EventName>(i));
    EXPECT_FALSE(text.empty()) << i;
    names.insert(text);
  }
  EXPECT_EQ(names.size(), 46u);
  EXPECT_EQ(to_string(EventName::ExecuteSwapOnExternalChain), "Execute swap on external chain");
  EXPECT_EQ(to_string(EventName::WithdrawalRequested), "Withdrawal Requested");
  EXPECT_EQ(to_string(EventName::GetBlsSignature), "Get BLS signature");
  EXPECT_EQ(to_string(EventName::FannedOutJitoBundleSubmission),
            "Fanned out jito bundle submission");
  EXPECT_EQ(to_string(EventName::GetQuorviaPdaAccountData), "Get Quorvia PDA account data");
  EXPECT_EQ(to_string(static_cast<EventName>(37)), "Deposit sighted");
  EXPECT_EQ(to_string(EventName::SweepRequested), "Sweep requested");
  EXPECT_EQ(to_string(static_cast<EventName>(45)), "Deposit completed");

  EXPECT_EQ(to_string(static_cast<MicroserviceName>(9)), "tidemark-service");
  EXPECT_EQ(to_string(MicroserviceName::MarlowGateway), "marlow-gateway");
  EXPECT_EQ(to_string(MicroserviceName::QuorviaProgramScanner), "quorvia-program-scanner");
  EXPECT_EQ(to_string(EventPayloadPublishingSource::Corvelle), "Corvelle");
  EXPECT_EQ(to_string(static_cast<EventPayloadPublishingSource>(1)), "Tidemark");
  EXPECT_EQ(to_string(EventPayloadPublishingSource::QuorviaProgramScanner),
            "QuorviaProgramScanner");
}

TEST(CheckpointEvent, JsonTextWithEveryFieldSetAndEscapes) {
  GenericOtelEventPayload e;
  e.event_payload_publishing_source = EventPayloadPublishingSource::Corvelle;
  e.span_id = "s";
  e.parent_span_id = "p/\"q\"";
  e.started_at_ms = -5;
  e.ended_at_ms = 9223372036854775807;
  e.name = "tab\there";
  e.error = std::string("back\\slash, nl\n, cr\r, bell\x07, del\x7f, caf\xc3\xa9");
  e.is_trace_terminating = false;
  boost::json::object attrs;
  attrs.emplace("z", 1);
  attrs.emplace("a", "x");
  e.attributes = attrs;
  EXPECT_EQ(to_json(e),
            R"({"event_payload_publishing_source":"Corvelle","span_id":"s",)"
            R"("parent_span_id":"p/\"q\"","started_at_ms":-5,"ended_at_ms":9223372036854775807,)"
            R"("name":"tab\there","error":"back\\slash, nl\n, cr\r, bell\u0007, del)"
            "\x7f"
            R"(, caf)"
            "\xc3\xa9"
            R"(","is_trace_terminating":false,"attributes":{"z":1,"a":"x"}})");
}

TEST(CheckpointEvent, AbsentOptionalsAreNull) {
  GenericOtelEventPayload e;
  e.span_id = "s";
  e.name = "n";
  EXPECT_EQ(to_json(e),
            R"({"event_payload_publishing_source":"Tidemark","span_id":"s","parent_span_id":null,)"
            R"("started_at_ms":0,"ended_at_ms":0,"name":"n","error":null,)"
            R"("is_trace_terminating":false,"attributes":null})");
}

TEST(CheckpointEvent, CopiesAreDeep) {
  GenericOtelEventPayload e;
  e.attributes = to_json_object(TidemarkEventAttributes{.amount = "1"});
  auto copy = e;
  copy.attributes->as_object()["amount"] = "2";
  EXPECT_EQ(e.attributes->as_object().at("amount"), "1");
}

}  // namespace
}  // namespace tidemark::common
