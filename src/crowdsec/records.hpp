#pragma once
// The records CrowdSec hands over: alerts with their source and decisions from the local API, and
// the machines and bouncers that `cscli ... list -o json` prints. Every field is optional (a missing
// key and a null are both absent); text fields keep the text as received, times included. Written
// back as JSON every key is present, absent fields as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "core/json.hpp"
#include "entity/crowdsec_alert.hpp"

namespace quorindale::crowdsec {

struct Decision {
  std::optional<std::int64_t> id;
  std::optional<std::string> origin;
  std::optional<std::string> type;
  std::optional<std::string> scope;
  std::optional<std::string> value;
  std::optional<std::string> duration;
  std::optional<std::string> scenario;
  std::optional<bool> simulated;
  std::optional<std::string> until;
  friend bool operator==(const Decision&, const Decision&) = default;
};
BOOST_DESCRIBE_STRUCT(Decision, (), (id, origin, type, scope, value, duration, scenario, simulated, until))
QUORINDALE_JSON_NAME(Decision, "Decision")
QUORINDALE_JSON_FULL_ARRAY(Decision)

// An alert's decisions: a missing key and a null both read as the empty list.
struct DecisionList : std::vector<Decision> {
  using std::vector<Decision>::vector;
};
bool quorindale_json_read(json::Reader& r, DecisionList& v);
void quorindale_json_write(json::Writer& w, const DecisionList& v);

struct AlertSource {
  std::optional<std::string> scope;
  std::optional<std::string> value;
  std::optional<std::string> ip;
  std::optional<std::string> range;
  std::optional<std::string> cn;
  std::optional<std::string> as_name;
  std::optional<std::string> as_number;  // a JSON string; a number is refused
  std::optional<float> latitude;
  std::optional<float> longitude;
  friend bool operator==(const AlertSource&, const AlertSource&) = default;
};
BOOST_DESCRIBE_STRUCT(AlertSource, (), (scope, value, ip, range, cn, as_name, as_number, latitude, longitude))
QUORINDALE_JSON_NAME(AlertSource, "AlertSource")
QUORINDALE_JSON_FULL_ARRAY(AlertSource)

struct Alert {
  std::optional<std::int64_t> id;
  std::optional<std::string> machine_id;
  std::optional<std::string> scenario;
  std::optional<std::string> scenario_hash;
  std::optional<std::string> scenario_version;
  std::optional<std::string> message;
  std::optional<std::int64_t> events_count;
  std::optional<std::string> start_at;
  std::optional<std::string> stop_at;
  std::optional<std::string> created_at;
  std::optional<AlertSource> source;
  DecisionList decisions;
  friend bool operator==(const Alert&, const Alert&) = default;
};
BOOST_DESCRIBE_STRUCT(Alert, (), (id, machine_id, scenario, scenario_hash, scenario_version, message, events_count,
                                  start_at, stop_at, created_at, source, decisions))
QUORINDALE_JSON_NAME(Alert, "Alert")
QUORINDALE_JSON_DEFAULTS(Alert, decisions)
QUORINDALE_JSON_FULL_ARRAY(Alert)

// Also read from the camelCase keys older `cscli` versions print ("machineId", "isValidated", ...);
// written with the snake_case keys only.
struct Machine {
  std::optional<std::string> machine_id;
  std::optional<std::string> status;
  std::optional<std::string> last_heartbeat;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> ip_address;
  std::optional<std::string> version;
  std::optional<std::string> auth_type;
  std::optional<bool> is_validated;
  friend bool operator==(const Machine&, const Machine&) = default;
};
BOOST_DESCRIBE_STRUCT(Machine, (), (machine_id, status, last_heartbeat, created_at, updated_at, ip_address, version,
                                    auth_type, is_validated))
QUORINDALE_JSON_NAME(Machine, "Machine")
QUORINDALE_JSON_FULL_ARRAY(Machine)
bool quorindale_json_read(json::Reader& r, Machine& v);

struct Bouncer {
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<bool> revoked;
  std::optional<std::string> ip_address;
  std::optional<std::string> type;
  std::optional<std::string> version;
  std::optional<std::string> last_pull;
  std::optional<std::string> auth_type;
  std::optional<std::string> created_at;
  friend bool operator==(const Bouncer&, const Bouncer&) = default;
};
BOOST_DESCRIBE_STRUCT(Bouncer, (), (id, name, revoked, ip_address, type, version, last_pull, auth_type, created_at))
QUORINDALE_JSON_NAME(Bouncer, "Bouncer")
QUORINDALE_JSON_FULL_ARRAY(Bouncer)
bool quorindale_json_read(json::Reader& r, Bouncer& v);

// Whether the text is the JSON value null, with white space around it only. CrowdSec answers null
// where a list is empty, so every list it hands over reads null as the empty list.
bool is_json_null(std::string_view text);

// The whole `cscli` output as one JSON array (blanks around it only) or null (no entries); the
// reader's message on failure.
tl::expected<std::vector<Machine>, std::string> read_machine_list(std::string_view output);
tl::expected<std::vector<Bouncer>, std::string> read_bouncer_list(std::string_view output);

// A stored alert row as the record: `lapi_id` as id, times as RFC 3339 with "+00:00", the source
// always present, the decisions from `decisions_json`. Never fails.
Alert alert_from_row(entity::CrowdsecAlert row);

// The `decisions_json` column read back; NULL, a non-array or any unreadable element give the
// empty list (the whole stored list is dropped). Never fails.
std::vector<Decision> deserialize_lapi_decision_list(const std::optional<boost::json::value>& column);

}  // namespace quorindale::crowdsec
