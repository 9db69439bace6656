// Watched processes: whether each was running at the time of an agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Builds a history table with two ways in: by server and time, or by server and process name.
// Neither index is unique, so a name repeats with each sample.
// m20250302_000029_performance_indexes names the first index again, so renaming it here alone
// would leave that migration building a second one.
constinit const Migration m20250217_000024_process_metrics{
    "m20250217_000024_process_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "process_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "name" varchar NOT NULL,
  "running" bool NOT NULL,
  "check_method" varchar NULL,
  "pid" integer NULL,
  CONSTRAINT "fk_process_metrics_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_process_metrics_server_time" ON "process_metrics" ("server_id", "time");
CREATE INDEX "idx_process_metrics_server_name" ON "process_metrics" ("server_id", "name");
)sql",
    R"sql(
DROP TABLE "process_metrics";
)sql",
};

}  // namespace quorindale::migration
