// Second factors: a TOTP secret (encrypted credential form) and switch per user, WebAuthn passkeys,
// one-time recovery codes (hashes only), and the organisation's demand for a second factor.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Adds the storage for second factors, with both switches defaulting to false, so existing users
// and organisations get a valid value and nothing is demanded of them. The secret and its switch
// are separate columns, so a secret can be stored while totp_enabled is still false. A passkey's
// credential_id is unique across the whole table, not per user, so one credential leads to at most
// one account. A recovery code has its own used_at, so a spent code can be marked and its row
// kept. Deleting a user deletes their passkeys and codes.
constinit const Migration m20260822_000055_two_factor_auth{
    "m20260822_000055_two_factor_auth",
    R"sql(
ALTER TABLE "users" ADD COLUMN "totp_secret" varchar NULL, ADD COLUMN "totp_enabled" bool NOT NULL DEFAULT false;
CREATE TABLE IF NOT EXISTS "user_passkeys" (
  "id" uuid NOT NULL PRIMARY KEY,
  "user_id" uuid NOT NULL,
  "credential_id" varchar NOT NULL,
  "public_key_der" bytea NOT NULL,
  "counter" integer NOT NULL DEFAULT 0,
  "label" varchar NOT NULL,
  "transports" json NULL,
  "created_at" timestamp with time zone NOT NULL,
  FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_user_passkeys_user_id" ON "user_passkeys" ("user_id");
CREATE UNIQUE INDEX "idx_user_passkeys_credential_id" ON "user_passkeys" ("credential_id");
CREATE TABLE IF NOT EXISTS "user_recovery_codes" (
  "id" uuid NOT NULL PRIMARY KEY,
  "user_id" uuid NOT NULL,
  "code_hash" varchar NOT NULL,
  "used_at" timestamp with time zone NULL,
  "created_at" timestamp with time zone NOT NULL,
  FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE
);
CREATE INDEX "idx_user_recovery_codes_user_id" ON "user_recovery_codes" ("user_id");
ALTER TABLE "organizations" ADD COLUMN "require2fa" bool NOT NULL DEFAULT false;
)sql",
    R"sql(
ALTER TABLE "organizations" DROP COLUMN "require2fa";
DROP TABLE "user_recovery_codes";
DROP TABLE "user_passkeys";
ALTER TABLE "users" DROP COLUMN "totp_enabled", DROP COLUMN "totp_secret";
)sql"};

}  // namespace quorindale::migration
