/*
 * Holds the figures of a single PHP-FPM pool, so a report on three pools takes three records, told
 * apart by pool. The pool name is a plain string and defaults to empty, whereas the figures after
 * it can be absent. A compile-time description at the end makes the members visible to generic
 * code.
 */
#pragma once
// One PHP-FPM pool of one agent report.
// Never written as JSON by itself: handlers answer with views of their own.
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorindale::entity {

struct PhpfpmMetric {
  static constexpr std::string_view kTable = "phpfpm_metrics";
  static constexpr std::string_view kPrimaryKey[] = {"id"};

  Uuid id;
  Timestamp time;
  Uuid server_id;
  std::string pool;
  std::optional<std::string> process_manager;
  // A bare integer, unlike time: the type carries no unit or epoch, so it cannot be compared with
  // a Timestamp directly.
  std::optional<std::int64_t> start_time;
  std::optional<std::int64_t> start_since;
  std::optional<std::int64_t> accepted_conn;
  std::optional<std::int64_t> listen_queue;
  std::optional<std::int64_t> max_listen_queue;
  std::optional<std::int64_t> listen_queue_len;
  std::optional<std::int64_t> idle_processes;
  std::optional<std::int64_t> active_processes;
  std::optional<std::int64_t> total_processes;
  std::optional<std::int64_t> max_active_processes;
  std::optional<std::int64_t> max_children_reached;
  std::optional<std::int64_t> slow_requests;
};

BOOST_DESCRIBE_STRUCT(PhpfpmMetric, (), (id, time, server_id, pool, process_manager, start_time,
    start_since, accepted_conn, listen_queue, max_listen_queue, listen_queue_len, idle_processes,
    active_processes, total_processes, max_active_processes, max_children_reached, slow_requests))

}  // namespace quorindale::entity
