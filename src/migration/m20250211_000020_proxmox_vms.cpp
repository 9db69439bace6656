// One row per virtual machine of a Proxmox host per agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Stores samples rather than current state: nothing makes vmid unique, so the same number recurs
// from report to report and may occur under several servers. Reads for one server over time use
// the first index. The second finds a vmid across servers, so such a query must also filter on
// server_id to stay within one host.
constinit const Migration m20250211_000020_proxmox_vms{
    "m20250211_000020_proxmox_vms",
    R"sql(
CREATE TABLE IF NOT EXISTS "proxmox_vms" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "vmid" bigint NOT NULL,
  "name" varchar NOT NULL,
  "status" varchar,
  "cpus" integer,
  "cpu_percent" double precision,
  "memory_max" bigint,
  "memory_used" bigint,
  "memory_percent" double precision,
  "disk_max" bigint,
  "disk_used" bigint,
  "net_in" bigint,
  "net_out" bigint,
  "uptime" bigint,
  "tags" varchar,
  CONSTRAINT "fk_proxmox_vms_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_proxmox_vms_server_time" ON "proxmox_vms" ("server_id", "time");
CREATE INDEX "idx_proxmox_vms_vmid" ON "proxmox_vms" ("vmid");
)sql",
    R"sql(
DROP TABLE "proxmox_vms";
)sql",
};

}  // namespace quorindale::migration
