// Every table record against the table it maps: table name, key columns, and each column's name
// and C++ type in order. A misspelt, missing, reordered or mistyped column fails here rather than
// as a decode error at run time.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "entity/all.hpp"

namespace quorindale {
namespace {

// Lets type_code peel a nullable column before it compares types. The primary template answers
// false, and the partial specialization below takes over for std::optional.
template <class T>
struct IsOptional : std::false_type {};
// Matches std::optional itself only. A const or reference-qualified optional would fall to the
// primary template, which is why of() strips qualifiers from the member type first.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Depends on its template argument so that the static_assert in type_code is evaluated only when a
// type reaches the last branch. A plain false there could be rejected by the compiler even if that
// branch were never instantiated.
template <class>
inline constexpr bool kUnmapped = false;

// Codes of the column types: uuid text i16 i32 i64 f32 f64 bool time date json bytes text[],
// with "?" for a nullable column.
template <class T>
std::string type_code() {
  // A nullable column recurses on the type inside the optional and appends the mark:
  // std::optional<std::string> gives "text", then "text?". The other branches need an exact type
  // match, without conversions, so float and double stay apart, as do the integer widths. A type
  // that matches none stops the build instead of yielding a wrong code.
  if constexpr (IsOptional<T>::value) return type_code<typename T::value_type>() + "?";
  else if constexpr (std::is_same_v<T, Uuid>) return "uuid";
  else if constexpr (std::is_same_v<T, std::string>) return "text";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, Timestamp>) return "time";
  else if constexpr (std::is_same_v<T, Date>) return "date";
  else if constexpr (std::is_same_v<T, boost::json::value>) return "json";
  else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return "bytes";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>) return "text[]";
  else static_assert(kUnmapped<T>, "column type outside the entity type mapping");
}

// Reduces a record type to plain strings, so that records of unrelated C++ types can sit in one
// vector and be compared by the same loop.
struct Described {
  std::string table;
  // Order counts: a composite key such as "server_id,tag_id" differs from the same two names
  // swapped.
  std::string key;      // key columns joined by ","
  // One column to a line lets GoogleTest print a line-by-line difference, which points at the
  // wrong column instead of showing two long strings.
  std::string columns;  // "name:type", one a line
  // Stays empty for a well-formed record. Otherwise it holds the offending member names as spelt
  // in C++, underscore included, each followed by a space.
  std::string bad_members;  // members with a trailing "_" whose name is no C++ keyword
};

// Builds the description from the type alone; no T object is ever created. T must provide kTable
// and kPrimaryKey and be described to Boost.Describe, or the instantiation does not compile.
template <class T>
Described of() {
  Described out{std::string(T::kTable), {}, {}, {}};
  // The separator is added only once something is in the string, so a single-column key comes out
  // as "id" and a two-column one as "server_id,tag_id", with no comma at either end.
  for (std::string_view k : T::kPrimaryKey) out.key += (out.key.empty() ? "" : ",") + std::string(k);
  // mp_for_each passes one descriptor object per public data member, in the order in which the
  // members were described to Boost. That order is therefore the column order under test. Static
  // members, functions and inherited members are not in this list, so kTable does not show up as a
  // column. The member access below yields a reference, and remove_cvref_t turns it into the bare
  // type that type_code can match.
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
      [&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        // A copy, because the underscore may be cut from it below, while d.name must keep the C++
        // spelling for the report in bad_members.
        std::string name = d.name;
        // A column called "namespace" or "operator" cannot be a C++ member name, so the member
        // carries a trailing underscore: namespace_ stands for the column namespace. Exactly one
        // underscore is removed.
        if (name.ends_with('_')) {
          name.pop_back();
          // These are the keywords allowed so far; a column named after another one has to be
          // added here. The check is separate because the trimmed name still goes into columns: a
          // member such as name_ would compare equal to the column name and pass unnoticed without
          // it. The std::string operand is needed, since two C strings cannot be joined with +.
          if (name != "namespace" && name != "operator") out.bad_members += d.name + std::string(" ");
        }
        // Runs for a reported member as well, so its column does not also show up as missing. One
        // entry reads like "port:text?", and the newline goes between entries only, matching what
        // one_per_line produces.
        out.columns += (out.columns.empty() ? "" : "\n") + name + ":" + type_code<M>();
      });
  return out;
}

