// Where alert notifications go: channels, the rule-to-channel links and browser push
// subscriptions. The client_id foreign keys stay unnamed; a later migration renames them by
// PostgreSQL's default names.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Adds the delivery side of alerting on top of the clients and alert_rules tables, which must
// exist first. The pair key of the link table lets a rule use many channels and a channel serve
// many rules, but refuses the same pair twice; deleting either end removes the link and leaves the
// other end alone. That key starts with rule_id, so it does not help a search by channel alone. A
// push endpoint is unique across all clients, so registering it again needs an update, not a
// second insert.
constinit const Migration m20250201_000002_notification_channels{
    "m20250201_000002_notification_channels",
    R"sql(
CREATE TABLE IF NOT EXISTS "notification_channels" (
  "id" uuid NOT NULL PRIMARY KEY,
  "client_id" uuid NULL,
  "name" varchar NOT NULL,
  "channel_type" varchar NOT NULL,
  "config" jsonb NOT NULL,
  "enabled" bool NOT NULL DEFAULT TRUE,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY ("client_id") REFERENCES "clients" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_notification_channels_client" ON "notification_channels" ("client_id");
CREATE TABLE IF NOT EXISTS "alert_rule_channels" (
  "rule_id" uuid NOT NULL,
  "channel_id" uuid NOT NULL,
  PRIMARY KEY ("rule_id", "channel_id"),
  FOREIGN KEY ("rule_id") REFERENCES "alert_rules" ("id") ON DELETE CASCADE,
  FOREIGN KEY ("channel_id") REFERENCES "notification_channels" ("id") ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS "push_subscriptions" (
  "id" uuid NOT NULL PRIMARY KEY,
  "client_id" uuid NULL,
  "user_agent" varchar NULL,
  "endpoint" text NOT NULL UNIQUE,
  "p256dh" text NOT NULL,
  "auth" text NOT NULL,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  FOREIGN KEY ("client_id") REFERENCES "clients" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_push_subscriptions_client" ON "push_subscriptions" ("client_id");
)sql",
    R"sql(
DROP TABLE "push_subscriptions";
DROP TABLE "alert_rule_channels";
DROP TABLE "notification_channels";
)sql",
};

}  // namespace quorindale::migration
