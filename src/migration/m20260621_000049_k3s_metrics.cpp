// Snapshots of a server's k3s cluster: the summary, its nodes, pods and events per report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Creates four tables that hold a k3s cluster as one server reports it, one row per cluster
// summary, node, pod or event. No foreign key joins the four to each other: what they share is
// server_id and time, and each has an index on that pair, so one server's rows in a time range are
// found without scanning other servers. Deleting a server deletes its rows in all four. CPU is
// counted in thousandths of a core, so 1500 is one and a half cores. Byte amounts are bigint
// because integer ends at 2147483647, just under 2 GiB. last_timestamp is text, so the database
// neither parses nor converts it.
constinit const Migration m20260621_000049_k3s_metrics{
    "m20260621_000049_k3s_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "k3s_metrics" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "nodes_total" integer NOT NULL,
  "nodes_ready" integer NOT NULL,
  "pods_total" integer NOT NULL,
  "pods_running" integer NOT NULL,
  "pods_pending" integer NOT NULL,
  "pods_failed" integer NOT NULL,
  "deployments_total" integer NOT NULL,
  "deployments_available" integer NOT NULL,
  "cpu_allocatable_millicores" bigint NOT NULL,
  "cpu_requests_millicores" bigint NOT NULL,
  "cpu_limits_millicores" bigint NOT NULL,
  "memory_allocatable_bytes" bigint NOT NULL,
  "memory_requests_bytes" bigint NOT NULL,
  "memory_limits_bytes" bigint NOT NULL,
  "pod_restarts_total" bigint NOT NULL,
  CONSTRAINT "fk_k3s_metrics_server" FOREIGN KEY ("server_id")
    REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_k3s_metrics_server_time" ON "k3s_metrics" ("server_id", "time");
CREATE TABLE IF NOT EXISTS "k3s_nodes" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "name" text NOT NULL,
  "status" text NOT NULL,
  "roles" jsonb,
  "cpu_allocatable_millicores" bigint NOT NULL,
  "memory_allocatable_bytes" bigint NOT NULL,
  "pods_allocatable" integer NOT NULL,
  "cpu_requests_millicores" bigint NOT NULL,
  "cpu_limits_millicores" bigint NOT NULL,
  "memory_requests_bytes" bigint NOT NULL,
  "memory_limits_bytes" bigint NOT NULL,
  "pods_count" integer NOT NULL,
  "conditions" jsonb,
  CONSTRAINT "fk_k3s_nodes_server" FOREIGN KEY ("server_id")
    REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_k3s_nodes_server_time" ON "k3s_nodes" ("server_id", "time");
CREATE TABLE IF NOT EXISTS "k3s_pods" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "name" text NOT NULL,
  "namespace" text NOT NULL,
  "status" text NOT NULL,
  "node" text NOT NULL,
  "restart_count" integer NOT NULL,
  "containers_ready" integer NOT NULL,
  "containers_total" integer NOT NULL,
  "cpu_requests_millicores" bigint NOT NULL,
  "cpu_limits_millicores" bigint NOT NULL,
  "memory_requests_bytes" bigint NOT NULL,
  "memory_limits_bytes" bigint NOT NULL,
  CONSTRAINT "fk_k3s_pods_server" FOREIGN KEY ("server_id")
    REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_k3s_pods_server_time" ON "k3s_pods" ("server_id", "time");
CREATE TABLE IF NOT EXISTS "k3s_events" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "event_type" text NOT NULL,
  "reason" text NOT NULL,
  "message" text NOT NULL,
  "namespace" text NOT NULL,
  "involved_object" text NOT NULL,
  "count" integer NOT NULL,
  "last_timestamp" text,
  CONSTRAINT "fk_k3s_events_server" FOREIGN KEY ("server_id")
    REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_k3s_events_server_time" ON "k3s_events" ("server_id", "time");
)sql",
    R"sql(
DROP TABLE "k3s_events";
DROP TABLE "k3s_pods";
DROP TABLE "k3s_nodes";
DROP TABLE "k3s_metrics";
)sql"};

}  // namespace quorindale::migration
