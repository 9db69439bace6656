// Every server belongs to a client from here on: make sure one client exists, give the servers
// without one the oldest client, then forbid NULL. The down only lifts the NOT NULL rule.
//
// Servers without a client may share a host name (NULLs never collide in the per-client host name
// index), but the oldest client holds each name once. Before they move, every such server whose
// name that client already holds, or an older server without a client holds too, keeps its name
// with its id appended, so the move cannot fail on the index and no server is lost.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260514_000044_default_client{
    "m20260514_000044_default_client",
    R"sql(
INSERT INTO clients (id, name, retention_days, created_at) SELECT gen_random_uuid(), '__default__', 30, NOW() WHERE NOT EXISTS (SELECT 1 FROM clients);
WITH oldest AS (SELECT id FROM clients ORDER BY created_at ASC, id ASC LIMIT 1),
orphans AS (
  SELECT s.id,
         row_number() OVER (PARTITION BY s.hostname ORDER BY s.created_at, s.id) > 1
           OR EXISTS (SELECT 1 FROM servers t JOIN oldest o ON t.client_id = o.id WHERE t.hostname = s.hostname) AS taken
    FROM servers s WHERE s.client_id IS NULL)
UPDATE servers s SET hostname = s.hostname || ' (' || s.id || ')' FROM orphans WHERE orphans.id = s.id AND orphans.taken;
UPDATE servers SET client_id = (SELECT id FROM clients ORDER BY created_at ASC, id ASC LIMIT 1) WHERE client_id IS NULL;
ALTER TABLE "servers" ALTER COLUMN "client_id" TYPE uuid, ALTER COLUMN "client_id" SET NOT NULL;
)sql",
    R"sql(
ALTER TABLE "servers" ALTER COLUMN "client_id" TYPE uuid, ALTER COLUMN "client_id" DROP NOT NULL;
)sql"};

}  // namespace quorindale::migration
