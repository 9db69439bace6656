// The host names each server's nginx serves. The table name is singular; its key is the one
// database-numbered key of the schema.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250207_000008_nginx_hostnames{
    "m20250207_000008_nginx_hostnames",
    R"sql(
CREATE TABLE IF NOT EXISTS "nginx_hostname" (
  "id" serial NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "hostname" varchar NOT NULL,
  "last_seen" timestamp with time zone NOT NULL,
  CONSTRAINT "fk_nginx_hostname_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_nginx_hostname_server_host" ON "nginx_hostname" ("server_id", "hostname");
CREATE INDEX "idx_nginx_hostname_server" ON "nginx_hostname" ("server_id");
)sql",
    R"sql(
DROP TABLE "nginx_hostname";
)sql",
};

}  // namespace quorindale::migration
