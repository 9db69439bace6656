#pragma once
// A decision copied from a CrowdSec local API.
// `server_id` is the crowdsec_servers row the copy came from, not a managed server.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct CrowdsecDecision {
  static constexpr std::string_view kTable = "crowdsec_decisions";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid server_id;
  std::int64_t lapi_id{};
  std::optional<std::string> origin;
  std::optional<std::string> decision_type;
  std::optional<std::string> scope;
  std::optional<std::string> value;
  std::optional<std::string> duration;
  std::optional<std::string> scenario;
  std::optional<Timestamp> until;
  bool simulated{};
  Timestamp fetched_at;
};

BOOST_DESCRIBE_STRUCT(CrowdsecDecision, (), (id, server_id, lapi_id, origin, decision_type, scope,
    value, duration, scenario, until, simulated, fetched_at))

}  // namespace quorindale::entity
