/*
 * Carries one server's MySQL readings as a plain record that computes and checks nothing itself.
 * Identity and time always hold a value, while the readings are optional, so a missing one stays
 * distinct from a reported zero. The table name and key are constants beside the data, and the
 * closing description lets generic code walk the members.
 */
#pragma once
// The MySQL section of one agent report.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct MysqlMetric {
  static constexpr std::string_view kTable = "mysql_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  // MySQL counts connection attempts here since its start; occupancy is threads_connected against
  // max_connections, e.g. 50 of 200 is 25 %.
  std::optional<std::int64_t> connections;
  std::optional<std::int64_t> threads_connected;
  std::optional<std::int64_t> threads_running;
  std::optional<std::int64_t> max_connections;
  std::optional<std::int64_t> queries;
  std::optional<std::int64_t> questions;
  std::optional<std::int64_t> slow_queries;
  std::optional<std::int64_t> com_select;
  std::optional<std::int64_t> com_insert;
  std::optional<std::int64_t> com_update;
  std::optional<std::int64_t> com_delete;
  std::optional<std::int64_t> innodb_buffer_pool_pages_total;
  std::optional<std::int64_t> innodb_buffer_pool_pages_free;
  std::optional<std::int64_t> innodb_buffer_pool_read_requests;
  std::optional<std::int64_t> innodb_buffer_pool_reads;
  std::optional<std::int64_t> innodb_row_lock_waits;
  std::optional<std::int64_t> innodb_row_lock_time_ms;
  // Testing the optional asks only whether a value is present: a reported false still passes `if
  // (is_replica)`.
  std::optional<bool> is_replica;
  std::optional<std::int64_t> seconds_behind_master;
  std::optional<bool> slave_io_running;
  std::optional<bool> slave_sql_running;
  std::optional<std::int64_t> bytes_received;
  std::optional<std::int64_t> bytes_sent;
  // Falls back after a MySQL restart, as do counters such as queries: 1000 followed by 40 is a
  // reset, not a change of -960.
  std::optional<std::int64_t> uptime;
};

BOOST_DESCRIBE_STRUCT(MysqlMetric, (), (id, time, server_id, connections, threads_connected,
    threads_running, max_connections, queries, questions, slow_queries, com_select, com_insert,
    com_update, com_delete, innodb_buffer_pool_pages_total, innodb_buffer_pool_pages_free,
    innodb_buffer_pool_read_requests, innodb_buffer_pool_reads, innodb_row_lock_waits,
    innodb_row_lock_time_ms, is_replica, seconds_behind_master, slave_io_running, slave_sql_running,
    bytes_received, bytes_sent, uptime))

}  // namespace quorindale::entity
