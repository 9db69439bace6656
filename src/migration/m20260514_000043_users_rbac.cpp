// User accounts, their memberships in clients with a role, and the optional restriction of a
// membership to single servers or server groups.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Builds a chain from users to memberships to resource scopes. Deleting a user or a client removes
// the memberships, and these take their scopes with them. The unique index on user_id and
// client_id gives a user one role per client. The down drops the tables from the end of the chain,
// because PostgreSQL refuses to drop a table that another still references.
constinit const Migration m20260514_000043_users_rbac{
    "m20260514_000043_users_rbac",
    R"sql(
CREATE TABLE IF NOT EXISTS "users" (
  "id" uuid NOT NULL PRIMARY KEY,
  "username" varchar(64) NOT NULL UNIQUE,
  "email" varchar(255) NULL UNIQUE,
  "display_name" varchar(128) NULL,
  "password_hash" text NOT NULL,
  "is_global_admin" bool NOT NULL DEFAULT FALSE,
  "is_active" bool NOT NULL DEFAULT TRUE,
  "must_reset_password" bool NOT NULL DEFAULT TRUE,
  "password_changed_at" timestamp with time zone NULL,
  "last_login_at" timestamp with time zone NULL,
  "token_version" integer NOT NULL DEFAULT 1,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  "updated_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS "user_client_memberships" (
  "id" uuid NOT NULL PRIMARY KEY,
  "user_id" uuid NOT NULL,
  "client_id" uuid NOT NULL,
  "role" varchar(16) NOT NULL,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "fk_ucm_user" FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE,
  CONSTRAINT "fk_ucm_client" FOREIGN KEY ("client_id") REFERENCES "clients" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_ucm_user_client" ON "user_client_memberships" ("user_id", "client_id");
CREATE INDEX "idx_ucm_user" ON "user_client_memberships" ("user_id");
CREATE INDEX "idx_ucm_client" ON "user_client_memberships" ("client_id");
ALTER TABLE user_client_memberships ADD CONSTRAINT user_client_memberships_role_check CHECK (role IN ('admin','editor','viewer'));
CREATE TABLE IF NOT EXISTS "user_resource_scopes" (
  "id" uuid NOT NULL PRIMARY KEY,
  "membership_id" uuid NOT NULL,
  "scope_type" varchar(16) NOT NULL,
  "resource_id" uuid NOT NULL,
  "created_at" timestamp with time zone NOT NULL DEFAULT CURRENT_TIMESTAMP,
  CONSTRAINT "fk_urs_membership" FOREIGN KEY ("membership_id")
    REFERENCES "user_client_memberships" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_urs_unique" ON "user_resource_scopes" ("membership_id", "scope_type", "resource_id");
CREATE INDEX "idx_urs_membership" ON "user_resource_scopes" ("membership_id");
ALTER TABLE user_resource_scopes ADD CONSTRAINT user_resource_scopes_scope_type_check CHECK (scope_type IN ('server','server_group'));
)sql",
    R"sql(
DROP TABLE "user_resource_scopes";
DROP TABLE "user_client_memberships";
DROP TABLE "users";
)sql"};

}  // namespace quorindale::migration
