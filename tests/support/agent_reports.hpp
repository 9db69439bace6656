/*
 * Report texts are put together by plain concatenation around JSON held in raw string literals.
 * report() wraps a plugins object in the agent and system parts, and every_plugin() joins the
 * section constants into one such object, so its result can be passed to report() as `plugins`.
 * The legacy text goes through neither function. Many counters hold different small numbers, so a
 * test can tell when two fields are swapped, while others sit at the edge of an integer type or
 * below zero.
 */
#pragma once
// Agent reports as real agents send them, for the tests of the ingestion and of everything that
// reads what it stored: a current-form report with every system section, a legacy report, and one
// section text per plugin.
#include <string>

namespace quorindale::test::reports {

// A current-form report of `host` at `timestamp`, with `plugins` as its plugins object and
// `extra_agent` appended inside the agent object.
inline std::string report(const std::string& host, const std::string& timestamp, const std::string& plugins,
                   const std::string& extra_agent = "") {
  // The arguments are inserted unescaped: `host` and `timestamp` must be valid inside a JSON
  // string, and `plugins` must be a whole JSON value ("{}" for none, as an empty string leaves
  // nothing after the colon). `extra_agent` follows the kernel version directly, so it must begin
  // with its own comma, as in ,"x":1. The memory total is 2^64-1, beyond a signed 64-bit integer.
  // Both disks share the mount point "/", so only the device tells them apart, and the inner
  // os_name and kernel_version differ from the agent's, which shows which of the two a reader
  // took.
  return R"({"agent":{"hostname":")" + host +
         R"(","agent_version":"2.0.1","os_name":"Debian GNU/Linux","kernel_version":"6.1.0-18")" + extra_agent +
         R"(},"timestamp":")" + timestamp +
         R"(","system":{"cpu":{"percent":12.5,"per_core":[10,15],"load_avg":{"one":0.5,"five":0.25,"fifteen":0.125}},)"
         R"("memory":{"total":18446744073709551615,"used":3000,"available":5000,"usage_percent":37.5,"swap_total":100,"swap_used":1},)"
         R"("disks":[{"mount_point":"/","device":"/dev/sda1","fs_type":"ext4","total":100,"used":40,"available":60,"usage_percent":40},)"
         R"({"mount_point":"/","device":"/dev/sdb1","fs_type":"xfs","total":1,"used":1,"available":0,"usage_percent":100,"read_bytes":5}],)"
         R"("networks":[{"interface":"lo","mac_address":"00:00","ip_addresses":["127.0.0.1","::1"],"rx_bytes":1,"tx_bytes":2,)"
         R"("rx_packets":3,"tx_packets":4,"rx_errors":5,"tx_errors":6,"is_up":true},)"
         R"({"interface":"eth0","mac_address":"aa:bb","ip_addresses":["10.0.0.5"],"rx_bytes":1,"tx_bytes":2,)"
         R"("rx_packets":3,"tx_packets":4,"rx_errors":5,"tx_errors":6,"is_up":false}],)"
         R"("system":{"uptime_seconds":3600,"processes_count":4294967295,"os_name":"ignored","kernel_version":"ignored"},)"
         R"("processes":[{"name":"nginx","running":true,"check_method":"pgrep","pid":4294967295},{"name":"cron","running":false}]},)"
         R"("plugins":)" + plugins + "}";
}

// The fields sit flat at the top level, with no agent, system or plugins object. The timestamp
// carries an offset: 12:00 at +02:00 is 10:00 UTC, so a reader that drops the offset is two hours
// out. The per-core, disk and network lists are present but empty.
inline const std::string kLegacy =
    R"({"hostname":"old-agent","timestamp":"2025-03-01T12:00:00+02:00","cpu_percent":12,"cpu_per_core":[],)"
    R"("load_avg":{"one":1,"five":2,"fifteen":3},)"
    R"("memory":{"total":8000,"used":3000,"available":5000,"usage_percent":37.5,"swap_total":0,"swap_used":0},)"
    R"("disks":[],"networks":[],"uptime_seconds":10,"processes_count":5,"os_name":"Alpine","kernel_version":"5.10"})";

// connections is 2^64-1 and seconds_behind_master is negative; the other counters run from 2 to 20
// without a repeat, so each value points to one field.
inline const std::string kMysql =
    R"({"connections":18446744073709551615,"threads_connected":2,"threads_running":3,"max_connections":4,"queries":5,)"
    R"("questions":6,"slow_queries":7,"com_select":8,"com_insert":9,"com_update":10,"com_delete":11,)"
    R"("innodb_buffer_pool_pages_total":12,"innodb_buffer_pool_pages_free":13,"innodb_buffer_pool_read_requests":14,)"
    R"("innodb_buffer_pool_reads":15,"innodb_row_lock_waits":16,"innodb_row_lock_time_ms":17,"is_replica":true,)"
    R"("seconds_behind_master":-1,"bytes_received":18,"bytes_sent":19,"uptime":20})";
// cache_hit_ratio is written as the whole number 1, so a reader of ratios has to take JSON
// integers too. numbackends is -1.
inline const std::string kPostgres =
    R"({"numbackends":-1,"max_connections":2,"xact_commit":3,"xact_rollback":4,"blks_read":5,"blks_hit":6,)"
    R"("tup_returned":7,"tup_fetched":8,"tup_inserted":9,"tup_updated":10,"tup_deleted":11,"cache_hit_ratio":1,)"
    R"("deadlocks":12,"conflicts":13,"temp_files":14,"temp_bytes":15,"is_replica":false,"database_size_bytes":16,)"
    R"("uptime_seconds":17})";
