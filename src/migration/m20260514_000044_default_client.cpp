// Every server belongs to a client from here on: make sure one client exists, give the servers
// without one the oldest client, then forbid NULL. The down only lifts the NOT NULL rule.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260514_000044_default_client{
    "m20260514_000044_default_client",
    R"sql(
INSERT INTO clients (id, name, retention_days, created_at) SELECT gen_random_uuid(), '__default__', 30, NOW() WHERE NOT EXISTS (SELECT 1 FROM clients);
UPDATE servers SET client_id = (SELECT id FROM clients ORDER BY created_at ASC LIMIT 1) WHERE client_id IS NULL;
ALTER TABLE "servers" ALTER COLUMN "client_id" TYPE uuid, ALTER COLUMN "client_id" SET NOT NULL;
)sql",
    R"sql(
ALTER TABLE "servers" ALTER COLUMN "client_id" TYPE uuid, ALTER COLUMN "client_id" DROP NOT NULL;
)sql"};

}  // namespace quorindale::migration
