#pragma once
// The CORS layer around the whole application: every OPTIONS request is a preflight that the layer
// answers itself; every other answer gets the origin header (by the origin rule) and `vary`.
#include "http/message.hpp"

#include <string>
#include <vector>

namespace quorindale::http {

struct CorsSettings {
  bool any_origin = true;            // answer `*` to every request
  std::vector<std::string> origins;  // otherwise: echo an origin equal to one of these, byte for byte
};

// The configured origin texts turned into header values: an entry with a control character other
// than tab cannot be a header value and is dropped.
std::vector<std::string> cors_allowed_origins(const std::vector<std::string>& configured);

// The settings for the configured list: an empty list admits every origin. An entry "*" means the
// same (it is never an origin to compare with); other entries are filtered as above, and when that
// leaves nothing, no origin is admitted.
CorsSettings cors_settings(const std::vector<std::string>& configured);

Layer cors_layer(CorsSettings settings);

}  // namespace quorindale::http
