// The host name under which a server's snapshots appear on its Kopia server.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250212_000022_server_kopia_hostname{
    "m20250212_000022_server_kopia_hostname",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "kopia_hostname" varchar NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "kopia_hostname";
)sql",
};

}  // namespace quorindale::migration
