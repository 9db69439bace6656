// Databases written by older builds hold the CrowdSec server table as crowd_sec_servers; give it
// the name everything else uses. On a database built from the start this changes nothing.
#include "migration/migrations.hpp"

namespace quorindale::migration {

constinit const Migration m20260509_000035_rename_crowdsec_table{
    "m20260509_000035_rename_crowdsec_table",
    R"sql(
ALTER TABLE IF EXISTS crowd_sec_servers RENAME TO crowdsec_servers;
)sql",
    R"sql(
ALTER TABLE IF EXISTS crowdsec_servers RENAME TO crowd_sec_servers;
)sql"};

}  // namespace quorindale::migration
