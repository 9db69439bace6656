// Removes the uptime monitoring tables, the referencing tables before uptime_monitors. Their data
// is not kept and the down brings nothing back.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260401_000032_drop_uptime_tables{
    "m20260401_000032_drop_uptime_tables",
    R"sql(
DROP TABLE IF EXISTS "uptime_monitor_channels";
DROP TABLE IF EXISTS "uptime_checks";
DROP TABLE IF EXISTS "uptime_monitors";
)sql",
    ""};

}  // namespace quorindale::migration
