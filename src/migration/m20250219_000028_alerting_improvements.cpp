// Rule severity and re-notification interval; acknowledgement, snooze and last notification of
// alert events.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Extends two existing tables without a separate fill step. The NOT NULL columns of alert_rules
// carry defaults, so rules already present become 'warning' with interval 0, while the four
// columns of alert_events start as NULL. No check limits severity to known words; only its 16
// characters are enforced. The down discards whatever the six columns held.
constinit const Migration m20250219_000028_alerting_improvements{
    "m20250219_000028_alerting_improvements",
    R"sql(
ALTER TABLE "alert_rules" ADD COLUMN "severity" varchar(16) NOT NULL DEFAULT 'warning';
ALTER TABLE "alert_rules" ADD COLUMN "re_notify_interval_seconds" integer NOT NULL DEFAULT 0;
ALTER TABLE "alert_events" ADD COLUMN "acknowledged_at" timestamp with time zone;
ALTER TABLE "alert_events" ADD COLUMN "acknowledged_by" varchar(255);
ALTER TABLE "alert_events" ADD COLUMN "snoozed_until" timestamp with time zone;
ALTER TABLE "alert_events" ADD COLUMN "last_notified_at" timestamp with time zone;
)sql",
    R"sql(
ALTER TABLE "alert_events" DROP COLUMN "last_notified_at";
ALTER TABLE "alert_events" DROP COLUMN "snoozed_until";
ALTER TABLE "alert_events" DROP COLUMN "acknowledged_by";
ALTER TABLE "alert_events" DROP COLUMN "acknowledged_at";
ALTER TABLE "alert_rules" DROP COLUMN "re_notify_interval_seconds";
ALTER TABLE "alert_rules" DROP COLUMN "severity";
)sql",
};

}  // namespace quorindale::migration
