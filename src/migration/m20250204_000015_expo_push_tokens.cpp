// Push tokens of the mobile app's devices. user_id is deliberately not a foreign key.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250204_000015_expo_push_tokens{
    "m20250204_000015_expo_push_tokens",
    R"sql(
CREATE TABLE IF NOT EXISTS "expo_push_tokens" (
  "id" uuid NOT NULL PRIMARY KEY,
  "token" varchar NOT NULL UNIQUE,
  "user_id" uuid NULL,
  "device_name" varchar NULL,
  "platform" varchar NULL,
  "enabled" bool NOT NULL DEFAULT TRUE,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "last_used_at" timestamp with time zone NULL
);
CREATE INDEX "idx_expo_push_tokens_token" ON "expo_push_tokens" ("token");
)sql",
    R"sql(
DROP TABLE "expo_push_tokens";
)sql",
};

}  // namespace quorindale::migration
