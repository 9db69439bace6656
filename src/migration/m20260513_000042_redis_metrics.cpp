// One row per Redis statistics sample that a server's agent reports.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Creates a sample table in which only id, time and server_id are required, indexed for reading
// one server over time and emptied of a server's rows when that server is deleted. Several figures
// are running totals in Redis, so a rate comes from two samples: keyspace_hits of 1000 and then
// 1600 a minute later means 600 hits, or 10 per second. A restart sets such totals back, which a
// smaller uptime_in_seconds reveals. rdb_last_save_time is a plain number, not a timestamp, and
// must be converted before it is compared with time.
constinit const Migration m20260513_000042_redis_metrics{
    "m20260513_000042_redis_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "redis_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "redis_version" text,
  "uptime_in_seconds" bigint,
  "redis_mode" text,
  "connected_clients" bigint,
  "blocked_clients" bigint,
  "maxclients" bigint,
  "rejected_connections" bigint,
  "used_memory" bigint,
  "used_memory_rss" bigint,
  "used_memory_peak" bigint,
  "maxmemory" bigint,
  "mem_fragmentation_ratio" double precision,
  "maxmemory_policy" text,
  "memory_used_pct" double precision,
  "total_connections_received" bigint,
  "total_commands_processed" bigint,
  "instantaneous_ops_per_sec" bigint,
  "keyspace_hits" bigint,
  "keyspace_misses" bigint,
  "expired_keys" bigint,
  "evicted_keys" bigint,
  "total_net_input_bytes" bigint,
  "total_net_output_bytes" bigint,
  "cache_hit_ratio" double precision,
  "rdb_last_save_time" bigint,
  "rdb_changes_since_last_save" bigint,
  "rdb_last_bgsave_status" text,
  "aof_enabled" bool,
  "aof_last_rewrite_time_sec" bigint,
  "role" text,
  "connected_slaves" bigint,
  "master_link_status" text,
  "master_last_io_seconds_ago" bigint,
  "master_repl_offset" bigint,
  "total_keys" bigint,
  "total_expires" bigint,
  "db_count" bigint,
  "keyspace" jsonb,
  CONSTRAINT "fk_redis_metrics_server" FOREIGN KEY ("server_id")
    REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_redis_metrics_server_time" ON "redis_metrics" ("server_id", "time");
)sql",
    R"sql(
DROP TABLE "redis_metrics";
)sql"};

}  // namespace quorindale::migration
