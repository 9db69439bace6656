#pragma once
// The Kubernetes cluster summary of one agent report.
// CPU in millicores, memory in bytes.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct K3sMetric {
  static constexpr std::string_view kTable = "k3s_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::int32_t nodes_total{};
  std::int32_t nodes_ready{};
  std::int32_t pods_total{};
  std::int32_t pods_running{};
  std::int32_t pods_pending{};
  std::int32_t pods_failed{};
  std::int32_t deployments_total{};
  std::int32_t deployments_available{};
  std::int64_t cpu_allocatable_millicores{};
  std::int64_t cpu_requests_millicores{};
  std::int64_t cpu_limits_millicores{};
  std::int64_t memory_allocatable_bytes{};
  std::int64_t memory_requests_bytes{};
  std::int64_t memory_limits_bytes{};
  std::int64_t pod_restarts_total{};
};

BOOST_DESCRIBE_STRUCT(K3sMetric, (), (id, time, server_id, nodes_total, nodes_ready, pods_total,
    pods_running, pods_pending, pods_failed, deployments_total, deployments_available,
    cpu_allocatable_millicores, cpu_requests_millicores, cpu_limits_millicores,
    memory_allocatable_bytes, memory_requests_bytes, memory_limits_bytes, pod_restarts_total))

}  // namespace quorindale::entity