// The pool name is empty rather than absent, and listen_queue is negative while its neighbours are
// zero.
inline const std::string kPhpFpm =
    R"({"pool":"","process_manager":"dynamic","start_time":1700000000,"start_since":10,"accepted_conn":11,)"
    R"("listen_queue":-1,"max_listen_queue":0,"listen_queue_len":128,"idle_processes":2,"active_processes":1,)"
    R"("total_processes":3,"max_active_processes":4,"max_children_reached":0,"slow_requests":5})";
// The keyspace list mixes two forms of entry, an object with named fields and a bare array read by
// position. total_keys is 99 although the entries hold 12 and 5, so a total recomputed from them
// (17) can be told from the one sent.
inline const std::string kRedis =
    R"({"redis_version":"7.2","uptime_in_seconds":3600,"redis_mode":"standalone","connected_clients":1,)"
    R"("blocked_clients":0,"maxclients":10000,"rejected_connections":0,"used_memory":1,"used_memory_rss":2,)"
    R"("used_memory_peak":3,"maxmemory":0,"mem_fragmentation_ratio":2,"maxmemory_policy":"noeviction",)"
    R"("total_connections_received":4,"total_commands_processed":5,"instantaneous_ops_per_sec":6,)"
    R"("keyspace_hits":7,"keyspace_misses":8,"expired_keys":9,"evicted_keys":10,"total_net_input_bytes":11,)"
    R"("total_net_output_bytes":12,"cache_hit_ratio":0.5,"rdb_last_save_time":13,"rdb_changes_since_last_save":14,)"
    R"("rdb_last_bgsave_status":"ok","aof_enabled":false,"aof_last_rewrite_time_sec":-1,"role":"master",)"
    R"("connected_slaves":0,"master_repl_offset":15,"total_keys":99,"total_expires":3,"db_count":2,)"
    R"("keyspace":[{"db":0,"keys":12,"expires":3},[1,5,0]]})";
// The second container is an array of 14 values instead of an object. Its line uses the delimiter
// x because the text "Exited (0)" contains a parenthesis followed by a quote, which would end a
// plain raw literal there. The counts say 3 containers and 2 running, while the list has two and
// one.
inline const std::string kDocker =
    R"({"container_count":3,"running_count":2,"total_memory_used":1,"total_cpu_percent":3,"containers":[)"
    R"({"id":"c1","name":"web","image":"nginx:1","state":"running","cpu_percent":3,"memory_used":1,)"
    R"("memory_limit":18446744073709551615,"memory_percent":0.5,"network_rx":1,"network_tx":2,"block_read":3,"block_write":4},)"
    R"x(["c2","db","postgres:16","exited","Exited (0)",0,0,0,0,0,0,0,0,7]]})x";
// Used memory (2) and disk (5) exceed their maxima (1 and 4), so memory_percent 3.5 cannot be the
// result of dividing them. cpus is 2^32-1, the largest unsigned 32-bit value.
inline const std::string kProxmox =
    R"({"vm_count":1,"running_count":1,"total_memory_used":1,"total_cpu_percent":2,"node":"pve","vms":[)"
    R"({"vmid":100,"name":"vm","status":"running","cpus":4294967295,"cpu_percent":12,"memory_max":1,)"
    R"("memory_used":2,"memory_percent":3.5,"disk_max":4,"disk_used":5,"net_in":6,"net_out":7,"uptime":8,"tags":""}]})";
// The entries grow sparse on purpose of coverage: the second node has no roles or conditions, the
// deployment has no counts, the first event is an empty object, and the second has a
// last_timestamp that is not a time. memory_allocatable_bytes is negative.
inline const std::string kK3s =
    R"({"nodes_total":5,"nodes_ready":1,"pods_total":2,"pods_running":3,"pods_pending":4,"pods_failed":5,)"
    R"("deployments_total":6,"deployments_available":7,"cpu_allocatable_millicores":8,"cpu_requests_millicores":9,)"
    R"("cpu_limits_millicores":10,"memory_allocatable_bytes":-1,"memory_requests_bytes":12,"memory_limits_bytes":13,)"
    R"("pod_restarts_total":14,"nodes":[{"name":"n1","status":"Ready","roles":["master"],"conditions":{"Ready":true}},)"
    R"({"name":"n2","status":"NotReady"}],"pods":[{"name":"p","namespace":"ns","status":"Running"}],)"
    R"("deployments":[{"name":"d","namespace":"ns"}],"events":[{},{"reason":"Pulled","last_timestamp":"soon"}]})";

// Every plugin section above plus nginx (host names a.example and b.example, one of them twice) and a
// plugin the server does not know.
inline std::string every_plugin() {
  // The sections are JSON objects already, so they go in without quotes. The key is what names the
  // plugin, not the constant: kK3s goes under "kubernetes".
  return R"({"docker":)" + kDocker + R"(,"mysql":)" + kMysql + R"(,"postgres":)" + kPostgres + R"(,"phpfpm":)" +
         kPhpFpm + R"(,"redis":)" + kRedis + R"(,"proxmox":)" + kProxmox + R"(,"kubernetes":)" + kK3s +
         R"(,"nginx":{"active_connections":1,"accepts":2,"handled":3,"requests":4,"reading":5,)"
         R"("writing":6,"waiting":18446744073709551615,"hostnames":["a.example","b.example","a.example"]},)"
         R"("apache":{"x":1}})";
}

}  // namespace quorindale::test::reports
