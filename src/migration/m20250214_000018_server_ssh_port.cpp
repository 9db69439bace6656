// The SSH port of a server, when it is not 22.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250214_000018_server_ssh_port{
    "m20250214_000018_server_ssh_port",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "ssh_port" smallint NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "ssh_port";
)sql",
};

}  // namespace quorindale::migration
