// The latest certificate check of each host name a server serves; one row per server and host.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250217_000025_ssl_certificates{
    "m20250217_000025_ssl_certificates",
    R"sql(
CREATE TABLE IF NOT EXISTS "ssl_certificates" (
  "id" uuid NOT NULL PRIMARY KEY,
  "server_id" uuid NOT NULL,
  "hostname" varchar NOT NULL,
  "expires_at" timestamp with time zone NULL,
  "issuer" varchar NULL,
  "subject" varchar NULL,
  "days_remaining" integer NULL,
  "is_valid" bool NOT NULL DEFAULT FALSE,
  "error" varchar NULL,
  "last_checked" timestamp with time zone NOT NULL,
  CONSTRAINT "fk_ssl_certificates_server" FOREIGN KEY ("server_id") REFERENCES "servers" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_ssl_certificates_server_hostname" ON "ssl_certificates" ("server_id", "hostname");
CREATE INDEX "idx_ssl_certificates_server_id" ON "ssl_certificates" ("server_id");
)sql",
    R"sql(
DROP TABLE "ssl_certificates";
)sql",
};

}  // namespace quorindale::migration
