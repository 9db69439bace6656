#pragma once
// A finding of the insights engine about one server.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ServerInsight {
  static constexpr std::string_view kTable = "server_insights";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::string insight_type;
  std::string severity;
  std::string title;
  std::string description;
  std::string category;
  std::optional<boost::json::value> metadata;  // SQL NULL is absent; JSON null is a present null
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> expires_at;
};

BOOST_DESCRIBE_STRUCT(ServerInsight, (), (id, server_id, insight_type, severity, title, description,
    category, metadata, created_at, updated_at, expires_at))

}  // namespace quorindale::entity
