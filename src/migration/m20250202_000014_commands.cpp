// The agent command queue and its audit log. The audit log has no foreign keys on purpose: its
// rows outlive the command and the server they name.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Sets up the queue of commands for agents and a separate trail of their status changes. Deleting
// a server cascades to its queued commands but not to the trail, which keeps the host name as text
// so that an entry stays readable afterwards. Signature, issue time and expiry have no default, so
// an insert that omits one fails. Status is free text of at most 20 characters: a longer value is
// an error, but an unknown one is accepted. Nothing in the table changes a row when its expiry
// passes; that is left to the code using it.
constinit const Migration m20250202_000014_commands{
    "m20250202_000014_commands",
    R"sql(
CREATE TABLE IF NOT EXISTS "commands" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "command_type" varchar(50) NOT NULL,
  "payload" jsonb NOT NULL DEFAULT '{}',
  "priority" integer NOT NULL DEFAULT 0,
  "signature" text NOT NULL,
  "issued_at" timestamp with time zone NOT NULL,
  "expires_at" timestamp with time zone NOT NULL,
  "status" varchar(20) NOT NULL DEFAULT 'pending',
  "acknowledged_at" timestamp with time zone,
  "completed_at" timestamp with time zone,
  "result_message" text,
  "created_by" varchar(255) NOT NULL,
  "created_at" timestamp with time zone NOT NULL,
  CONSTRAINT "fk_command_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_commands_server_status" ON "commands" ("server_id", "status");
CREATE INDEX "idx_commands_pending" ON "commands" ("status");
CREATE INDEX "idx_commands_expires" ON "commands" ("expires_at");
CREATE TABLE IF NOT EXISTS "command_audit_log" (
  "id" uuid NOT NULL PRIMARY KEY,
  "command_id" uuid NOT NULL,
  "server_id" uuid NOT NULL,
  "hostname" varchar(255) NOT NULL,
  "command_type" varchar(50) NOT NULL,
  "action" varchar(50) NOT NULL,
  "old_status" varchar(20),
  "new_status" varchar(20),
  "details" jsonb,
  "timestamp" timestamp with time zone NOT NULL,
  "actor_type" varchar(20) NOT NULL,
  "actor_id" varchar(255) NOT NULL
);
CREATE INDEX "idx_audit_command_id" ON "command_audit_log" ("command_id");
CREATE INDEX "idx_audit_server_id" ON "command_audit_log" ("server_id");
CREATE INDEX "idx_audit_timestamp" ON "command_audit_log" ("timestamp");
)sql",
    R"sql(
DROP TABLE "command_audit_log";
DROP TABLE "commands";
)sql",
};

}  // namespace quorindale::migration
