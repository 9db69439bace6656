#pragma once
// The system prompt of a chat about one server: fixed instructions, then what the database knows
// of the server (its row, its newest system figures, its newest disks, its findings).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "entity/disk_metric.hpp"
#include "entity/metric.hpp"
#include "entity/server.hpp"
#include "entity/server_insight.hpp"

namespace quorindale::chat {

struct ServerContext {
  std::optional<entity::Metric> metric;
  std::vector<entity::DiskMetric> disks;
  std::vector<entity::ServerInsight> insights;
};

// "{} KB" below 1 MiB, "{:.0} MB" below 1 GiB, else "{:.1} GB".
std::string format_byte_size(std::int64_t bytes);

// "Unknown" without a last report, "Online" below two minutes, else "Offline ({}m|h|d ago)".
std::string server_status_text(const std::optional<Timestamp>& last_seen, Timestamp now);

std::string build_system_prompt(const entity::Server& server, const ServerContext& context, Timestamp now);

}  // namespace quorindale::chat
