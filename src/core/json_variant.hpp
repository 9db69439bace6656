#pragma once
// Enumerations read in both forms a unit variant takes in JSON: its text as a string, or an object
// with that text as its one key and null as its value ({"nginx": null}). Writing stays the text.
//
//   bool quorindale_json_read(json::Reader& r, StepKind& out) { return json::read_unit_enum(r, out, "StepKind"); }
#include <cstddef>
#include <span>
#include <string_view>

#include "core/json.hpp"

namespace quorindale::json {

// The index of the variant in `names`. Unknown texts fail with "unknown variant `x`, expected one of
// `a`, `b`"; an object with no key or several keys fails as an invalid length.
bool read_unit_variant(Reader& r, std::span<const std::string_view> names, std::string_view type_name,
                       std::size_t& index);

template <class E>
bool read_unit_enum(Reader& r, E& out, std::string_view type_name) {
  std::size_t index = 0;
  if (!read_unit_variant(r, detail::enum_texts<E>(), type_name, index)) return false;
  out = detail::enum_at<E>(index);
  return true;
}

}  // namespace quorindale::json
