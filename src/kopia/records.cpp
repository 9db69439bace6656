#include "kopia/records.hpp"

#include <algorithm>

#include "core/url.hpp"

namespace quorindale::kopia {

bool quorindale_json_read(json::Reader& r, AnyJson& v) { return r.read_json(v.value); }

void quorindale_json_write(json::Writer& w, const AnyJson& v) { w.json(with_sorted_keys(v.value)); }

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

KopiaServerResponse kopia_server_response(const entity::KopiaServer& row, bool show_url_credentials) {
  return KopiaServerResponse{row.id,
                             row.name,
                             show_url_credentials ? row.url : url::without_userinfo(row.url),
                             row.enabled,
                             row.created_at,
                             row.updated_at};
}

}  // namespace quorindale::kopia
