/*
 * Declares the migration constants so that the list can refer to objects defined in other source
 * files. The extern matters on both sides: a const at namespace scope is otherwise private to its
 * source file, so each defining file includes this header to give its constant external linkage,
 * and without that the list would not link. The order of the declarations has no effect on the
 * program. A migration needs its definition, its declaration here and its place in the list.
 */
#pragma once
// One constant per migration, each defined in the file of the same name. all_migrations() (list.cpp)
// puts them in their run order.
#include "migration/migration.hpp"

namespace quorindale::migration {

// ---- First series (2024-2025) ----
extern const Migration m20240101_000001_create_tables;
extern const Migration m20250201_000002_notification_channels;
extern const Migration m20250202_000003_server_agent_info;
extern const Migration m20250203_000004_server_groups_tags;
extern const Migration m20250204_000005_docker_metrics;
extern const Migration m20250205_000006_mysql_metrics;
extern const Migration m20250206_000007_nginx_metrics;
extern const Migration m20250207_000008_nginx_hostnames;
extern const Migration m20250208_000009_disk_io_metrics;
extern const Migration m20250209_000010_phpfpm_metrics;
extern const Migration m20250210_000011_detected_services;
extern const Migration m20250211_000012_postgres_metrics;
// From here the date steps back while the number goes on, from 20250211_000012 to 20250202_000013.
// Sorting by name would therefore put this one before 20250203_000004, so the names' alphabetical
// order is not their numeric order.
extern const Migration m20250202_000013_uptime_checks;
extern const Migration m20250202_000014_commands;
extern const Migration m20250204_000015_expo_push_tokens;
extern const Migration m20250206_000016_add_indexes;
extern const Migration m20250213_000017_server_insights;
extern const Migration m20250214_000018_server_ssh_port;
extern const Migration m20250214_000019_server_ssh_host;
extern const Migration m20250211_000020_proxmox_vms;
extern const Migration m20250212_000021_kopia_servers;
extern const Migration m20250212_000022_server_kopia_hostname;
extern const Migration m20250215_000023_server_backup_enabled;
extern const Migration m20250217_000024_process_metrics;
extern const Migration m20250217_000025_ssl_certificates;
extern const Migration m20250218_000026_uptime_notifications;
extern const Migration m20250219_000027_anomaly_detection;
extern const Migration m20250219_000028_alerting_improvements;
extern const Migration m20250302_000029_performance_indexes;
// ---- End of first series ----

// ---- Second series (2026): declarations are appended below this line ----
extern const Migration m20260401_000031_drop_ip_threat_tables;
// The numbers pass from 000029 to 000031, so a number is not a count of the migrations before it.
extern const Migration m20260401_000032_drop_uptime_tables;
extern const Migration m20260509_000033_crowdsec_servers;
extern const Migration m20260509_000034_widen_insight_type;
extern const Migration m20260509_000035_rename_crowdsec_table;
extern const Migration m20260509_000036_crowdsec_local_cache;
extern const Migration m20260509_000037_crowdsec_servers_cscli;
extern const Migration m20260509_000038_crowdsec_bouncers_name_key;
extern const Migration m20260510_000039_billing;
extern const Migration m20260510_000040_billing_overhead;
extern const Migration m20260510_000041_billing_vat_flag;
extern const Migration m20260513_000042_redis_metrics;
extern const Migration m20260514_000043_users_rbac;
extern const Migration m20260514_000044_default_client;
extern const Migration m20260614_000045_server_ssh_keys;
extern const Migration m20260615_000046_rename_clients_to_organizations;
extern const Migration m20260615_000047_performance_indexes_pt2;
extern const Migration m20260615_000048_crowdsec_status_perf;
extern const Migration m20260621_000049_k3s_metrics;
extern const Migration m20260817_000050_user_ssh_keys;
extern const Migration m20260817_000051_firewall;
// Adds its column to firewall_plans, so it can run only after 000051 has created that table, and
// must be undone before it.
extern const Migration m20260818_000052_firewall_block_ping;
extern const Migration m20260820_000053_cloudflare_zones;
// Needs 000053 first: it copies the links out of that table's server_id, then drops the column
// with its constraint and index by name.
extern const Migration m20260821_000054_cloudflare_zone_servers;
extern const Migration m20260822_000055_two_factor_auth;
extern const Migration m20260823_000056_clone_jobs;
extern const Migration m20260824_000057_push_subscription_owner;
extern const Migration m20261218_000058_report_receipts;

}  // namespace quorindale::migration
