// The CrowdSec servers the server talks to: Local API address, machine account (the password in
// the encrypted credential form), optional SSH access to the same host.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260509_000033_crowdsec_servers{
    "m20260509_000033_crowdsec_servers",
    R"sql(
CREATE TABLE IF NOT EXISTS "crowdsec_servers" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar(255) NOT NULL,
  "lapi_url" varchar(500) NOT NULL,
  "machine_id" varchar(255) NOT NULL,
  "machine_password" varchar(500) NOT NULL,
  "verify_tls" bool NOT NULL DEFAULT TRUE,
  "ssh_host" varchar(255) NULL,
  "ssh_port" integer NOT NULL DEFAULT 22,
  "ssh_username" varchar(255) NULL,
  "enabled" bool NOT NULL DEFAULT TRUE,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "updated_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql",
    R"sql(
DROP TABLE "crowdsec_servers";
)sql"};

}  // namespace quorindale::migration
