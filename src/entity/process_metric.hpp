#pragma once
// One watched process of one agent report.
// JSON form: every column as a key in column order.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct ProcessMetric {
  static constexpr std::string_view kTable = "process_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string name;
  bool running{};
  std::optional<std::string> check_method;
  std::optional<std::int32_t> pid;
};

BOOST_DESCRIBE_STRUCT(ProcessMetric, (), (id, time, server_id, name, running, check_method, pid))

}  // namespace quorindale::entity
