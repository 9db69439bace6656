#pragma once
// One alert that a rule opened on a server, with its resolution, acknowledgement, snooze and
// notification times.
// JSON form: written directly, every column as a key in column order; absent values are null.
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct AlertEvent {
  static constexpr std::string_view kTable = "alert_events";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Uuid rule_id;
  Uuid server_id;
  Timestamp triggered_at;
  std::optional<Timestamp> resolved_at;  // absent while the alert is open
  std::optional<float> trigger_value;  // real column
  bool notified{};
  std::optional<Timestamp> acknowledged_at;
  std::optional<std::string> acknowledged_by;  // text, not a user id
  std::optional<Timestamp> snoozed_until;
  std::optional<Timestamp> last_notified_at;
};

BOOST_DESCRIBE_STRUCT(AlertEvent, (), (id, rule_id, server_id, triggered_at, resolved_at,
    trigger_value, notified, acknowledged_at, acknowledged_by, snoozed_until, last_notified_at))

}  // namespace quorindale::entity
