#pragma once
// One Kubernetes pod of one agent report.
// CPU in millicores, memory in bytes.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct K3sPod {
  static constexpr std::string_view kTable = "k3s_pods";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string name;
  std::string namespace_;  // column "namespace"
  std::string status;
  std::string node;
  std::int32_t restart_count{};
  std::int32_t containers_ready{};
  std::int32_t containers_total{};
  std::int64_t cpu_requests_millicores{};
  std::int64_t cpu_limits_millicores{};
  std::int64_t memory_requests_bytes{};
  std::int64_t memory_limits_bytes{};
};

BOOST_DESCRIBE_STRUCT(K3sPod, (), (id, time, server_id, name, namespace_, status, node,
    restart_count, containers_ready, containers_total, cpu_requests_millicores,
    cpu_limits_millicores, memory_requests_bytes, memory_limits_bytes))

}  // namespace quorindale::entity
