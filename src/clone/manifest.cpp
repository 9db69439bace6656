/*
 * Converts the clone inventory to and from JSON: the two value forms get sorted keys, while the
 * text form is written straight from the struct, so its keys stay in declaration order.
 */
#include "clone/manifest.hpp"

#include "core/json_keys.hpp"

namespace quorindale::clone {

boost::json::value clone_manifest_to_json(const CloneManifest& manifest) {
  return json::with_sorted_keys(json::to_value(manifest));
}

boost::json::value php_fpm_pools_to_json(const std::vector<PhpFpmPool>& pools) {
  return json::with_sorted_keys(json::to_value(pools));
}

std::string clone_manifest_to_json_text(const CloneManifest& manifest) { return json::write(manifest); }

Result<CloneManifest> clone_manifest_from_json(const boost::json::value& value) {
  auto read = json::from_value<CloneManifest>(value);
  // Keeps only the reader's reason text.
  if (!read) return fail(Error::Kind::Parse, read.error().reason);
  return std::move(*read);
}

}  // namespace quorindale::clone
