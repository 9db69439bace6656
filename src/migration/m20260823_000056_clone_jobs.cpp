// Jobs that copy one managed server's set-up onto another, with their plan, steps and status.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Creates the table of clone jobs, where a new row starts as pending with empty options and steps
// unless the insert says otherwise. The two servers are treated differently on deletion: losing
// the source deletes the job, while losing the target only clears target_server_id, and
// target_hostname can still tell which machine it was. The target may also be null from the start.
// organization_id and created_by have no foreign key, so deleting an organisation or a user leaves
// these values as they are.
constinit const Migration m20260823_000056_clone_jobs{
    "m20260823_000056_clone_jobs",
    R"sql(
CREATE TABLE IF NOT EXISTS "clone_jobs" (
  "id" uuid NOT NULL PRIMARY KEY,
  "organization_id" uuid NOT NULL,
  "source_server_id" uuid NOT NULL,
  "target_server_id" uuid NULL,
  "mode" varchar NOT NULL,
  "source_hostname" varchar NULL,
  "target_hostname" varchar NULL,
  "status" varchar NOT NULL DEFAULT 'pending',
  "options" jsonb NOT NULL DEFAULT '{}',
  "manifest" jsonb NULL,
  "plan" jsonb NULL,
  "steps" jsonb NOT NULL DEFAULT '[]',
  "current_step" integer NULL,
  "error_message" text NULL,
  "created_by" varchar NOT NULL,
  "created_at" timestamp with time zone NOT NULL,
  "updated_at" timestamp with time zone NOT NULL,
  "completed_at" timestamp with time zone NULL,
  FOREIGN KEY ("source_server_id") REFERENCES "servers" ("id") ON DELETE CASCADE,
  FOREIGN KEY ("target_server_id") REFERENCES "servers" ("id") ON DELETE SET NULL
);
CREATE INDEX "idx_clone_jobs_source_server" ON "clone_jobs" ("source_server_id");
CREATE INDEX "idx_clone_jobs_organization" ON "clone_jobs" ("organization_id");
CREATE INDEX "idx_clone_jobs_status" ON "clone_jobs" ("status");
)sql",
    R"sql(
DROP TABLE "clone_jobs";
)sql"};

}  // namespace quorindale::migration
