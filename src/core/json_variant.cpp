#include "core/json_variant.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace quorindale::json {

bool read_unit_variant(Reader& r, std::span<const std::string_view> names, std::string_view type_name,
                       std::size_t& index) {
  auto unknown = [&](std::string_view text) {
    std::string reason = "unknown variant `" + std::string(text) + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) reason += ", ";
      reason += "`" + std::string(names[i]) + "`";
    }
    return reason;
  };
  auto pick = [&](std::string_view text) -> std::optional<std::string> {
    auto it = std::find(names.begin(), names.end(), text);
    if (it == names.end()) return unknown(text);
    index = static_cast<std::size_t>(it - names.begin());
    return std::nullopt;
  };
  if (r.peek() != '{') return r.read_parsed_string("variant identifier", pick);
  std::size_t members = 0;
  const std::string expected = "enum " + std::string(type_name);
  bool ok = r.read_map(expected, [&](Reader& rr, std::string&& key) {
    if (++members > 1) return rr.fail_data("invalid length 2, expected map with a single key");
    if (auto reason = pick(key)) return rr.fail_data(std::move(*reason));
    bool null = false;
    if (!rr.read_null(null)) return false;
    if (!null) {
      boost::json::value ignored;
      if (!rr.read_json(ignored)) return false;
      return rr.fail_data("invalid type: value, expected unit variant");
    }
    return true;
  });
  if (!ok) return false;
  if (members == 0) return r.fail_data("invalid length 0, expected map with a single key");
  return true;
}

}  // namespace quorindale::json
