// Whether a firewall plan blocks ping; existing plans do not.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260818_000052_firewall_block_ping{
    "m20260818_000052_firewall_block_ping",
    R"sql(
ALTER TABLE "firewall_plans" ADD COLUMN "block_ping" bool NOT NULL DEFAULT false;
)sql",
    R"sql(
ALTER TABLE "firewall_plans" DROP COLUMN "block_ping";
)sql"};

}  // namespace quorindale::migration
