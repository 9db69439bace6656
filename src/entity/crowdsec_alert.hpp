#pragma once
// An alert copied from a CrowdSec local API.
// `server_id` is the crowdsec_servers row the copy came from, not a managed server.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CrowdsecAlert {
  static constexpr std::string_view kTable = "crowdsec_alerts";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::int64_t lapi_id{};
  std::optional<std::string> machine_id;
  std::optional<std::string> scenario;
  std::optional<std::string> scenario_hash;
  std::optional<std::string> scenario_version;
  std::optional<std::string> message;
  std::optional<std::int64_t> events_count;
  std::optional<Timestamp> start_at;
  std::optional<Timestamp> stop_at;
  std::optional<Timestamp> created_at_remote;
  std::optional<std::string> source_scope;
  std::optional<std::string> source_value;
  std::optional<std::string> source_ip;
  std::optional<std::string> source_range;
  std::optional<std::string> source_cn;
  std::optional<std::string> source_as_name;
  std::optional<std::string> source_as_number;
  std::optional<float> source_latitude;
  std::optional<float> source_longitude;
  // SQL NULL is absent; JSON null is a present null
  std::optional<boost::json::value> decisions_json;
  Timestamp fetched_at;
};

BOOST_DESCRIBE_STRUCT(CrowdsecAlert, (), (id, server_id, lapi_id, machine_id, scenario,
    scenario_hash, scenario_version, message, events_count, start_at, stop_at, created_at_remote,
    source_scope, source_value, source_ip, source_range, source_cn, source_as_name,
    source_as_number, source_latitude, source_longitude, decisions_json, fetched_at))

}  // namespace quorindale::entity
