// Removes the retired IP threat tables. No migration of the list creates them, so each drop is
// conditional; their data is not kept and the down brings nothing back.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260401_000031_drop_ip_threat_tables{
    "m20260401_000031_drop_ip_threat_tables",
    R"sql(
DROP TABLE IF EXISTS "ip_threat_events";
DROP TABLE IF EXISTS "ip_threat_scores";
)sql",
    ""};

}  // namespace quorindale::migration
