// Lets insight kinds be up to 255 characters long.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260509_000034_widen_insight_type{
    "m20260509_000034_widen_insight_type",
    R"sql(
ALTER TABLE "server_insights" ALTER COLUMN "insight_type" TYPE varchar(255), ALTER COLUMN "insight_type" SET NOT NULL;
)sql",
    R"sql(
ALTER TABLE "server_insights" ALTER COLUMN "insight_type" TYPE varchar(100), ALTER COLUMN "insight_type" SET NOT NULL;
)sql"};

}  // namespace quorindale::migration
