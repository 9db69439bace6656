// Firewall plans with their ordered rules, the addresses each user whitelists, and on each server
// its plan and the state of the last attempt to apply it.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260817_000051_firewall{
    "m20260817_000051_firewall",
    R"sql(
CREATE TABLE IF NOT EXISTS "firewall_plans" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar(100) NOT NULL,
  "description" text NULL,
  "default_policy" varchar(10) NOT NULL DEFAULT 'drop',
  "created_at" timestamp with time zone NOT NULL,
  "updated_at" timestamp with time zone NOT NULL
);
CREATE TABLE IF NOT EXISTS "firewall_rules" (
  "id" uuid NOT NULL PRIMARY KEY,
  "firewall_plan_id" uuid NOT NULL,
  "port" varchar(20) NULL,
  "protocol" varchar(5) NULL,
  "direction" varchar(5) NOT NULL,
  "source" varchar(50) NULL,
  "action" varchar(10) NOT NULL,
  "position" integer NOT NULL,
  "description" varchar(255) NULL,
  "created_at" timestamp with time zone NOT NULL,
  CONSTRAINT "fk_firewall_rules_plan" FOREIGN KEY ("firewall_plan_id")
    REFERENCES "firewall_plans" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_firewall_rules_plan_position" ON "firewall_rules" ("firewall_plan_id", "position");
CREATE TABLE IF NOT EXISTS "user_whitelist_ips" (
  "id" uuid NOT NULL PRIMARY KEY,
  "user_id" uuid NOT NULL,
  "ip_address" varchar(50) NOT NULL,
  "label" varchar(100) NULL,
  "created_at" timestamp with time zone NOT NULL,
  CONSTRAINT "fk_user_whitelist_ips_user" FOREIGN KEY ("user_id")
    REFERENCES "users" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_user_whitelist_ips_user_ip" ON "user_whitelist_ips" ("user_id", "ip_address");
ALTER TABLE "servers" ADD COLUMN "firewall_plan_id" uuid NULL;
ALTER TABLE "servers" ADD COLUMN "firewall_status" varchar(20) NULL;
ALTER TABLE "servers" ADD COLUMN "firewall_last_applied_at" timestamp with time zone NULL;
ALTER TABLE "servers" ADD COLUMN "firewall_last_error" text NULL;
ALTER TABLE "servers" ADD CONSTRAINT "fk_servers_firewall_plan" FOREIGN KEY ("firewall_plan_id")
  REFERENCES "firewall_plans" ("id") ON DELETE SET NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP CONSTRAINT "fk_servers_firewall_plan";
ALTER TABLE "servers" DROP COLUMN "firewall_last_error";
ALTER TABLE "servers" DROP COLUMN "firewall_last_applied_at";
ALTER TABLE "servers" DROP COLUMN "firewall_status";
ALTER TABLE "servers" DROP COLUMN "firewall_plan_id";
DROP TABLE "user_whitelist_ips";
DROP TABLE "firewall_rules";
DROP TABLE "firewall_plans";
)sql"};

}  // namespace quorindale::migration
