// Findings about a server; at most one row per server and kind of finding.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Keeps findings per server and removes them with it. The unique index on server_id and
// insight_type refuses a second row of the same kind, so a writer that meets a finding again has
// to update the row it has. The defaults fill created_at and updated_at on insert only; an update
// must set updated_at itself, and a passed expires_at deletes nothing.
constinit const Migration m20250213_000017_server_insights{
    "m20250213_000017_server_insights",
    R"sql(
CREATE TABLE IF NOT EXISTS "server_insights" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "insight_type" varchar(100) NOT NULL,
  "severity" varchar(20) NOT NULL,
  "title" varchar(500) NOT NULL,
  "description" text NOT NULL,
  "category" varchar(50) NOT NULL,
  "metadata" jsonb NULL,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "updated_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "expires_at" timestamp with time zone NULL,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS "idx_server_insights_server" ON "server_insights" ("server_id");
CREATE UNIQUE INDEX IF NOT EXISTS "idx_server_insights_dedup" ON "server_insights" ("server_id", "insight_type");
)sql",
    R"sql(
DROP TABLE "server_insights";
)sql",
};

}  // namespace quorindale::migration