// Pairs what the C++ type says with what the table is expected to be. The expected side is written
// by hand as literals and not derived from the record, otherwise the comparison would prove
// nothing.
struct Expected {
  // Filled by of<>() while the row is being built, so after that the row no longer depends on the
  // record's type.
  Described actual;
  const char* table;
  const char* key;
  // Spaces can separate the entries because neither column names nor type codes contain one. The
  // order is significant, and "?" belongs to the type code.
  const char* columns;  // "name:type" separated by spaces
};

// Brings the hand-written list into the form of Described::columns: "id:uuid name:text" becomes
// the same two entries with a newline between them and none at the end. An empty list gives an
// empty string.
std::string one_per_line(const char* spaced) {
  // Extraction with >> skips any run of whitespace, so a doubled or trailing space in a row's
  // literal does no harm. A missing one does, as two entries would then be read as one.
  std::istringstream in(spaced);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : "\n") + word;
  return out;
}

// One row per record type. A new record needs a row here, an entry in entity::AllRecords and a
// higher count in both size checks of the test below.
const std::vector<Expected>& records() {
  // Built once, on the first call, and kept until the program ends. Within a row the compiler
  // joins adjacent literals with nothing between them, so each piece except the last must end in a
  // space: without it "group_id:uuid?" and "os_name:text?" split over two lines would merge into
  // one bogus column.
  static const std::vector<Expected> table = {
    {of<entity::Server>(), "servers", "id",
     "id:uuid hostname:text api_key:text organization_id:uuid group_id:uuid? os_name:text? "
     "kernel_version:text? agent_version:text? ip_addresses:json? detected_services:json? "
     "ssh_port:i16? ssh_host:text? ssh_key_id:uuid? ssh_username:text? kopia_hostname:text? "
     "backup_enabled:bool? billing_cost_server_ttc:f64? billing_cost_maintenance_ttc:f64? "
     "billing_cost_extra_ttc:f64? billing_revenue_ttc:f64? billing_notes:text? "
     "billing_vat_applicable:bool firewall_plan_id:uuid? firewall_status:text? "
     "firewall_last_applied_at:time? firewall_last_error:text? last_seen:time? created_at:time"},
    {of<entity::ServerGroup>(), "server_groups", "id",
     "id:uuid organization_id:uuid name:text color:text description:text? created_at:time"},
    {of<entity::Tag>(), "tags", "id",
     "id:uuid organization_id:uuid name:text color:text created_at:time"},
    {of<entity::ServerTag>(), "server_tags", "server_id,tag_id",
     "server_id:uuid tag_id:uuid"},
    {of<entity::NginxHostname>(), "nginx_hostname", "id",
     "id:i32 server_id:uuid hostname:text last_seen:time"},
    {of<entity::AppSettings>(), "app_settings", "key",
     "key:text value:json updated_at:time"},
    {of<entity::BillingOverhead>(), "billing_overhead", "id",
     "id:uuid name:text amount_ttc:f64 notes:text? created_at:time updated_at:time"},
    {of<entity::Organization>(), "organizations", "id",
     "id:uuid name:text webhook_url:text? retention_days:i32 require2fa:bool created_at:time"},
    {of<entity::User>(), "users", "id",
     "id:uuid username:text email:text? display_name:text? password_hash:text "
     "is_global_admin:bool is_active:bool must_reset_password:bool password_changed_at:time? "
     "last_login_at:time? token_version:i32 totp_secret:text? totp_enabled:bool "
     "created_at:time updated_at:time"},
    {of<entity::UserOrganizationMembership>(), "user_organization_memberships", "id",
     "id:uuid user_id:uuid organization_id:uuid role:text created_at:time"},
    {of<entity::UserResourceScope>(), "user_resource_scopes", "id",
     "id:uuid membership_id:uuid scope_type:text resource_id:uuid created_at:time"},
    {of<entity::UserRecoveryCode>(), "user_recovery_codes", "id",
     "id:uuid user_id:uuid code_hash:text used_at:time? created_at:time"},
    {of<entity::UserPasskey>(), "user_passkeys", "id",
     "id:uuid user_id:uuid credential_id:text public_key_der:bytes counter:i32 label:text "
     "transports:json? created_at:time"},
    {of<entity::UserWhitelistIp>(), "user_whitelist_ips", "id",
     "id:uuid user_id:uuid ip_address:text label:text? created_at:time"},
    {of<entity::SshKey>(), "ssh_keys", "id",
     "id:uuid user_id:uuid name:text ssh_private_key:text ssh_key_fingerprint:text "
     "ssh_key_format:text created_at:time updated_at:time"},
    {of<entity::AlertRule>(), "alert_rules", "id",
     "id:uuid organization_id:uuid? server_id:uuid? name:text metric_type:text "
     "metric_key:text? operator:text threshold:f32 duration_seconds:i32 webhook_url:text? "
     "enabled:bool use_anomaly_detection:bool anomaly_sigma:f32? severity:text "
     "re_notify_interval_seconds:i32 created_at:time"},
    {of<entity::AlertEvent>(), "alert_events", "id",
     "id:uuid rule_id:uuid server_id:uuid triggered_at:time resolved_at:time? "
     "trigger_value:f32? notified:bool acknowledged_at:time? acknowledged_by:text? "
     "snoozed_until:time? last_notified_at:time?"},
    {of<entity::AlertRuleChannel>(), "alert_rule_channels", "rule_id,channel_id",
     "rule_id:uuid channel_id:uuid"},
    {of<entity::NotificationChannel>(), "notification_channels", "id",
     "id:uuid organization_id:uuid? name:text channel_type:text config:json enabled:bool "
     "created_at:time"},
    {of<entity::PushSubscription>(), "push_subscriptions", "id",
     "id:uuid organization_id:uuid? user_agent:text? endpoint:text p256dh:text auth:text "
     "created_at:time user_id:uuid?"},
    {of<entity::ExpoPushToken>(), "expo_push_tokens", "id",
     "id:uuid token:text user_id:uuid? device_name:text? platform:text? enabled:bool "
     "created_at:time last_used_at:time?"},
    {of<entity::ServerInsight>(), "server_insights", "id",
     "id:uuid server_id:uuid insight_type:text severity:text title:text description:text "
     "category:text metadata:json? created_at:time updated_at:time expires_at:time?"},
    {of<entity::SslCertificate>(), "ssl_certificates", "id",
     "id:uuid server_id:uuid hostname:text expires_at:time? issuer:text? subject:text? "
     "days_remaining:i32? is_valid:bool error:text? last_checked:time"},
    {of<entity::Command>(), "commands", "id",
     "id:uuid server_id:uuid command_type:text payload:json priority:i32 signature:text "
     "issued_at:time expires_at:time status:text acknowledged_at:time? completed_at:time? "
     "result_message:text? created_by:text created_at:time"},
    {of<entity::CommandAuditLog>(), "command_audit_log", "id",
     "id:uuid command_id:uuid server_id:uuid hostname:text command_type:text action:text "
     "old_status:text? new_status:text? details:json? timestamp:time actor_type:text "
     "actor_id:text"},
    {of<entity::CrowdsecServer>(), "crowdsec_servers", "id",
     "id:uuid name:text lapi_url:text machine_id:text machine_password:text verify_tls:bool "
     "ssh_host:text? ssh_port:i32 ssh_username:text? enabled:bool cscli_mode:text "
     "cscli_path:text created_at:time updated_at:time"},
    {of<entity::CrowdsecDecision>(), "crowdsec_decisions", "id",
     "id:uuid server_id:uuid lapi_id:i64 origin:text? decision_type:text? scope:text? "
     "value:text? duration:text? scenario:text? until:time? simulated:bool fetched_at:time"},
    {of<entity::CrowdsecAlert>(), "crowdsec_alerts", "id",
     "id:uuid server_id:uuid lapi_id:i64 machine_id:text? scenario:text? scenario_hash:text? "
     "scenario_version:text? message:text? events_count:i64? start_at:time? stop_at:time? "
     "created_at_remote:time? source_scope:text? source_value:text? source_ip:text? "
     "source_range:text? source_cn:text? source_as_name:text? source_as_number:text? "
     "source_latitude:f32? source_longitude:f32? decisions_json:json? fetched_at:time"},
    {of<entity::CrowdsecMachine>(), "crowdsec_machines", "server_id,machine_id",
     "server_id:uuid machine_id:text status:text? last_heartbeat:time? created_at_remote:time? "
     "updated_at_remote:time? ip_address:text? version:text? auth_type:text? "
     "is_validated:bool? fetched_at:time"},
    {of<entity::CrowdsecBouncer>(), "crowdsec_bouncers", "id",
     "id:uuid server_id:uuid lapi_id:i64? name:text revoked:bool? ip_address:text? "
     "bouncer_type:text? version:text? last_pull:time? auth_type:text? created_at_remote:time? "
     "fetched_at:time"},
    {of<entity::FirewallPlan>(), "firewall_plans", "id",
     "id:uuid name:text description:text? default_policy:text block_ping:bool created_at:time "
     "updated_at:time"},
    {of<entity::FirewallRule>(), "firewall_rules", "id",
     "id:uuid firewall_plan_id:uuid port:text? protocol:text? direction:text source:text? "
     "action:text position:i32 description:text? created_at:time"},
    {of<entity::CloudflareZone>(), "cloudflare_zones", "id",
     "id:uuid zone_id:text name:text status:text paused:bool development_mode:bool plan:text "
     "created_at:time updated_at:time"},
    {of<entity::CloudflareZoneServer>(), "cloudflare_zone_servers", "id",
     "id:uuid zone_id:text server_id:uuid created_at:time"},
    {of<entity::KopiaServer>(), "kopia_servers", "id",
     "id:uuid name:text url:text username:text password:text enabled:bool created_at:time "
     "updated_at:time"},
    {of<entity::CloneJob>(), "clone_jobs", "id",
     "id:uuid organization_id:uuid source_server_id:uuid target_server_id:uuid? mode:text "
     "source_hostname:text? target_hostname:text? status:text options:json manifest:json? "
     "plan:json? steps:json current_step:i32? error_message:text? created_by:text "
     "created_at:time updated_at:time completed_at:time?"},
    {of<entity::Metric>(), "metrics", "id",
     "id:uuid time:time server_id:uuid cpu_percent:f32? load_avg1:f32? load_avg5:f32? "
     "load_avg15:f32? memory_total:i64? memory_used:i64? memory_percent:f32? swap_total:i64? "
     "swap_used:i64? processes_count:i32? uptime_seconds:i64?"},
    {of<entity::DiskMetric>(), "disk_metrics", "id",
     "id:uuid time:time server_id:uuid mount_point:text device:text? fs_type:text? total:i64? "
     "used:i64? available:i64? usage_percent:f32? read_bytes:i64? write_bytes:i64? "
     "read_ops:i64? write_ops:i64?"},
    {of<entity::NetworkMetric>(), "network_metrics", "id",
     "id:uuid time:time server_id:uuid interface:text rx_bytes:i64? tx_bytes:i64? "
     "rx_packets:i64? tx_packets:i64? rx_errors:i64? tx_errors:i64? is_up:bool?"},
    {of<entity::ProcessMetric>(), "process_metrics", "id",
     "id:uuid time:time server_id:uuid name:text running:bool check_method:text? pid:i32?"},
    {of<entity::DockerContainer>(), "docker_containers", "id",
     "id:uuid time:time server_id:uuid container_id:text container_name:text image:text? "
     "state:text? status:text? cpu_percent:f64? memory_used:i64? memory_limit:i64? "
     "memory_percent:f64? network_rx:i64? network_tx:i64? block_read:i64? block_write:i64? "
     "pids:i64?"},
    {of<entity::MysqlMetric>(), "mysql_metrics", "id",
     "id:uuid time:time server_id:uuid connections:i64? threads_connected:i64? "
     "threads_running:i64? max_connections:i64? queries:i64? questions:i64? slow_queries:i64? "
     "com_select:i64? com_insert:i64? com_update:i64? com_delete:i64? "
     "innodb_buffer_pool_pages_total:i64? innodb_buffer_pool_pages_free:i64? "
     "innodb_buffer_pool_read_requests:i64? innodb_buffer_pool_reads:i64? "
     "innodb_row_lock_waits:i64? innodb_row_lock_time_ms:i64? is_replica:bool? "
     "seconds_behind_master:i64? slave_io_running:bool? slave_sql_running:bool? "
     "bytes_received:i64? bytes_sent:i64? uptime:i64?"},
    {of<entity::NginxMetric>(), "nginx_metrics", "id",
     "id:uuid time:time server_id:uuid active_connections:i64? accepts:i64? handled:i64? "
     "requests:i64? reading:i64? writing:i64? waiting:i64?"},
    {of<entity::PhpfpmMetric>(), "phpfpm_metrics", "id",
     "id:uuid time:time server_id:uuid pool:text process_manager:text? start_time:i64? "
     "start_since:i64? accepted_conn:i64? listen_queue:i64? max_listen_queue:i64? "
     "listen_queue_len:i64? idle_processes:i64? active_processes:i64? total_processes:i64? "
     "max_active_processes:i64? max_children_reached:i64? slow_requests:i64?"},
    {of<entity::PostgresMetric>(), "postgres_metrics", "id",
     "id:uuid time:time server_id:uuid numbackends:i64? max_connections:i64? xact_commit:i64? "
     "xact_rollback:i64? blks_read:i64? blks_hit:i64? tup_returned:i64? tup_fetched:i64? "
     "tup_inserted:i64? tup_updated:i64? tup_deleted:i64? cache_hit_ratio:f64? deadlocks:i64? "
     "conflicts:i64? temp_files:i64? temp_bytes:i64? is_replica:bool? replay_lag_bytes:i64? "
     "replay_lag_seconds:f64? database_size_bytes:i64? uptime_seconds:i64?"},
    {of<entity::RedisMetric>(), "redis_metrics", "id",
     "id:uuid time:time server_id:uuid redis_version:text? uptime_in_seconds:i64? "
     "redis_mode:text? connected_clients:i64? blocked_clients:i64? maxclients:i64? "
     "rejected_connections:i64? used_memory:i64? used_memory_rss:i64? used_memory_peak:i64? "
     "maxmemory:i64? mem_fragmentation_ratio:f64? maxmemory_policy:text? memory_used_pct:f64? "
     "total_connections_received:i64? total_commands_processed:i64? "
     "instantaneous_ops_per_sec:i64? keyspace_hits:i64? keyspace_misses:i64? expired_keys:i64? "
     "evicted_keys:i64? total_net_input_bytes:i64? total_net_output_bytes:i64? "
     "cache_hit_ratio:f64? rdb_last_save_time:i64? rdb_changes_since_last_save:i64? "
     "rdb_last_bgsave_status:text? aof_enabled:bool? aof_last_rewrite_time_sec:i64? role:text? "
     "connected_slaves:i64? master_link_status:text? master_last_io_seconds_ago:i64? "
     "master_repl_offset:i64? total_keys:i64? total_expires:i64? db_count:i64? keyspace:json?"},
    {of<entity::ProxmoxVm>(), "proxmox_vms", "id",
     "id:uuid time:time server_id:uuid vmid:i64 name:text status:text? cpus:i32? "
     "cpu_percent:f64? memory_max:i64? memory_used:i64? memory_percent:f64? disk_max:i64? "
     "disk_used:i64? net_in:i64? net_out:i64? uptime:i64? tags:text?"},
    {of<entity::K3sMetric>(), "k3s_metrics", "id",
     "id:uuid time:time server_id:uuid nodes_total:i32 nodes_ready:i32 pods_total:i32 "
     "pods_running:i32 pods_pending:i32 pods_failed:i32 deployments_total:i32 "
     "deployments_available:i32 cpu_allocatable_millicores:i64 cpu_requests_millicores:i64 "
     "cpu_limits_millicores:i64 memory_allocatable_bytes:i64 memory_requests_bytes:i64 "
     "memory_limits_bytes:i64 pod_restarts_total:i64"},
    {of<entity::K3sNode>(), "k3s_nodes", "id",
     "id:uuid time:time server_id:uuid name:text status:text roles:json? "
     "cpu_allocatable_millicores:i64 memory_allocatable_bytes:i64 pods_allocatable:i32 "
     "cpu_requests_millicores:i64 cpu_limits_millicores:i64 memory_requests_bytes:i64 "
     "memory_limits_bytes:i64 pods_count:i32 conditions:json?"},
    {of<entity::K3sPod>(), "k3s_pods", "id",
     "id:uuid time:time server_id:uuid name:text namespace:text status:text node:text "
     "restart_count:i32 containers_ready:i32 containers_total:i32 cpu_requests_millicores:i64 "
     "cpu_limits_millicores:i64 memory_requests_bytes:i64 memory_limits_bytes:i64"},
    {of<entity::K3sEvent>(), "k3s_events", "id",
     "id:uuid time:time server_id:uuid event_type:text reason:text message:text namespace:text "
     "involved_object:text count:i32 last_timestamp:text?"},
    {of<entity::ReportReceipt>(), "report_receipts", "id", "id:uuid server_id:uuid body_digest:bytes stored_at:time"},
  };
  // Returning a reference is fine because the vector is static; callers share it and cannot change
  // it.
  return table;
}

