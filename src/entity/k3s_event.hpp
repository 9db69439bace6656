#pragma once
// One Kubernetes event of one agent report.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct K3sEvent {
  static constexpr std::string_view kTable = "k3s_events";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string event_type;
  std::string reason;
  std::string message;
  std::string namespace_;  // column "namespace"
  std::string involved_object;
  std::int32_t count{};
  std::optional<std::string> last_timestamp;  // the agent's text, not parsed as a time
};

BOOST_DESCRIBE_STRUCT(K3sEvent, (), (id, time, server_id, event_type, reason, message, namespace_,
    involved_object, count, last_timestamp))

}  // namespace quorindale::entity
