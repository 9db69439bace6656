// What the agent tells about itself: its version and the host's IP addresses.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250202_000003_server_agent_info{
    "m20250202_000003_server_agent_info",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "agent_version" varchar NULL;
ALTER TABLE "servers" ADD COLUMN "ip_addresses" json NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "agent_version";
ALTER TABLE "servers" DROP COLUMN "ip_addresses";
)sql",
};

}  // namespace quorindale::migration
