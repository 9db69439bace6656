// Each server's own SSH access: private key (encrypted credential form), user name, fingerprint
// and the time the key was added.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260614_000045_server_ssh_keys{
    "m20260614_000045_server_ssh_keys",
    R"sql(
ALTER TABLE "servers"
  ADD COLUMN "ssh_private_key" text NULL,
  ADD COLUMN "ssh_username" varchar NULL,
  ADD COLUMN "ssh_key_fingerprint" varchar(64) NULL,
  ADD COLUMN "ssh_key_added_at" timestamp with time zone NULL;
)sql",
    R"sql(
ALTER TABLE "servers"
  DROP COLUMN "ssh_private_key",
  DROP COLUMN "ssh_username",
  DROP COLUMN "ssh_key_fingerprint",
  DROP COLUMN "ssh_key_added_at";
)sql"};

}  // namespace quorindale::migration
