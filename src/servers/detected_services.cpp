/*
 * Reads the flags through the generic JSON reader and passes its error on.
 */
#include "servers/detected_services.hpp"

namespace quorindale::api {

tl::expected<DetectedServices, json::ReadError> detected_services_from_json(const boost::json::value& value) {
  return json::from_value<DetectedServices>(value);
}

}  // namespace quorindale::api
