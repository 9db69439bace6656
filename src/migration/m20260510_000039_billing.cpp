// Per-server billing figures (tax-inclusive amounts and a note) and the application settings table.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Adds nullable amounts to servers, so a figure nobody entered (NULL) stays distinct from an
// amount of 0, and creates a table holding one JSON value per key. The value column refuses SQL
// NULL but accepts a JSON null. The down deletes the stored settings as well as the billing
// figures.
constinit const Migration m20260510_000039_billing{
    "m20260510_000039_billing",
    R"sql(
ALTER TABLE "servers"
  ADD COLUMN "billing_cost_server_ttc" double precision NULL,
  ADD COLUMN "billing_cost_maintenance_ttc" double precision NULL,
  ADD COLUMN "billing_cost_extra_ttc" double precision NULL,
  ADD COLUMN "billing_revenue_ttc" double precision NULL,
  ADD COLUMN "billing_notes" text NULL;
CREATE TABLE IF NOT EXISTS "app_settings" (
  "key" varchar(100) NOT NULL PRIMARY KEY,
  "value" jsonb NOT NULL,
  "updated_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql",
    R"sql(
DROP TABLE "app_settings";
ALTER TABLE "servers"
  DROP COLUMN "billing_cost_server_ttc",
  DROP COLUMN "billing_cost_maintenance_ttc",
  DROP COLUMN "billing_cost_extra_ttc",
  DROP COLUMN "billing_revenue_ttc",
  DROP COLUMN "billing_notes";
)sql"};

}  // namespace quorindale::migration
