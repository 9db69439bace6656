#pragma once
// A command queued for the agent of one server.
// The text enumerations (command_type, status) are kept as text unchecked; inserts supply `id` and
// `created_at`, which have no database default.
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

struct Command {
  static constexpr std::string_view kTable = "commands";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::string command_type;
  boost::json::value payload;  // may hold JSON null, never SQL NULL
  std::int32_t priority{};
  std::string signature;
  Timestamp issued_at;
  Timestamp expires_at;
  std::string status;
  std::optional<Timestamp> acknowledged_at;
  std::optional<Timestamp> completed_at;
  std::optional<std::string> result_message;
  std::string created_by;  // text, not a user id
  Timestamp created_at;
};

BOOST_DESCRIBE_STRUCT(Command, (), (id, server_id, command_type, payload, priority, signature,
    issued_at, expires_at, status, acknowledged_at, completed_at, result_message, created_by,
    created_at))

}  // namespace quorindale::entity
