// Agents' reports get a receipt, written in the transaction that stores the report: a report whose
// COMMIT answer was lost is looked up by its receipt once the transaction can no longer commit,
// and a report resent byte for byte by the same server is recognised by the body's digest and not
// stored twice. Receipts are kept for a day (the retention cycle deletes older ones).
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20261218_000058_report_receipts{
    "m20261218_000058_report_receipts",
    R"sql(
CREATE TABLE "report_receipts" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL REFERENCES "servers" ("id") ON DELETE CASCADE,
  "body_digest" bytea NOT NULL,
  "stored_at" timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX "report_receipts_server_body_key" ON "report_receipts" ("server_id", "body_digest");
CREATE INDEX "idx_report_receipts_stored_at" ON "report_receipts" ("stored_at");
)sql",
    R"sql(
DROP TABLE "report_receipts";
)sql",
};

}  // namespace quorindale::migration
