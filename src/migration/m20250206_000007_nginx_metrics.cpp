// nginx stub-status figures, one row per agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Keeps nginx readings as history, indexed by server and time. "accepts", "handled" and "requests"
// are running totals to be compared between rows, while the other figures describe the moment of
// the reading and can be used directly.
constinit const Migration m20250206_000007_nginx_metrics{
    "m20250206_000007_nginx_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "nginx_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "active_connections" bigint,
  "accepts" bigint,
  "handled" bigint,
  "requests" bigint,
  "reading" bigint,
  "writing" bigint,
  "waiting" bigint,
  CONSTRAINT "fk_nginx_metrics_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_nginx_metrics_server_time" ON "nginx_metrics" ("server_id", "time");
)sql",
    R"sql(
DROP TABLE "nginx_metrics";
)sql",
};

}  // namespace quorindale::migration
