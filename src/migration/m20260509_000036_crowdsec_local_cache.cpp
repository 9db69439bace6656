// The local copy of what the server reads from each CrowdSec server: decisions, alerts, machines
// and bouncers. Every row goes with its crowdsec_servers row.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Builds four tables that hang off crowdsec_servers, which must therefore exist under that name
// first. Decisions, alerts and bouncers have their own uuid, which the writer must supply, and are
// matched to the remote side by server_id and lapi_id. Machines have no uuid and are keyed by
// server_id and machine_id. Most remote details accept NULL, so an incomplete answer can still be
// stored. No table refers to another of the four, so their order in the down is free, but all must
// go before crowdsec_servers can be dropped.
constinit const Migration m20260509_000036_crowdsec_local_cache{
    "m20260509_000036_crowdsec_local_cache",
    R"sql(
CREATE TABLE IF NOT EXISTS "crowdsec_decisions" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "lapi_id" bigint NOT NULL,
  "origin" text NULL,
  "decision_type" text NULL,
  "scope" text NULL,
  "value" text NULL,
  "duration" text NULL,
  "scenario" text NULL,
  "until" timestamp with time zone NULL,
  "simulated" bool NOT NULL DEFAULT FALSE,
  "fetched_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "uq_crowdsec_decisions_server_lapi" UNIQUE ("server_id", "lapi_id"),
  CONSTRAINT "fk_crowdsec_decisions_server" FOREIGN KEY ("server_id")
    REFERENCES "crowdsec_servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_crowdsec_decisions_server_scope_value" ON "crowdsec_decisions" ("server_id", "scope", "value");
CREATE INDEX "idx_crowdsec_decisions_server_origin" ON "crowdsec_decisions" ("server_id", "origin");
CREATE INDEX "idx_crowdsec_decisions_server_type" ON "crowdsec_decisions" ("server_id", "decision_type");
CREATE INDEX "idx_crowdsec_decisions_server_fetched" ON "crowdsec_decisions" ("server_id", "fetched_at");
CREATE TABLE IF NOT EXISTS "crowdsec_alerts" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "lapi_id" bigint NOT NULL,
  "machine_id" text NULL,
  "scenario" text NULL,
  "scenario_hash" text NULL,
  "scenario_version" text NULL,
  "message" text NULL,
  "events_count" bigint NULL,
  "start_at" timestamp with time zone NULL,
  "stop_at" timestamp with time zone NULL,
  "created_at_remote" timestamp with time zone NULL,
  "source_scope" text NULL,
  "source_value" text NULL,
  "source_ip" text NULL,
  "source_range" text NULL,
  "source_cn" text NULL,
  "source_as_name" text NULL,
  "source_as_number" text NULL,
  "source_latitude" real NULL,
  "source_longitude" real NULL,
  "decisions_json" jsonb NULL,
  "fetched_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "uq_crowdsec_alerts_server_lapi" UNIQUE ("server_id", "lapi_id"),
  CONSTRAINT "fk_crowdsec_alerts_server" FOREIGN KEY ("server_id")
    REFERENCES "crowdsec_servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_crowdsec_alerts_server_created" ON "crowdsec_alerts" ("server_id", "created_at_remote");
CREATE INDEX "idx_crowdsec_alerts_server_source_value" ON "crowdsec_alerts" ("server_id", "source_value");
CREATE TABLE IF NOT EXISTS "crowdsec_machines" (
  "server_id" uuid NOT NULL,
  "machine_id" text NOT NULL,
  "status" text NULL,
  "last_heartbeat" timestamp with time zone NULL,
  "created_at_remote" timestamp with time zone NULL,
  "updated_at_remote" timestamp with time zone NULL,
  "ip_address" text NULL,
  "version" text NULL,
  "auth_type" text NULL,
  "is_validated" bool NULL,
  "fetched_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY ("server_id", "machine_id"),
  CONSTRAINT "fk_crowdsec_machines_server" FOREIGN KEY ("server_id")
    REFERENCES "crowdsec_servers" ("id") ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS "crowdsec_bouncers" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "lapi_id" bigint NOT NULL,
  "name" text NULL,
  "revoked" bool NULL,
  "ip_address" text NULL,
  "bouncer_type" text NULL,
  "version" text NULL,
  "last_pull" timestamp with time zone NULL,
  "auth_type" text NULL,
  "created_at_remote" timestamp with time zone NULL,
  "fetched_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "uq_crowdsec_bouncers_server_lapi" UNIQUE ("server_id", "lapi_id"),
  CONSTRAINT "fk_crowdsec_bouncers_server" FOREIGN KEY ("server_id")
    REFERENCES "crowdsec_servers" ("id") ON DELETE CASCADE
);
)sql",
    R"sql(
DROP TABLE "crowdsec_bouncers";
DROP TABLE "crowdsec_machines";
DROP TABLE "crowdsec_alerts";
DROP TABLE "crowdsec_decisions";
)sql"};

}  // namespace quorindale::migration
