#pragma once

// JSON forms of the query options, keys in declaration order.

#include <boost/json/value.hpp>

#include "ledger/rpc/config.hpp"

namespace quorvia::rpc {

boost::json::value to_json(const RpcProgramAccountsConfig& config);
boost::json::value to_json(const RpcFilterType& filter);
boost::json::value to_json(const Memcmp& memcmp);
boost::json::value to_json(const UiDataSliceConfig& slice);

}  // namespace quorvia::rpc
