// Indexes for the CrowdSec status look-ups: a process's latest rows on one server, and a server's
// machines by address.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260615_000048_crowdsec_status_perf{
    "m20260615_000048_crowdsec_status_perf",
    R"sql(
CREATE INDEX IF NOT EXISTS idx_process_metrics_name_server_time ON process_metrics (name, server_id, time DESC);
CREATE INDEX IF NOT EXISTS idx_crowdsec_machines_server_ip ON crowdsec_machines (server_id, ip_address);
)sql",
    R"sql(
DROP INDEX IF EXISTS idx_process_metrics_name_server_time;
DROP INDEX IF EXISTS idx_crowdsec_machines_server_ip;
)sql"};

}  // namespace quorindale::migration
