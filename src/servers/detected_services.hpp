#pragma once
// The services an agent found on its machine, as a server row's `detected_services` column holds
// them (written by the report reader, read by the server list, detail and the chat prompt).
#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <tl/expected.hpp>

#include "core/json.hpp"

namespace quorindale::api {

// The same flags as read back from a server row's `detected_services` column.
struct DetectedServices {
  bool nginx = false;
  bool mysql = false;
  bool postgresql = false;
  bool redis = false;
  bool docker = false;
  bool php_fpm = false;
  bool bacula = false;
  bool proxmox = false;
  bool kopia = false;
  bool crowdsec = false;
  bool k3s = false;
  friend bool operator==(const DetectedServices&, const DetectedServices&) = default;
};
BOOST_DESCRIBE_STRUCT(DetectedServices, (), (nginx, mysql, postgresql, redis, docker, php_fpm, bacula, proxmox, kopia,
                                             crowdsec, k3s))
QUORINDALE_JSON_DEFAULT_ALL(DetectedServices)

// The stored form read back; a value that does not read is an error (callers take it as no set).
tl::expected<DetectedServices, json::ReadError> detected_services_from_json(const boost::json::value& value);

}  // namespace quorindale::api
