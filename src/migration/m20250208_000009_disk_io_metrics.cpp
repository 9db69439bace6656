// Per-disk read and write counters.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Extends disk_metrics in place. The columns are nullable without a default, so rows stored
// earlier read NULL, not zero. Reverting discards the collected counters but keeps the rows and
// their space figures.
constinit const Migration m20250208_000009_disk_io_metrics{
    "m20250208_000009_disk_io_metrics",
    R"sql(
ALTER TABLE "disk_metrics" ADD COLUMN "read_bytes" bigint NULL;
ALTER TABLE "disk_metrics" ADD COLUMN "write_bytes" bigint NULL;
ALTER TABLE "disk_metrics" ADD COLUMN "read_ops" bigint NULL;
ALTER TABLE "disk_metrics" ADD COLUMN "write_ops" bigint NULL;
)sql",
    R"sql(
ALTER TABLE "disk_metrics" DROP COLUMN "read_bytes";
ALTER TABLE "disk_metrics" DROP COLUMN "write_bytes";
ALTER TABLE "disk_metrics" DROP COLUMN "read_ops";
ALTER TABLE "disk_metrics" DROP COLUMN "write_ops";
)sql",
};

}  // namespace quorindale::migration
