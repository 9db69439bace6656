#pragma once
// One Kubernetes node of one agent report.
// CPU in millicores, memory in bytes.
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

struct K3sNode {
  static constexpr std::string_view kTable = "k3s_nodes";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string name;
  std::string status;
  std::optional<boost::json::value> roles;  // JSON array of role names
  std::int64_t cpu_allocatable_millicores{};
  std::int64_t memory_allocatable_bytes{};
  std::int32_t pods_allocatable{};
  std::int64_t cpu_requests_millicores{};
  std::int64_t cpu_limits_millicores{};
  std::int64_t memory_requests_bytes{};
  std::int64_t memory_limits_bytes{};
  std::int32_t pods_count{};
  std::optional<boost::json::value> conditions;  // as the agent sent them
};

BOOST_DESCRIBE_STRUCT(K3sNode, (), (id, time, server_id, name, status, roles,
    cpu_allocatable_millicores, memory_allocatable_bytes, pods_allocatable, cpu_requests_millicores,
    cpu_limits_millicores, memory_requests_bytes, memory_limits_bytes, pods_count, conditions))

}  // namespace quorindale::entity
