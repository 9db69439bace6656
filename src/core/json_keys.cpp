#include "core/json_keys.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace quorindale::json {

boost::json::value with_sorted_keys(const boost::json::value& v) {
  if (v.is_array()) {
    boost::json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(with_sorted_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& in = v.get_object();
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(in.size());
  for (const auto& kv : in) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  boost::json::object out;
  out.reserve(members.size());
  for (const auto* kv : members) out.emplace(kv->key(), with_sorted_keys(kv->value()));
  return out;
}

}  // namespace quorindale::json
