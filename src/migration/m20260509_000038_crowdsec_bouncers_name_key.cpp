// A bouncer is identified within its CrowdSec server by its name, no longer by its Local API id.
//
// Names that are missing become the empty name. Before the per-server unique index is built, rows
// that share (server_id, name) are resolved: the row fetched last is kept (then the one created
// last on the CrowdSec side, then the highest Local API id), the others are dropped. These rows are
// a cache that the next synchronisation refills, and without the clean-up the index would refuse
// to build and start-up would fail on every attempt.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260509_000038_crowdsec_bouncers_name_key{
    "m20260509_000038_crowdsec_bouncers_name_key",
    R"sql(
ALTER TABLE crowdsec_bouncers DROP CONSTRAINT IF EXISTS uq_crowdsec_bouncers_server_lapi;
DROP INDEX IF EXISTS uq_crowdsec_bouncers_server_lapi;
ALTER TABLE crowdsec_bouncers ALTER COLUMN lapi_id DROP NOT NULL;
UPDATE crowdsec_bouncers SET name = '' WHERE name IS NULL;
DELETE FROM crowdsec_bouncers b
  USING (
    SELECT id, row_number() OVER (
             PARTITION BY server_id, name
             ORDER BY fetched_at DESC, created_at_remote DESC NULLS LAST, lapi_id DESC NULLS LAST, id DESC
           ) AS rank
      FROM crowdsec_bouncers
  ) ranked
  WHERE b.id = ranked.id AND ranked.rank > 1;
ALTER TABLE crowdsec_bouncers ALTER COLUMN name SET NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_crowdsec_bouncers_server_name ON crowdsec_bouncers (server_id, name);
)sql",
    R"sql(
DROP INDEX IF EXISTS uq_crowdsec_bouncers_server_name;
DELETE FROM crowdsec_bouncers WHERE lapi_id IS NULL;
ALTER TABLE crowdsec_bouncers ALTER COLUMN lapi_id SET NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_crowdsec_bouncers_server_lapi ON crowdsec_bouncers (server_id, lapi_id);
)sql"};

}  // namespace quorindale::migration
