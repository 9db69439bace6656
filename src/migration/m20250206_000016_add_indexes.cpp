// Indexes of the monitoring queries. The first eight names are already taken by the indexes that
// the tables' own migrations create (the three host metric ones with time descending), so on a
// database migrated in order only the last three are new.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250206_000016_add_indexes{
    "m20250206_000016_add_indexes",
    R"sql(
CREATE INDEX IF NOT EXISTS "idx_metrics_server_time" ON "metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_disk_metrics_server_time" ON "disk_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_network_metrics_server_time" ON "network_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_docker_containers_server_time" ON "docker_containers" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_mysql_metrics_server_time" ON "mysql_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_nginx_metrics_server_time" ON "nginx_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_phpfpm_metrics_server_time" ON "phpfpm_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_postgres_metrics_server_time" ON "postgres_metrics" ("server_id", "time");
CREATE INDEX IF NOT EXISTS "idx_alert_events_rule_server_resolved" ON "alert_events" ("rule_id", "server_id", "resolved_at");
CREATE INDEX IF NOT EXISTS "idx_uptime_checks_monitor_time" ON "uptime_checks" ("monitor_id", "time");
CREATE INDEX IF NOT EXISTS "idx_alert_rule_channels_rule" ON "alert_rule_channels" ("rule_id");
)sql",
    // Only the three indexes this migration introduces. The other eight belong to the migrations
    // that created their tables, which stay applied when this one is reverted; dropping them here
    // would leave those tables without their query index.
    R"sql(
DROP INDEX "idx_alert_events_rule_server_resolved";
DROP INDEX "idx_uptime_checks_monitor_time";
DROP INDEX "idx_alert_rule_channels_rule";
)sql",
};

}  // namespace quorindale::migration
