/*
 * Masks secrets in the site configs, pool configs and cron commands of a manifest, once for the
 * typed form and once for the stored JSON. Both go through redact_secrets, and both must cover the
 * same fields: one added to the first function has to be added to the second.
 */
#include "clone/redact.hpp"

#include "llm/mask.hpp"

namespace quorindale::clone {

std::string redact_secrets(std::string_view text) { return llm::mask_secrets(text); }

CloneManifest redact_manifest(CloneManifest manifest) {
  for (auto& site : manifest.nginx_vhosts) site.config = redact_secrets(site.config);
  for (auto& pool : manifest.phpfpm_pools) pool.config = redact_secrets(pool.config);
  for (auto& cron : manifest.crons) cron.command = redact_secrets(cron.command);
  return manifest;
}

boost::json::value redact_manifest_value(const boost::json::value& stored) {
  if (!stored.is_object()) return stored;
  // Only this copy is masked; the caller's value stays whole.
  boost::json::value out = stored;
  auto& object = out.get_object();
  auto mask_member = [](boost::json::value& list, std::string_view key) {
    if (!list.is_array()) return;
    for (auto& item : list.get_array()) {
      if (!item.is_object()) continue;
      auto* field = item.get_object().if_contains(key);
      if (field && field->is_string()) *field = redact_secrets(std::string_view(field->get_string()));
    }
  };
  if (auto* v = object.if_contains("nginx_vhosts")) mask_member(*v, "config");
  if (auto* v = object.if_contains("phpfpm_pools")) mask_member(*v, "config");
  if (auto* v = object.if_contains("crons")) mask_member(*v, "command");
  return out;
}

}  // namespace quorindale::clone