// Goes through the rows and compares each part separately, so a failure tells whether the table
// name, the key, the columns or a member name is off.
TEST(EntityRecords, MatchTheirTables) {
  // Checked at compile time: adding a type to AllRecords or removing one breaks the build here,
  // which reminds whoever does it to revisit the rows above.
  static_assert(boost::mp11::mp_size<entity::AllRecords>::value == 52);
  // ASSERT ends the test at once when the number of rows is off. It compares sizes only; which
  // types the rows name is not checked against AllRecords.
  ASSERT_EQ(records().size(), 52u);
  // Collects the table names seen so far, to catch two records that claim the same table.
  std::set<std::string> tables;
  for (const auto& e : records()) {
    // Adds the expected table name to any failure reported in this iteration. Without it, a
    // mismatch in key or bad_members would not say which record it belongs to. It ends with the
    // loop body, so the next row starts with its own.
    SCOPED_TRACE(e.table);
    // EXPECT, not ASSERT, from here on: one bad record does not hide the mismatches in the rest.
    // The left side is a std::string, so the text is compared and not the pointer.
    EXPECT_EQ(e.actual.table, e.table);
    EXPECT_EQ(e.actual.key, e.key);
    // Both sides have one entry per line in order, so a renamed, missing, swapped or retyped
    // column all show as differing lines.
    EXPECT_EQ(e.actual.columns, one_per_line(e.columns));
    EXPECT_EQ(e.actual.bad_members, "");
    // insert returns false in second when the name is already present. The name comes from the
    // record, not from the row, so a kTable copied from another record is caught here as well.
    EXPECT_TRUE(tables.insert(e.actual.table).second) << "two records for one table";
  }
}

}  // namespace
}  // namespace quorindale
