// Which notification channels hear about an uptime monitor, and the monitor's last known status.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Adds a nullable status to the existing monitors, which hold NULL until one is written, and a
// link table between monitors and channels. The two-column primary key allows a channel once per
// monitor, and deleting either side removes the link but not the other side.
constinit const Migration m20250218_000026_uptime_notifications{
    "m20250218_000026_uptime_notifications",
    R"sql(
ALTER TABLE "uptime_monitors" ADD COLUMN "last_status" bool;
CREATE TABLE IF NOT EXISTS "uptime_monitor_channels" (
  "monitor_id" uuid NOT NULL,
  "channel_id" uuid NOT NULL,
  PRIMARY KEY ("monitor_id", "channel_id"),
  CONSTRAINT "fk_uptime_monitor_channel_monitor" FOREIGN KEY ("monitor_id") REFERENCES "uptime_monitors" ("id") ON DELETE CASCADE,
  CONSTRAINT "fk_uptime_monitor_channel_channel" FOREIGN KEY ("channel_id") REFERENCES "notification_channels" ("id") ON DELETE CASCADE
);
)sql",
    R"sql(
DROP TABLE "uptime_monitor_channels";
ALTER TABLE "uptime_monitors" DROP COLUMN "last_status";
)sql",
};

}  // namespace quorindale::migration
