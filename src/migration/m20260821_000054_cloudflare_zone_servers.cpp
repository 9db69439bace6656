// A zone may be linked to any number of servers: the links move from cloudflare_zones.server_id
// into their own table. The down gives each zone one of its linked servers back, with the foreign
// key (under the name the up drops it by) and the index the column had, so that a zone does not
// keep a deleted server and the up can run again.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260821_000054_cloudflare_zone_servers{
    "m20260821_000054_cloudflare_zone_servers",
    R"sql(
CREATE TABLE "cloudflare_zone_servers" (
  "id" uuid NOT NULL PRIMARY KEY,
  "zone_id" varchar NOT NULL,
  "server_id" uuid NOT NULL,
  "created_at" timestamp with time zone NOT NULL,
  FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_cf_zone_servers_zone_id" ON "cloudflare_zone_servers" ("zone_id");
CREATE UNIQUE INDEX "idx_cf_zone_servers_unique" ON "cloudflare_zone_servers" ("zone_id", "server_id");
INSERT INTO cloudflare_zone_servers (id, zone_id, server_id, created_at) SELECT gen_random_uuid(), zone_id, server_id, NOW() FROM cloudflare_zones WHERE server_id IS NOT NULL;
ALTER TABLE "cloudflare_zones" DROP CONSTRAINT "cloudflare_zones_server_id_fkey";
DROP INDEX "idx_cloudflare_zones_server_id";
ALTER TABLE "cloudflare_zones" DROP COLUMN "server_id";
)sql",
    R"sql(
ALTER TABLE "cloudflare_zones" ADD COLUMN "server_id" uuid NULL;
UPDATE cloudflare_zones z SET server_id = ( SELECT server_id FROM cloudflare_zone_servers s WHERE s.zone_id = z.zone_id LIMIT 1 );
ALTER TABLE "cloudflare_zones" ADD CONSTRAINT "cloudflare_zones_server_id_fkey" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE SET NULL;
CREATE INDEX "idx_cloudflare_zones_server_id" ON "cloudflare_zones" ("server_id");
DROP TABLE "cloudflare_zone_servers";
)sql"};

}  // namespace quorindale::migration
