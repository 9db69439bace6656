// Uptime monitors per server host name and the result of each probe.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Stores what to probe and what each probe found, with results hanging on monitors and monitors on
// servers, so deleting a server clears both levels. A monitor inserted without "enabled" starts
// switched off. The default of 200 for the expected status applies only when the column is
// omitted; an explicit NULL is stored as NULL. One monitor probed every 300 seconds adds 288
// result rows a day, hence one index for a single monitor's history and another for time ranges
// across monitors.
constinit const Migration m20250202_000013_uptime_checks{
    "m20250202_000013_uptime_checks",
    R"sql(
CREATE TABLE IF NOT EXISTS "uptime_monitors" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "hostname" varchar(255) NOT NULL,
  "enabled" bool NOT NULL DEFAULT FALSE,
  "check_interval_seconds" integer NOT NULL DEFAULT 300,
  "timeout_seconds" integer NOT NULL DEFAULT 10,
  "expected_status_code" integer DEFAULT 200,
  "follow_redirects" bool NOT NULL DEFAULT TRUE,
  "verify_ssl" bool NOT NULL DEFAULT TRUE,
  "created_at" timestamp with time zone NOT NULL,
  "updated_at" timestamp with time zone NOT NULL,
  CONSTRAINT "fk_uptime_monitor_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_uptime_monitor_server_hostname" ON "uptime_monitors" ("server_id", "hostname");
CREATE INDEX "idx_uptime_monitor_server" ON "uptime_monitors" ("server_id");
CREATE INDEX "idx_uptime_monitor_enabled" ON "uptime_monitors" ("enabled");
CREATE TABLE IF NOT EXISTS "uptime_checks" (
  "id" uuid NOT NULL PRIMARY KEY,
  "monitor_id" uuid NOT NULL,
  "time" timestamp with time zone NOT NULL,
  "is_up" bool NOT NULL,
  "status_code" integer,
  "response_time_ms" integer,
  "error_message" text,
  CONSTRAINT "fk_uptime_check_monitor" FOREIGN KEY ("monitor_id") REFERENCES "uptime_monitors" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_uptime_check_monitor_time" ON "uptime_checks" ("monitor_id", "time");
CREATE INDEX "idx_uptime_check_time" ON "uptime_checks" ("time");
)sql",
    R"sql(
DROP TABLE "uptime_checks";
DROP TABLE "uptime_monitors";
)sql",
};

}  // namespace quorindale::migration
