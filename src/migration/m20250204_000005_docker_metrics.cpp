// One row per Docker container per agent report.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Keeps container readings as history: a report with three containers adds three rows with the
// same time. The container id therefore repeats from report to report and must not be made unique;
// its own index finds a container without knowing the server. Figures may be NULL, which keeps an
// absent reading distinct from zero.
constinit const Migration m20250204_000005_docker_metrics{
    "m20250204_000005_docker_metrics",
    R"sql(
CREATE TABLE IF NOT EXISTS "docker_containers" (
  "id" uuid NOT NULL PRIMARY KEY,
  "time" timestamp with time zone NOT NULL,
  "server_id" uuid NOT NULL,
  "container_id" varchar NOT NULL,
  "container_name" varchar NOT NULL,
  "image" varchar,
  "state" varchar,
  "status" varchar,
  "cpu_percent" double precision,
  "memory_used" bigint,
  "memory_limit" bigint,
  "memory_percent" double precision,
  "network_rx" bigint,
  "network_tx" bigint,
  "block_read" bigint,
  "block_write" bigint,
  "pids" bigint,
  CONSTRAINT "fk_docker_containers_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_docker_containers_server_time" ON "docker_containers" ("server_id", "time");
CREATE INDEX "idx_docker_containers_container_id" ON "docker_containers" ("container_id");
)sql",
    R"sql(
DROP TABLE "docker_containers";
)sql",
};

}  // namespace quorindale::migration
