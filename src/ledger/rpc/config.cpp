/*
 * Turns the options of a program-accounts query into the JSON the node receives. The overloads
 * nest: the query options write their filters through the filter writer, which hands a byte
 * comparison on to its own writer. Each of them builds a fresh value from its argument alone, with
 * the keys in the order they are added.
 */
#include "ledger/rpc/config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "ledger/rpc/writers.hpp"

namespace quorvia::rpc {

namespace bj = boost::json;

std::string_view to_string(Commitment c) {
  switch (c) {
    case Commitment::Processed:
      return "processed";
    case Commitment::Confirmed:
      return "confirmed";
    case Commitment::Finalized:
      return "finalized";
  }
  return "processed";
}

// The form's name and its bytes go flat beside the offset: offset 8 with base58 text "abc" gives
// {"offset":8,"encoding":"base58","bytes":"abc"}.
bj::value to_json(const Memcmp& memcmp) {
  bj::object o;
  o.emplace("offset", memcmp.offset);
  struct Write {
    bj::object& o;
    void operator()(const MemcmpEncodedBytes::Base58& b) const {
      o.emplace("encoding", "base58");
      o.emplace("bytes", b.text);
    }
    void operator()(const MemcmpEncodedBytes::Base64& b) const {
      o.emplace("encoding", "base64");
      o.emplace("bytes", b.text);
    }
    void operator()(const MemcmpEncodedBytes::Bytes& b) const {
      o.emplace("encoding", "bytes");
      bj::array a;
      // Raw bytes become an array of numbers, so 1 and 255 are written as [1,255].
      for (auto byte : b.bytes) a.emplace_back(byte);
      o.emplace("bytes", std::move(a));
    }
  };
  std::visit(Write{o}, memcmp.bytes.value);
  return o;
}

bj::value to_json(const RpcFilterType& filter) {
  struct Write {
    bj::value operator()(const RpcFilterType::DataSize& d) const {
      bj::object o;
      o.emplace("dataSize", d.size);
      return o;
    }
    bj::value operator()(const Memcmp& m) const {
      bj::object o;
      o.emplace("memcmp", to_json(m));
      return o;
    }
    // This filter has no parameters and is a bare string, not an object. It is wrapped in a value
    // because std::visit needs the same return type from each alternative.
    bj::value operator()(const RpcFilterType::TokenAccountState&) const {
      return bj::value("tokenAccountState");
    }
  };
  return std::visit(Write{}, filter.value);
}

bj::value to_json(const UiDataSliceConfig& slice) {
  bj::object o;
  o.emplace("offset", slice.offset);
  o.emplace("length", slice.length);
  return o;
}

bj::value to_json(const RpcProgramAccountsConfig& config) {
  bj::object o;
  // Tests whether a list is set, not whether it has entries: an empty list is sent as [], an unset
  // one as null.
  if (config.filters) {
    bj::array a;
    for (const auto& f : *config.filters) a.push_back(to_json(f));
    o.emplace("filters", std::move(a));
  } else {
    o.emplace("filters", nullptr);
  }
  o.emplace("encoding", config.encoding ? bj::value(to_string(*config.encoding)) : bj::value());
  o.emplace("dataSlice", config.data_slice ? to_json(*config.data_slice) : bj::value());
  if (config.commitment) o.emplace("commitment", to_string(*config.commitment));
  o.emplace("minContextSlot",
            config.min_context_slot ? bj::value(*config.min_context_slot) : bj::value());
  // The optional is tested, not the flag in it, so a flag set to false is sent as false and only
  // an unset one as null.
  o.emplace("withContext", config.with_context ? bj::value(*config.with_context) : bj::value());
  o.emplace("sortResults", config.sort_results ? bj::value(*config.sort_results) : bj::value());
  return o;
}

}  // namespace quorvia::rpc
