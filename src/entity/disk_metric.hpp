/*
 * Plain data record for one `disk_metrics` row, paired with a Boost.Describe member list that lets
 * generic code walk its fields.
 */
#pragma once
// One file system of one agent report.
// JSON form: every column as a key in column order.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct DiskMetric {
  static constexpr std::string_view kTable = "disk_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string mount_point;
  std::optional<std::string> device;
  std::optional<std::string> fs_type;
  // An empty optional here means no value, which stays distinct from a present 0.
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> used;
  std::optional<std::int64_t> available;
  std::optional<float> usage_percent;
  std::optional<std::int64_t> read_bytes;
  std::optional<std::int64_t> write_bytes;
  std::optional<std::int64_t> read_ops;
  std::optional<std::int64_t> write_ops;
};

// Reflection sees only the members listed here, in this order, so a new field must be added to
// both places.
BOOST_DESCRIBE_STRUCT(DiskMetric, (), (id, time, server_id, mount_point, device, fs_type, total,
    used, available, usage_percent, read_bytes, write_bytes, read_ops, write_ops))

}  // namespace quorindale::entity
