#pragma once
// The nginx status figures of one agent report.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct NginxMetric {
  static constexpr std::string_view kTable = "nginx_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::optional<std::int64_t> active_connections;
  std::optional<std::int64_t> accepts;
  std::optional<std::int64_t> handled;
  std::optional<std::int64_t> requests;
  std::optional<std::int64_t> reading;
  std::optional<std::int64_t> writing;
  std::optional<std::int64_t> waiting;
};

BOOST_DESCRIBE_STRUCT(NginxMetric, (), (id, time, server_id, active_connections, accepts, handled,
    requests, reading, writing, waiting))

}  // namespace quorindale::entity
