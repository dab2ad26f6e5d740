#pragma once

#include <boost/json/fwd.hpp>

#include <memory>
#include <string>

namespace tidemark::json {

// Any JSON value, held whole. Copies share the (never changed) value, so records holding one stay
// cheap to copy and their headers need not include Boost.JSON.
class Any {
 public:
  Any();  // null
  explicit Any(boost::json::value v);

  const boost::json::value& get() const { return *value_; }
  std::string compact() const;
  // `Null`, `Bool(true)`, `Number(5)`, `String("x")`, `Array [..]`, `Object {"k": ..}`.
  std::string debug() const;

  friend bool operator==(const Any& a, const Any& b);

 private:
  std::shared_ptr<const boost::json::value> value_;
};

std::string debug_value(const boost::json::value& v);
// Compact JSON text; numbers with a fraction or exponent in their shortest form ("1.5", not
// "1.5E0").
std::string compact(const boost::json::value& v);

}  // namespace tidemark::json
