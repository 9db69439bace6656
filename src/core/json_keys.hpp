#pragma once
// Key order of JSON values that went through a store or a peer that did not keep it.
#include <boost/json/value.hpp>

namespace quorindale::json {

// A copy of `v` whose objects, at every depth, hold their keys in ascending byte order.
boost::json::value with_sorted_keys(const boost::json::value& v);

}  // namespace quorindale::json
