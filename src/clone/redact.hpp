#pragma once
// Masks the secrets that configuration files and cron lines carry, before they leave the server for
// a caller who may only view the source. The masking is the one every text bound for the language
// model passes as well (llm/mask.hpp), so the viewer and the planner see the same.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "clone/manifest.hpp"

namespace quorindale::clone {

std::string redact_secrets(std::string_view text);

// The manifest with every `config` of its sites and pools and every cron command masked.
CloneManifest redact_manifest(CloneManifest manifest);
// The same on a stored manifest value; a value that is not an object is returned as it is.
boost::json::value redact_manifest_value(const boost::json::value& stored);

}  // namespace quorindale::clone
