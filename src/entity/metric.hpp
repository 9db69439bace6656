#pragma once
// The system summary of one agent report.
// JSON form differs from the columns: the load averages are written under the keys "load_avg_1",
// "load_avg_5" and "load_avg_15"; every other key is its column name, in column order.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct Metric {
  static constexpr std::string_view kTable = "metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::optional<float> cpu_percent;
  std::optional<float> load_avg1;  // JSON key "load_avg_1"
  std::optional<float> load_avg5;  // JSON key "load_avg_5"
  std::optional<float> load_avg15;  // JSON key "load_avg_15"
  std::optional<std::int64_t> memory_total;
  std::optional<std::int64_t> memory_used;
  std::optional<float> memory_percent;
  std::optional<std::int64_t> swap_total;
  std::optional<std::int64_t> swap_used;
  std::optional<std::int32_t> processes_count;
  std::optional<std::int64_t> uptime_seconds;
};

BOOST_DESCRIBE_STRUCT(Metric, (), (id, time, server_id, cpu_percent, load_avg1, load_avg5,
    load_avg15, memory_total, memory_used, memory_percent, swap_total, swap_used, processes_count,
    uptime_seconds))

}  // namespace quorindale::entity
