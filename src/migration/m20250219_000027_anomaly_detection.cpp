// Per-rule anomaly detection: the switch and the sigma it uses.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20250219_000027_anomaly_detection{
    "m20250219_000027_anomaly_detection",
    R"sql(
ALTER TABLE "alert_rules" ADD COLUMN "use_anomaly_detection" bool NOT NULL DEFAULT FALSE;
ALTER TABLE "alert_rules" ADD COLUMN "anomaly_sigma" real DEFAULT 3;
)sql",
    R"sql(
ALTER TABLE "alert_rules" DROP COLUMN "anomaly_sigma";
ALTER TABLE "alert_rules" DROP COLUMN "use_anomaly_detection";
)sql",
};

}  // namespace quorindale::migration
