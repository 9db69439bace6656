// Overhead costs that belong to no single server.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Creates a table without a foreign key, so deleting a server leaves its rows alone; the amount is
// required, but names are not unique and two entries may share one.
constinit const Migration m20260510_000040_billing_overhead{
    "m20260510_000040_billing_overhead",
    R"sql(
CREATE TABLE IF NOT EXISTS "billing_overhead" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar(255) NOT NULL,
  "amount_ttc" double precision NOT NULL,
  "notes" text NULL,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "updated_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql",
    R"sql(
DROP TABLE "billing_overhead";
)sql"};

}  // namespace quorindale::migration
