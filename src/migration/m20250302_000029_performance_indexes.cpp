// Indexes of the alerting, insight, uptime, process and Proxmox lookups. The last two names are
// the indexes that the process and Proxmox tables were created with; on a database migrated in
// order those two statements do nothing.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250302_000029_performance_indexes{
    "m20250302_000029_performance_indexes",
    R"sql(
CREATE INDEX IF NOT EXISTS "idx_alert_rules_enabled" ON "alert_rules" ("enabled");
CREATE INDEX IF NOT EXISTS "idx_server_insights_server_type" ON "server_insights" ("server_id", "insight_type");
CREATE INDEX IF NOT EXISTS "idx_alert_events_triggered_at" ON "alert_events" ("triggered_at");
CREATE INDEX IF NOT EXISTS "idx_uptime_checks_monitor_is_up" ON "uptime_checks" ("monitor_id", "is_up", "time");
CREATE INDEX IF NOT EXISTS "idx_process_metrics_server_time" ON "process_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_proxmox_vms_server_time" ON "proxmox_vms" ("server_id", "time");
)sql",
    // Only the four indexes this migration introduces: the process and Proxmox (server_id, time)
    // indexes belong to those tables' own migrations, which stay applied when this one is reverted.
    R"sql(
DROP INDEX "idx_alert_rules_enabled";
DROP INDEX "idx_server_insights_server_type";
DROP INDEX "idx_alert_events_triggered_at";
DROP INDEX "idx_uptime_checks_monitor_is_up";
)sql",
};

}  // namespace quorindale::migration
