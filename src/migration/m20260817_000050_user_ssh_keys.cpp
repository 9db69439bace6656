// SSH keys move from the servers rows into a key store owned by users; a server points at the key
// it uses.
//
// Owner of a copied key: the earliest admin member of the server's organisation, else its earliest
// member of any role, else the earliest global administrator (who can reach every server anyway).
// Where no user at all can own it, the key is kept, unchanged, in ssh_keys_unowned (created only
// when needed) instead of being dropped with its column; the down puts such keys back.
//
// A key stored without a fingerprint gets the SHA-256 hex of its stored text, the form the key store
// uses, so keys without a fingerprint stay apart: only identical texts share a row.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260817_000050_user_ssh_keys{
    "m20260817_000050_user_ssh_keys",
    R"sql(
CREATE TABLE "ssh_keys" (
  "id" uuid NOT NULL PRIMARY KEY,
  "user_id" uuid NOT NULL,
  "name" varchar NOT NULL,
  "ssh_private_key" text NOT NULL,
  "ssh_key_fingerprint" varchar(64) NOT NULL,
  "ssh_key_format" varchar NOT NULL,
  "created_at" timestamp with time zone NOT NULL,
  "updated_at" timestamp with time zone NOT NULL,
  FOREIGN KEY ("user_id") REFERENCES "users" ("id") ON DELETE CASCADE
);
CREATE UNIQUE INDEX "idx_ssh_keys_user_fingerprint" ON "ssh_keys" ("user_id", "ssh_key_fingerprint");
ALTER TABLE "servers"
  ADD COLUMN "ssh_key_id" uuid NULL,
  ADD CONSTRAINT "fk_servers_ssh_key" FOREIGN KEY ("ssh_key_id") REFERENCES "ssh_keys" ("id") ON DELETE SET NULL;
DO $$
DECLARE
  r RECORD;
  new_key_id UUID;
  owner_id UUID;
  key_fingerprint TEXT;
BEGIN
  FOR r IN
    SELECT id, organization_id, hostname, ssh_private_key, ssh_key_fingerprint, ssh_key_added_at
      FROM servers WHERE ssh_private_key IS NOT NULL
     ORDER BY created_at, id
  LOOP
    SELECT uom.user_id INTO owner_id
      FROM user_organization_memberships uom
     WHERE uom.organization_id = r.organization_id
     ORDER BY CASE WHEN uom.role = 'admin' THEN 0 ELSE 1 END,
              uom.created_at ASC
     LIMIT 1;
    IF owner_id IS NULL THEN
      SELECT u.id INTO owner_id
        FROM users u
       WHERE u.is_global_admin
       ORDER BY u.is_active DESC, u.created_at ASC, u.id
       LIMIT 1;
    END IF;
    IF owner_id IS NULL THEN
      IF to_regclass('ssh_keys_unowned') IS NULL THEN
        CREATE TABLE ssh_keys_unowned (
          server_id uuid NOT NULL PRIMARY KEY REFERENCES servers (id) ON DELETE CASCADE,
          hostname varchar NOT NULL,
          ssh_private_key text NOT NULL,
          ssh_key_fingerprint varchar(64) NULL,
          ssh_key_added_at timestamp with time zone NULL,
          kept_at timestamp with time zone NOT NULL DEFAULT NOW()
        );
      END IF;
      INSERT INTO ssh_keys_unowned (server_id, hostname, ssh_private_key, ssh_key_fingerprint, ssh_key_added_at)
        VALUES (r.id, r.hostname, r.ssh_private_key, r.ssh_key_fingerprint, r.ssh_key_added_at);
      CONTINUE;
    END IF;
    key_fingerprint := COALESCE(NULLIF(r.ssh_key_fingerprint, ''),
                                encode(sha256(convert_to(r.ssh_private_key, 'UTF8')), 'hex'));
    new_key_id := gen_random_uuid();
    INSERT INTO ssh_keys (id, user_id, name, ssh_private_key, ssh_key_fingerprint, ssh_key_format, created_at, updated_at)
      VALUES (new_key_id, owner_id, r.hostname, r.ssh_private_key, key_fingerprint, 'unknown',
              COALESCE(r.ssh_key_added_at, NOW()), NOW())
      ON CONFLICT (user_id, ssh_key_fingerprint) DO UPDATE SET name = ssh_keys.name
      RETURNING id INTO new_key_id;
    UPDATE servers SET ssh_key_id = new_key_id WHERE id = r.id;
  END LOOP;
END $$;
ALTER TABLE "servers"
  DROP COLUMN "ssh_private_key",
  DROP COLUMN "ssh_key_fingerprint",
  DROP COLUMN "ssh_key_added_at";
)sql",
    R"sql(
ALTER TABLE "servers"
  ADD COLUMN "ssh_private_key" text NULL,
  ADD COLUMN "ssh_key_fingerprint" varchar(64) NULL,
  ADD COLUMN "ssh_key_added_at" timestamp with time zone NULL;
DO $$
BEGIN
  IF to_regclass('ssh_keys_unowned') IS NOT NULL THEN
    UPDATE servers s
       SET ssh_private_key = k.ssh_private_key,
           ssh_key_fingerprint = k.ssh_key_fingerprint,
           ssh_key_added_at = k.ssh_key_added_at
      FROM ssh_keys_unowned k
     WHERE k.server_id = s.id;
    DROP TABLE ssh_keys_unowned;
  END IF;
END $$;
ALTER TABLE "servers" DROP COLUMN "ssh_key_id";
DROP TABLE "ssh_keys";
)sql"};

}  // namespace quorindale::migration
