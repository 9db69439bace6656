// MySQL server figures, one row per agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Keeps MySQL status readings as history, indexed by server and time. Counters such as "questions"
// run from the start of the MySQL server, so a rate comes from two rows: 1000 and then 1600 a
// minute later is 10 per second. After a restart they begin again from zero and the difference can
// be negative; a drop in "uptime" shows this.
constinit const Migration m20250205_000006_mysql_metrics{
    "m20250205_000006_mysql_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "mysql_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "connections" bigint,
  "threads_connected" bigint,
  "threads_running" bigint,
  "max_connections" bigint,
  "queries" bigint,
  "questions" bigint,
  "slow_queries" bigint,
  "com_select" bigint,
  "com_insert" bigint,
  "com_update" bigint,
  "com_delete" bigint,
  "innodb_buffer_pool_pages_total" bigint,
  "innodb_buffer_pool_pages_free" bigint,
  "innodb_buffer_pool_read_requests" bigint,
  "innodb_buffer_pool_reads" bigint,
  "innodb_row_lock_waits" bigint,
  "innodb_row_lock_time_ms" bigint,
  "is_replica" bool,
  "seconds_behind_master" bigint,
  "slave_io_running" bool,
  "slave_sql_running" bool,
  "bytes_received" bigint,
  "bytes_sent" bigint,
  "uptime" bigint,
  CONSTRAINT "fk_mysql_metrics_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_mysql_metrics_server_time" ON "mysql_metrics" ("server_id", "time");
)sql",
    R"sql(
DROP TABLE "mysql_metrics";
)sql",
};

}  // namespace quorindale::migration
