/*
 * Holds the JSON hooks for values of unknown shape and the conversion of a stored row to its
 * answer.
 */
#include "kopia/records.hpp"

#include "core/json_keys.hpp"
#include "core/url.hpp"

namespace quorindale::kopia {

bool quorindale_json_read(json::Reader& r, AnyJson& v) { return r.read_json(v.value); }

void quorindale_json_write(json::Writer& w, const AnyJson& v) { w.json(json::with_sorted_keys(v.value)); }

KopiaServerResponse kopia_server_response(const entity::KopiaServer& row, bool show_url_credentials) {
  // Filled by position: the order must follow the struct's members, and swapping the two times
  // would still compile.
  return KopiaServerResponse{row.id,
                             row.name,
                             show_url_credentials ? row.url : url::without_userinfo(row.url),
                             row.enabled,
                             row.created_at,
                             row.updated_at};
}

}  // namespace quorindale::kopia
