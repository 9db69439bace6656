// The first series of migrations (positions 1 to 29) on a real PostgreSQL: the stored names and
// their order, each down undoing exactly its up, the whole series reverting to an empty schema, and
// the constraint names that later migrations refer to.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "migration/migration.hpp"
#include "support/database.hpp"

namespace migration_series1_test {

namespace {

using quorindale::migration::all_migrations;
using quorindale::migration::Migration;

constexpr std::size_t kFirstSeriesSize = 29;

// Everything of the public schema that a migration can change, one line per fact, sorted. Columns
// carry their rank among the live columns, so a dropped and re-added column compares by position
// and not by its internal attribute number.
constexpr const char* kSchemaSnapshot = R"sql(
SELECT line FROM (
  SELECT format('relation %s kind=%s', c.relname, c.relkind) AS line
    FROM pg_class c WHERE c.relnamespace = 'public'::regnamespace
  UNION ALL
  SELECT format('column %s #%s %s %s%s%s', c.relname,
                lpad((row_number() OVER (PARTITION BY c.oid ORDER BY a.attnum))::text, 3, '0'),
                a.attname, format_type(a.atttypid, a.atttypmod),
                CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END,
                COALESCE(' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid), ''))
    FROM pg_attribute a
    JOIN pg_class c ON c.oid = a.attrelid
    LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
   WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r'
     AND a.attnum > 0 AND NOT a.attisdropped
  UNION ALL
  SELECT format('constraint %s %s %s', conrelid::regclass, conname, pg_get_constraintdef(oid))
    FROM pg_constraint WHERE connamespace = 'public'::regnamespace
  UNION ALL
  SELECT format('index %s', indexdef) FROM pg_indexes WHERE schemaname = 'public'
) facts ORDER BY line
)sql";

// Values of one column, NULL read as an empty text.
std::vector<std::string> strings(const std::vector<std::optional<std::string>>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.value_or(""));
  return out;
}

std::string snapshot(quorindale::test::SqlSession& db) {
  std::string out;
  for (const auto& line : db.column(kSchemaSnapshot)) out += line.value_or("") + "\n";
  return out;
}

// Each test gets a new, empty database of its own on the test server.
class MigrationsSeries1 : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(quorindale::test::empty_database());
    ASSERT_GE(all_migrations().size(), kFirstSeriesSize);
    series_.assign(all_migrations().begin(), all_migrations().begin() + kFirstSeriesSize);
  }

  quorindale::test::SqlSession& db() { return *db_; }

  std::optional<quorindale::test::SqlSession> db_;
  std::vector<Migration> series_;
};

TEST_F(MigrationsSeries1, ListStartsWithTheFirstSeriesInRunOrder) {
  // The run order follows the sequence number, not the date in the name.
  const std::vector<std::string_view> expected = {
      "m20240101_000001_create_tables",         "m20250201_000002_notification_channels",
      "m20250202_000003_server_agent_info",     "m20250203_000004_server_groups_tags",
      "m20250204_000005_docker_metrics",        "m20250205_000006_mysql_metrics",
      "m20250206_000007_nginx_metrics",         "m20250207_000008_nginx_hostnames",
      "m20250208_000009_disk_io_metrics",       "m20250209_000010_phpfpm_metrics",
      "m20250210_000011_detected_services",     "m20250211_000012_postgres_metrics",
      "m20250202_000013_uptime_checks",         "m20250202_000014_commands",
      "m20250204_000015_expo_push_tokens",      "m20250206_000016_add_indexes",
      "m20250213_000017_server_insights",       "m20250214_000018_server_ssh_port",
      "m20250214_000019_server_ssh_host",       "m20250211_000020_proxmox_vms",
      "m20250212_000021_kopia_servers",         "m20250212_000022_server_kopia_hostname",
      "m20250215_000023_server_backup_enabled", "m20250217_000024_process_metrics",
      "m20250217_000025_ssl_certificates",      "m20250218_000026_uptime_notifications",
      "m20250219_000027_anomaly_detection",     "m20250219_000028_alerting_improvements",
      "m20250302_000029_performance_indexes",
  };
  ASSERT_EQ(series_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(series_[i].name, expected[i]) << "position " << i + 1;

  // Names identify applied migrations: no two entries of the whole list may share one.
  std::set<std::string_view> names;
  for (const auto& m : all_migrations()) EXPECT_TRUE(names.insert(m.name).second) << "duplicate " << m.name;
}

TEST_F(MigrationsSeries1, EachDownUndoesExactlyItsUpAndTheSeriesRevertsToEmpty) {
  const std::string empty = snapshot(db());
  ASSERT_EQ(empty, "");

  // Forward: each up changes the schema; its down brings back the schema before it; the up then
  // applies again to the very same result.
  std::vector<std::string> before;
  for (const auto& m : series_) {
    SCOPED_TRACE(std::string(m.name));
    before.push_back(snapshot(db()));
    ASSERT_EQ(db().try_exec(m.up), "");
    const std::string after = snapshot(db());
    EXPECT_NE(after, before.back()) << "up changed nothing";
    ASSERT_EQ(db().try_exec(m.down), "");
    EXPECT_EQ(snapshot(db()), before.back()) << "down did not restore the schema before the up";
    ASSERT_EQ(db().try_exec(m.up), "");
    EXPECT_EQ(snapshot(db()), after) << "up after down gave another schema";
  }

  // Backward over the whole series: every down succeeds in reverse order and reaches the state
  // before its up, down to the empty schema.
  for (std::size_t i = series_.size(); i-- > 0;) {
    SCOPED_TRACE(std::string(series_[i].name));
    ASSERT_EQ(db().try_exec(series_[i].down), "");
    EXPECT_EQ(snapshot(db()), before[i]);
  }
  EXPECT_EQ(snapshot(db()), empty);
}

TEST_F(MigrationsSeries1, SeriesKeepsTheNamesLaterMigrationsReferTo) {
  for (const auto& m : series_) ASSERT_EQ(db().try_exec(m.up), "") << m.name;

  // Keys left unnamed carry PostgreSQL's default names, which later migrations rename or drop.
  const auto constraints = strings(db().column("SELECT conname FROM pg_constraint WHERE connamespace = 'public'::regnamespace"));
  const std::set<std::string> have(constraints.begin(), constraints.end());
  for (const char* name : {"servers_client_id_fkey", "alert_rules_client_id_fkey", "server_groups_name_key",
                           "tags_name_key", "notification_channels_client_id_fkey",
                           "push_subscriptions_client_id_fkey", "servers_api_key_key", "servers_group_id_fkey",
                           "server_insights_server_id_fkey", "fk_uptime_monitor_channel_monitor",
                           "fk_process_metrics_server"}) {
    EXPECT_TRUE(have.count(name)) << "missing constraint " << name;
  }

  // The later ascending index of the same name did not replace the descending one.
  EXPECT_EQ(strings(db().column("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_metrics_server_time'")),
            std::vector<std::string>{"CREATE INDEX idx_metrics_server_time ON public.metrics USING btree (server_id, \"time\" DESC)"});

  // Exactly one customer, the "Default" one, with a database-made id and creation time.
  EXPECT_EQ(strings(db().column("SELECT format('%s|%s|%s|%s', name, retention_days, id IS NOT NULL, "
                                 "created_at IS NOT NULL) FROM clients")),
            std::vector<std::string>{"Default|30|t|t"});
}

}  // namespace

}  // namespace migration_series1_test
