// PostgreSQL server figures, one row per agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Creates a table of time-stamped rows, each tied to a server, with an index for reading one
// server over a span of time. Apart from id, time and server_id the columns accept NULL, so a
// report that lacks a figure can still be stored. Deleting a server removes its rows through the
// foreign key, and the down removes the index along with the table.
constinit const Migration m20250211_000012_postgres_metrics{
    "m20250211_000012_postgres_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "postgres_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "numbackends" bigint,
  "max_connections" bigint,
  "xact_commit" bigint,
  "xact_rollback" bigint,
  "blks_read" bigint,
  "blks_hit" bigint,
  "tup_returned" bigint,
  "tup_fetched" bigint,
  "tup_inserted" bigint,
  "tup_updated" bigint,
  "tup_deleted" bigint,
  "cache_hit_ratio" double precision,
  "deadlocks" bigint,
  "conflicts" bigint,
  "temp_files" bigint,
  "temp_bytes" bigint,
  "is_replica" bool,
  "replay_lag_bytes" bigint,
  "replay_lag_seconds" double precision,
  "database_size_bytes" bigint,
  "uptime_seconds" bigint,
  CONSTRAINT "fk_postgres_metrics_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_postgres_metrics_server_time" ON "postgres_metrics" ("server_id", "time");
)sql",
    R"sql(
DROP TABLE "postgres_metrics";
)sql",
};

}  // namespace quorindale::migration
