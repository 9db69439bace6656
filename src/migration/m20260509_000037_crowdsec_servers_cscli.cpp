// How each CrowdSec server's command line is reached (locally or over SSH) and which program it is.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260509_000037_crowdsec_servers_cscli{
    "m20260509_000037_crowdsec_servers_cscli",
    R"sql(
ALTER TABLE "crowdsec_servers" ADD COLUMN "cscli_mode" text NOT NULL DEFAULT 'local';
ALTER TABLE "crowdsec_servers" ADD COLUMN "cscli_path" text NOT NULL DEFAULT 'cscli';
)sql",
    R"sql(
ALTER TABLE "crowdsec_servers" DROP COLUMN "cscli_path";
ALTER TABLE "crowdsec_servers" DROP COLUMN "cscli_mode";
)sql"};

}  // namespace quorindale::migration
