// Whether backups are watched for a server; NULL until someone sets it.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250215_000023_server_backup_enabled{
    "m20250215_000023_server_backup_enabled",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "backup_enabled" bool NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "backup_enabled";
)sql",
};

}  // namespace quorindale::migration
