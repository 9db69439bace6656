// The services the agent found on the host.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250210_000011_detected_services{
    "m20250210_000011_detected_services",
    R"sql(
ALTER TABLE "servers" ADD COLUMN "detected_services" json NULL;
)sql",
    R"sql(
ALTER TABLE "servers" DROP COLUMN "detected_services";
)sql",
};

}  // namespace quorindale::migration
