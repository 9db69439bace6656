// PHP-FPM pool status, one row per pool per agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Keeps pool readings as history. A server with pools "www" and "api" adds two rows with the same
// server and time, so a query for one pool must also filter by name; the index narrows only by
// server and time. The pool name is required, while every other status figure may be NULL.
constinit const Migration m20250209_000010_phpfpm_metrics{
    "m20250209_000010_phpfpm_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "phpfpm_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "pool" varchar NOT NULL,
  "process_manager" varchar,
  "start_time" bigint,
  "start_since" bigint,
  "accepted_conn" bigint,
  "listen_queue" bigint,
  "max_listen_queue" bigint,
  "listen_queue_len" bigint,
  "idle_processes" bigint,
  "active_processes" bigint,
  "total_processes" bigint,
  "max_active_processes" bigint,
  "max_children_reached" bigint,
  "slow_requests" bigint,
  CONSTRAINT "fk_phpfpm_metrics_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_phpfpm_metrics_server_time" ON "phpfpm_metrics" ("server_id", "time");
)sql",
    R"sql(
DROP TABLE "phpfpm_metrics";
)sql",
};

}  // namespace quorindale::migration
