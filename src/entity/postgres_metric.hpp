/*
 * Groups one server's PostgreSQL readings with the table name and key they belong to. Counters,
 * ratios and replication state are independent optionals, so any of them can be absent while the
 * others hold values. The description at the end must be kept in step with the struct, since
 * reflection sees only the members it names.
 */
#pragma once
// The PostgreSQL section of one agent report.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct PostgresMetric {
  static constexpr std::string_view kTable = "postgres_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::optional<std::int64_t> numbackends;
  std::optional<std::int64_t> max_connections;
  std::optional<std::int64_t> xact_commit;
  std::optional<std::int64_t> xact_rollback;
  std::optional<std::int64_t> blks_read;
  std::optional<std::int64_t> blks_hit;
  std::optional<std::int64_t> tup_returned;
  std::optional<std::int64_t> tup_fetched;
  std::optional<std::int64_t> tup_inserted;
  std::optional<std::int64_t> tup_updated;
  std::optional<std::int64_t> tup_deleted;
  // Stored as its own value: changing blks_hit or blks_read does not update it.
  std::optional<double> cache_hit_ratio;
  std::optional<std::int64_t> deadlocks;
  std::optional<std::int64_t> conflicts;
  std::optional<std::int64_t> temp_files;
  std::optional<std::int64_t> temp_bytes;
  std::optional<bool> is_replica;
  // Absent means no figure, whereas 0 means no lag; value_or(0) would merge the two.
  std::optional<std::int64_t> replay_lag_bytes;
  std::optional<double> replay_lag_seconds;
  std::optional<std::int64_t> database_size_bytes;
  std::optional<std::int64_t> uptime_seconds;
};

// A member left out here still compiles but is skipped by code that walks the description; a
// listed name the struct lacks fails to compile.
BOOST_DESCRIBE_STRUCT(PostgresMetric, (), (id, time, server_id, numbackends, max_connections,
    xact_commit, xact_rollback, blks_read, blks_hit, tup_returned, tup_fetched, tup_inserted,
    tup_updated, tup_deleted, cache_hit_ratio, deadlocks, conflicts, temp_files, temp_bytes,
    is_replica, replay_lag_bytes, replay_lag_seconds, database_size_bytes, uptime_seconds))

}  // namespace quorindale::entity
