#pragma once
// Masks the secrets that configuration files and cron lines carry, before they leave the server for
// a caller who may only view the source, or for the language model that writes a plan. What is
// masked: the value of an assignment whose name speaks of a password, a secret, a token or a key
// (`DB_PASSWORD=...`, `api_key: ...`, `env[APP_SECRET] = ...`, `fastcgi_param DB_PASS ...`), the
// password of credentials inside a URL (`mysql://user:pw@host`), and the `-p<password>` of a MySQL
// client's command line. Everything else of the text stays as it was, so its shape still shows.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "clone/manifest.hpp"

namespace quorindale::clone {

// What stands where a secret was.
inline constexpr std::string_view kRedacted = "[REDACTED]";

std::string redact_secrets(std::string_view text);

// The manifest with every `config` of its sites and pools and every cron command masked.
CloneManifest redact_manifest(CloneManifest manifest);
// The same on a stored manifest value; a value that is not an object is returned as it is.
boost::json::value redact_manifest_value(const boost::json::value& stored);

}  // namespace quorindale::clone
