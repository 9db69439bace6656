// Whether VAT applies to a server's billing; every server starts with it applying.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260510_000041_billing_vat_flag{
    "m20260510_000041_billing_vat_flag",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "billing_vat_applicable" bool NOT NULL DEFAULT TRUE;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "billing_vat_applicable";
)sql"};

}  // namespace quorindale::migration
