// Kopia repository servers the system connects to. The password is stored encrypted by the
// code that writes it; the column itself is plain text.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250212_000021_kopia_servers{
    "m20250212_000021_kopia_servers",
    R"sql(
CREATE TABLE IF NOT EXISTS "kopia_servers" (
  "id" uuid NOT NULL PRIMARY KEY,
  "name" varchar(255) NOT NULL,
  "url" varchar(500) NOT NULL,
  "username" varchar(255) NOT NULL,
  "password" varchar(500) NOT NULL,
  "enabled" bool NOT NULL DEFAULT TRUE,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "updated_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql",
    R"sql(
DROP TABLE "kopia_servers";
)sql",
};

}  // namespace quorindale::migration
