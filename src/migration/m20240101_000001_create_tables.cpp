// Base schema: customers, servers, the three host metric tables and the alerting tables, with the
// one "Default" customer. The foreign keys stay unnamed on purpose: later migrations rename
// servers_client_id_fkey and alert_rules_client_id_fkey by PostgreSQL's default names.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Creates the tables that the rest of the schema hangs on, parents before children so that each
// foreign key finds its target. Deleting a client removes its servers and rules, and through them
// the readings and alert events, in one cascade. Ids have no default, so the inserting code must
// supply them, as the closing INSERT does with gen_random_uuid(). The tables are made with IF NOT
// EXISTS but the indexes are not, so a second run fails at the first CREATE INDEX, ahead of the
// INSERT that would otherwise add another 'Default' row.
constinit const Migration m20240101_000001_create_tables{
    "m20240101_000001_create_tables",
    R"sql(
CREATE TABLE IF NOT EXISTS "clients" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar NOT NULL,
  "webhook_url" text NULL,
  "retention_days" integer NOT NULL DEFAULT 30,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS "servers" (
  "id" uuid NOT NULL PRIMARY KEY,
  "hostname" varchar NOT NULL,
  "api_key" varchar NOT NULL UNIQUE,
  "client_id" uuid NULL,
  "os_name" varchar NULL,
  "kernel_version" varchar NULL,
  "last_seen" timestamp with time zone NULL,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY ("client_id") REFERENCES "clients" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_servers_client_hostname" ON "servers" ("client_id", "hostname");
CREATE TABLE IF NOT EXISTS "metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "cpu_percent" real NULL,
  "load_avg1" real NULL,
  "load_avg5" real NULL,
  "load_avg15" real NULL,
  "memory_total" bigint NULL,
  "memory_used" bigint NULL,
  "memory_percent" real NULL,
  "swap_total" bigint NULL,
  "swap_used" bigint NULL,
  "processes_count" integer NULL,
  "uptime_seconds" bigint NULL,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_metrics_server_time" ON "metrics" ("server_id", "time" DESC);
CREATE TABLE IF NOT EXISTS "disk_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "mount_point" varchar NOT NULL,
  "device" varchar NULL,
  "fs_type" varchar NULL,
  "total" bigint NULL,
  "used" bigint NULL,
  "available" bigint NULL,
  "usage_percent" real NULL,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_disk_metrics_server_time" ON "disk_metrics" ("server_id", "time" DESC);
CREATE TABLE IF NOT EXISTS "network_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "interface" varchar NOT NULL,
  "rx_bytes" bigint NULL,
  "tx_bytes" bigint NULL,
  "rx_packets" bigint NULL,
  "tx_packets" bigint NULL,
  "rx_errors" bigint NULL,
  "tx_errors" bigint NULL,
  "is_up" bool NULL,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_network_metrics_server_time" ON "network_metrics" ("server_id", "time" DESC);
CREATE TABLE IF NOT EXISTS "alert_rules" (
  "id" uuid NOT NULL PRIMARY KEY,
  "client_id" uuid NULL,
  "server_id" uuid NULL,
  "name" varchar NOT NULL,
  "metric_type" varchar NOT NULL,
  "metric_key" varchar NULL,
  "operator" varchar NOT NULL,
  "threshold" real NOT NULL,
  "duration_seconds" integer NOT NULL DEFAULT 0,
  "webhook_url" text NULL,
  "enabled" bool NOT NULL DEFAULT TRUE,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY ("client_id") REFERENCES "clients" ("id") ON DELETE CASCADE,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS "alert_events" (
  "id" uuid NOT NULL PRIMARY KEY,
  "rule_id" uuid NOT NULL,
  "server_id" uuid NOT NULL,
  "triggered_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "resolved_at" timestamp with time zone NULL,
  "trigger_value" real NULL,
  "notified" bool NOT NULL DEFAULT FALSE,
  FOREIGN KEY ("rule_id") REFERENCES "alert_rules" ("id") ON DELETE CASCADE,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_alert_events_active" ON "alert_events" ("rule_id", "server_id");
INSERT INTO "clients" ("id", "name", "retention_days") VALUES (gen_random_uuid(), 'Default', 30);
)sql",
    // Every table goes after all tables that reference it; no CASCADE, so a table that a later
    // migration still references makes this fail rather than silently take that table's keys.
    R"sql(
DROP TABLE "alert_events";
DROP TABLE "alert_rules";
DROP TABLE "network_metrics";
DROP TABLE "disk_metrics";
DROP TABLE "metrics";
DROP TABLE "servers";
DROP TABLE "clients";
)sql",
};

}  // namespace quorindale::migration
