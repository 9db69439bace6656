#pragma once
// One network interface of one agent report.
// JSON form: every column as a key in column order.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct NetworkMetric {
  static constexpr std::string_view kTable = "network_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string interface;
  std::optional<std::int64_t> rx_bytes;
  std::optional<std::int64_t> tx_bytes;
  std::optional<std::int64_t> rx_packets;
  std::optional<std::int64_t> tx_packets;
  std::optional<std::int64_t> rx_errors;
  std::optional<std::int64_t> tx_errors;
  std::optional<bool> is_up;
};

BOOST_DESCRIBE_STRUCT(NetworkMetric, (), (id, time, server_id, interface, rx_bytes, tx_bytes,
    rx_packets, tx_packets, rx_errors, tx_errors, is_up))

}  // namespace quorindale::entity
