// The Cloudflare zones the server knows, each optionally linked to one server. The foreign key
// keeps the database's default name: the next migration drops it by that name.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260820_000053_cloudflare_zones{
    "m20260820_000053_cloudflare_zones",
    R"sql(
CREATE TABLE "cloudflare_zones" (
  "id" uuid NOT NULL PRIMARY KEY,
  "zone_id" varchar NOT NULL UNIQUE,
  "name" varchar NOT NULL,
  "status" varchar NOT NULL,
  "paused" bool NOT NULL DEFAULT false,
  "development_mode" bool NOT NULL DEFAULT false,
  "plan" varchar NOT NULL,
  "server_id" uuid NULL,
  "created_at" timestamp with time zone NOT NULL,
  "updated_at" timestamp with time zone NOT NULL,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE SET NULL
);
CREATE INDEX "idx_cloudflare_zones_server_id" ON "cloudflare_zones" ("server_id");
)sql",
    R"sql(
DROP TABLE "cloudflare_zones";
)sql"};

}  // namespace quorindale::migration
