#pragma once
// A server clone job with its analysis, plan and steps as JSON documents.
// `options` may carry `mysql_password` in the encrypted-secret form: the record is never written as
// JSON by itself, and the clone views leave that member out.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CloneJob {
  static constexpr std::string_view kTable = "clone_jobs";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid organization_id;
  Uuid source_server_id;
  std::optional<Uuid> target_server_id;
  std::string mode;
  std::optional<std::string> source_hostname;
  std::optional<std::string> target_hostname;
  std::string status;
  boost::json::value options;  // may hold JSON null, never SQL NULL
  std::optional<boost::json::value> manifest;  // absent until the analysis has finished
  std::optional<boost::json::value> plan;  // absent until a plan has been made
  boost::json::value steps;  // JSON list of steps; never SQL NULL
  std::optional<std::int32_t> current_step;
  std::optional<std::string> error_message;
  std::string created_by;  // user name of the creator
  Timestamp created_at;  // reads back at offset +00:00: held as the UTC instant
  Timestamp updated_at;  // reads back at offset +00:00: held as the UTC instant
  std::optional<Timestamp> completed_at;  // reads back at offset +00:00: held as the UTC instant
};

BOOST_DESCRIBE_STRUCT(CloneJob, (), (id, organization_id, source_server_id, target_server_id, mode,
    source_hostname, target_hostname, status, options, manifest, plan, steps, current_step,
    error_message, created_by, created_at, updated_at, completed_at))

}  // namespace quorindale::entity
