// Indexes for the command queue's per-server lookups by status and expiry, and by type and status.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260615_000047_performance_indexes_pt2{
    "m20260615_000047_performance_indexes_pt2",
    R"sql(
CREATE INDEX IF NOT EXISTS "idx_commands_server_status_expires" ON "commands" ("server_id", "status", "expires_at");
CREATE INDEX IF NOT EXISTS "idx_commands_server_type_status" ON "commands" ("server_id", "command_type", "status");
)sql",
    R"sql(
DROP INDEX "idx_commands_server_status_expires";
DROP INDEX "idx_commands_server_type_status";
)sql"};

}  // namespace quorindale::migration
