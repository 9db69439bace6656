/*
 * Keeps one server's Redis readings in a flat record, from memory and traffic to persistence,
 * replication and key totals. Readings are optional, so a partly filled section can be held
 * without inventing zeros. The per-database detail stays as a JSON value next to its plain totals,
 * and the record does not check that they agree. Constants name the table and key, and the closing
 * description exposes the members to generic code.
 */
#pragma once
// The Redis section of one agent report.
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

struct RedisMetric {
  static constexpr std::string_view kTable = "redis_metrics";
  // An array even for a single column, the same shape that lets ServerTag name two.
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::optional<std::string> redis_version;
  std::optional<std::int64_t> uptime_in_seconds;
  std::optional<std::string> redis_mode;
  std::optional<std::int64_t> connected_clients;
  std::optional<std::int64_t> blocked_clients;
  std::optional<std::int64_t> maxclients;
  std::optional<std::int64_t> rejected_connections;
  std::optional<std::int64_t> used_memory;
  std::optional<std::int64_t> used_memory_rss;
  std::optional<std::int64_t> used_memory_peak;
  // Redis uses 0 for "no limit", so a present value still needs a zero check before it serves as a
  // divisor.
  std::optional<std::int64_t> maxmemory;
  std::optional<double> mem_fragmentation_ratio;
  std::optional<std::string> maxmemory_policy;
  std::optional<double> memory_used_pct;
  std::optional<std::int64_t> total_connections_received;
  std::optional<std::int64_t> total_commands_processed;
  std::optional<std::int64_t> instantaneous_ops_per_sec;
  std::optional<std::int64_t> keyspace_hits;
  std::optional<std::int64_t> keyspace_misses;
  std::optional<std::int64_t> expired_keys;
  std::optional<std::int64_t> evicted_keys;
  std::optional<std::int64_t> total_net_input_bytes;
  std::optional<std::int64_t> total_net_output_bytes;
  std::optional<double> cache_hit_ratio;
  std::optional<std::int64_t> rdb_last_save_time;
  std::optional<std::int64_t> rdb_changes_since_last_save;
  std::optional<std::string> rdb_last_bgsave_status;
  std::optional<bool> aof_enabled;
  // Redis itself reports -1 when no rewrite has run; that is a present value, not an absent one,
  // and needs the signed type.
  std::optional<std::int64_t> aof_last_rewrite_time_sec;
  std::optional<std::string> role;
  std::optional<std::int64_t> connected_slaves;
  // Redis gives a link status only on a replica, so read it together with role: absence alone does
  // not mean a broken link.
  std::optional<std::string> master_link_status;
  std::optional<std::int64_t> master_last_io_seconds_ago;
  std::optional<std::int64_t> master_repl_offset;
  std::optional<std::int64_t> total_keys;
  std::optional<std::int64_t> total_expires;
  std::optional<std::int64_t> db_count;
  // Reading takes two checks: has_value() first, then the JSON kind, because a present null passes
  // the first yet holds no object.
  std::optional<boost::json::value> keyspace;  // SQL NULL is absent; JSON null is a present null
};

// Stays in the struct's namespace, where Boost.Describe finds it by argument-dependent lookup.
BOOST_DESCRIBE_STRUCT(RedisMetric, (), (id, time, server_id, redis_version, uptime_in_seconds,
    redis_mode, connected_clients, blocked_clients, maxclients, rejected_connections, used_memory,
    used_memory_rss, used_memory_peak, maxmemory, mem_fragmentation_ratio, maxmemory_policy,
    memory_used_pct, total_connections_received, total_commands_processed,
    instantaneous_ops_per_sec, keyspace_hits, keyspace_misses, expired_keys, evicted_keys,
    total_net_input_bytes, total_net_output_bytes, cache_hit_ratio, rdb_last_save_time,
    rdb_changes_since_last_save, rdb_last_bgsave_status, aof_enabled, aof_last_rewrite_time_sec,
    role, connected_slaves, master_link_status, master_last_io_seconds_ago, master_repl_offset,
    total_keys, total_expires, db_count, keyspace))

}  // namespace quorindale::entity
