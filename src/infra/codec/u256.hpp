#pragma once

#include <boost/multiprecision/cpp_int.hpp>

namespace tidemark {

// Amounts travel as 256-bit unsigned integers. Note that arithmetic on this type wraps silently.
using U256 = boost::multiprecision::uint256_t;

}  // namespace tidemark
