// The run order of every migration. The order is the six-digit sequence number in each name, not
// the date: some later numbers carry earlier dates. Number 000030 was never used.
#include "migration/migrations.hpp"

namespace quorindale::migration {

// Gives the one ordered list of migrations, each of which carries a name, the SQL that applies it
// and the SQL that undoes it. The order matters because later entries build on tables of earlier
// ones. Sorted by date, m20250206_000016_add_indexes would run before
// m20250209_000010_phpfpm_metrics and fail, since IF NOT EXISTS on an index excuses an existing
// index but not a missing table. Undoing has to go from the end backwards for the same reason.
const std::vector<Migration>& all_migrations() {
  // Built on the first call, and C++ makes concurrent first callers wait until it is complete. The
  // vector holds copies of the Migration objects. Those defined with constinit have their values
  // before any run-time initialisation starts, so a call from another static initialiser does not
  // copy half-built entries.
  static const std::vector<Migration> list{
      // ---- First series (2024-2025), positions 1 to 29 ----
      m20240101_000001_create_tables,
      m20250201_000002_notification_channels,
      m20250202_000003_server_agent_info,
      m20250203_000004_server_groups_tags,
      m20250204_000005_docker_metrics,
      m20250205_000006_mysql_metrics,
      m20250206_000007_nginx_metrics,
      m20250207_000008_nginx_hostnames,
      m20250208_000009_disk_io_metrics,
      m20250209_000010_phpfpm_metrics,
      m20250210_000011_detected_services,
      m20250211_000012_postgres_metrics,
      m20250202_000013_uptime_checks,
      m20250202_000014_commands,
      m20250204_000015_expo_push_tokens,
      m20250206_000016_add_indexes,
      m20250213_000017_server_insights,
      m20250214_000018_server_ssh_port,
      m20250214_000019_server_ssh_host,
      m20250211_000020_proxmox_vms,
      m20250212_000021_kopia_servers,
      m20250212_000022_server_kopia_hostname,
      m20250215_000023_server_backup_enabled,
      m20250217_000024_process_metrics,
      m20250217_000025_ssl_certificates,
      m20250218_000026_uptime_notifications,
      m20250219_000027_anomaly_detection,
      m20250219_000028_alerting_improvements,
      m20250302_000029_performance_indexes,
      // ---- End of first series ----

      // ---- Second series (2026), positions 30 to 55: entries are appended below this line ----
      m20260401_000031_drop_ip_threat_tables,
      m20260401_000032_drop_uptime_tables,
      m20260509_000033_crowdsec_servers,
      m20260509_000034_widen_insight_type,
      m20260509_000035_rename_crowdsec_table,
      m20260509_000036_crowdsec_local_cache,
      m20260509_000037_crowdsec_servers_cscli,
      m20260509_000038_crowdsec_bouncers_name_key,
      m20260510_000039_billing,
      m20260510_000040_billing_overhead,
      m20260510_000041_billing_vat_flag,
      m20260513_000042_redis_metrics,
      m20260514_000043_users_rbac,
      m20260514_000044_default_client,
      m20260614_000045_server_ssh_keys,
      m20260615_000046_rename_clients_to_organizations,
      m20260615_000047_performance_indexes_pt2,
      m20260615_000048_crowdsec_status_perf,
      m20260621_000049_k3s_metrics,
      m20260817_000050_user_ssh_keys,
      m20260817_000051_firewall,
      m20260818_000052_firewall_block_ping,
      m20260820_000053_cloudflare_zones,
      m20260821_000054_cloudflare_zone_servers,
      m20260822_000055_two_factor_auth,
      m20260823_000056_clone_jobs,
      m20260824_000057_push_subscription_owner,
      m20261218_000058_report_receipts,
  };
  // The reference stays valid until static objects are destroyed at program exit, so callers need
  // no copy of the list.
  return list;
}

}  // namespace quorindale::migration
