// Server groups and tags. The name keys stay unnamed: a later migration drops them as
// server_groups_name_key and tags_name_key.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250203_000004_server_groups_tags{
    "m20250203_000004_server_groups_tags",
    R"sql(
CREATE TABLE IF NOT EXISTS "server_groups" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar(100) NOT NULL UNIQUE,
  "color" varchar(7) NOT NULL DEFAULT '#6366f1',
  "description" varchar(500),
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS "tags" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar(50) NOT NULL UNIQUE,
  "color" varchar(7) NOT NULL DEFAULT '#8b5cf6',
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS "server_tags" (
  "server_id" uuid NOT NULL,
  "tag_id" uuid NOT NULL,
  PRIMARY KEY ("server_id", "tag_id"),
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE,
  FOREIGN KEY ("tag_id") REFERENCES "tags" ("id") ON DELETE CASCADE
);
ALTER TABLE "servers"
  ADD COLUMN "group_id" uuid NULL,
  ADD FOREIGN KEY ("group_id") REFERENCES "server_groups" ("id") ON DELETE SET NULL;
CREATE INDEX "idx_servers_group_id" ON "servers" ("group_id");
CREATE INDEX "idx_server_tags_server_id" ON "server_tags" ("server_id");
CREATE INDEX "idx_server_tags_tag_id" ON "server_tags" ("tag_id");
)sql",
    // References go before their targets: the link table before tags, group_id before groups.
    R"sql(
DROP INDEX "idx_server_tags_tag_id";
DROP INDEX "idx_server_tags_server_id";
DROP INDEX "idx_servers_group_id";
ALTER TABLE "servers" DROP COLUMN "group_id";
DROP TABLE "server_tags";
DROP TABLE "tags";
DROP TABLE "server_groups";
)sql",
};

}  // namespace quorindale::migration
