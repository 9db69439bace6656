// The address to reach a server over SSH, when it is not its host name.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250214_000019_server_ssh_host{
    "m20250214_000019_server_ssh_host",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "ssh_host" varchar NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "ssh_host";
)sql",
};

}  // namespace quorindale::migration
