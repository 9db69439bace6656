/*
 * Takes in an agent's report and stores it under the server that owns the agent's key.
 * ingest_metrics drives the path: header, size check, parse, key lookup, then store_report, which
 * fills one batch with the server update and the report's rows and runs it. The plugin sections
 * with a row type of their own are copied into it by matching member names at compile time. The
 * key cache is shared across requests: a lookup fills it, and a store that fails because the
 * server is gone clears that server's entries.
 */
#include "api/metrics.hpp"

#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

#include "db/error.hpp"
#include "db/params.hpp"
#include "db/queries/lookups.hpp"
#include "db/queries/report.hpp"
#include "logging.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

std::optional<std::string> read_x_api_key_header(const http::Headers& headers) {
  auto value = headers.get("x-api-key");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // A space (0x20) passes, while DEL (0x7f) and bytes from 0x80 up do not. A bad byte gives the
    // same empty result as an absent header, so ingest_metrics answers both with 401.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string(*value);
}

namespace {

constexpr std::string_view kLogTarget = "quorindale_server::api::metrics";

std::shared_ptr<spdlog::logger> log() { return logging::logger(kLogTarget); }

// ---- section rows: every field goes into the column of the same name ----------------------

void put(std::optional<std::int64_t>& col, std::uint64_t v) { col = same_bits(v); }
// The column binds as a non-const reference, so its exact type narrows the choice of overload, and
// the field's type decides the rest. An empty optional field leaves the column empty, which is
// stored as NULL.
void put(std::optional<std::int64_t>& col, std::int64_t v) { col = v; }
void put(std::optional<std::int64_t>& col, const std::optional<std::int64_t>& v) { col = v; }
void put(std::optional<double>& col, double v) { col = v; }
void put(std::optional<double>& col, const std::optional<double>& v) { col = v; }
void put(std::optional<bool>& col, bool v) { col = v; }
void put(std::optional<bool>& col, const std::optional<bool>& v) { col = v; }
void put(std::string& col, const std::string& v) { col = v; }
void put(std::optional<std::string>& col, const std::string& v) { col = v; }
void put(std::optional<std::string>& col, const std::optional<std::string>& v) { col = v; }
// The Redis keyspace list: a JSON array of {"db", "keys", "expires"} objects, in list order.
void put(std::optional<boost::json::value>& col, const std::vector<RedisKeyspaceDbInput>& v) {
  col = json::to_value(v);
}

// Lists only the public members that T itself describes through Boost.Describe; inherited ones are
// not included. A member left out of the description is invisible to the matching below.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

// How many columns of Row (past id, time and server_id) have a field of the same name in In.
template <class Row, class In>
constexpr std::size_t matched_columns() {
  std::size_t n = 0;
  boost::mp11::mp_for_each<Members<Row>>([&](auto col) {
    using C = decltype(col);
    boost::mp11::mp_for_each<Members<In>>([&](auto field) {
      // Compared as string_view because the names are character pointers, and equal text need not
      // share an address. Member names are unique within a type, so a column counts at most once.
      if (std::string_view(C::name) == std::string_view(decltype(field)::name)) ++n;
    });
  });
  return n;
}

// Sets id, time and server_id by hand and copies the other columns from the fields of the same
// name. The 3 in the check stands for those three: a row type with 7 columns builds only when 4 of
// them find a field. The check runs one way, so a field of In without a column does not stop the
// build and is not stored.
template <class Row, class In>
Row section_row(const Uuid& server_id, Timestamp time, const In& in) {
  // A column without its field (or a renamed field) would silently stay NULL: refuse to build.
  static_assert(matched_columns<Row, In>() + 3 == boost::mp11::mp_size<Members<Row>>::value,
                "every column of the section's table has a field of the same name");
  Row row{};
  row.id = Uuid::random();
  row.time = time;
  row.server_id = server_id;
  boost::mp11::mp_for_each<Members<Row>>([&](auto col) {
    using C = decltype(col);
    boost::mp11::mp_for_each<Members<In>>([&](auto field) {
      using F = decltype(field);
      // The test has to be `if constexpr`: the loops visit every pairing of column and field, and
      // a plain `if` would need a fitting put() even for pairs whose names differ.
      if constexpr (std::string_view(C::name) == std::string_view(F::name)) put(row.*C::pointer, in.*F::pointer);
    });
  });
  return row;
}

// The id is $1 although it comes last in the text. The parameters in add_server_update follow
// these numbers, so a new column needs its value at the same position there.
constexpr std::string_view kUpdateServer =
    "UPDATE \"servers\" SET \"os_name\" = $2, \"kernel_version\" = $3, \"agent_version\" = $4, "
    "\"ip_addresses\" = $5, \"detected_services\" = $6, \"last_seen\" = $7 WHERE \"id\" = $1";

}  // namespace

entity::MysqlMetric mysql_metric_row(const Uuid& server_id, Timestamp time, const MysqlMetricsInput& in) {
  return section_row<entity::MysqlMetric>(server_id, time, in);
}
entity::PostgresMetric postgres_metric_row(const Uuid& server_id, Timestamp time, const PostgresMetricsInput& in) {
  return section_row<entity::PostgresMetric>(server_id, time, in);
}
entity::PhpfpmMetric phpfpm_metric_row(const Uuid& server_id, Timestamp time, const PhpFpmMetricsInput& in) {
  return section_row<entity::PhpfpmMetric>(server_id, time, in);
}
entity::RedisMetric redis_metric_row(const Uuid& server_id, Timestamp time, const RedisMetricsInput& in) {
  return section_row<entity::RedisMetric>(server_id, time, in);
}

entity::Metric metric_row(const Uuid& server_id, const NormalizedMetrics& r) {
  entity::Metric m;
  m.id = Uuid::random();
  // The report's own timestamp, the same value add_report_metrics gives the other rows, so all
  // rows of one report share one time.
  m.time = r.timestamp;
  m.server_id = server_id;
  m.cpu_percent = r.cpu_percent;
  m.load_avg1 = r.load_avg.one;
  m.load_avg5 = r.load_avg.five;
  m.load_avg15 = r.load_avg.fifteen;
  m.memory_total = same_bits(r.memory.total);
  m.memory_used = same_bits(r.memory.used);
  m.memory_percent = r.memory.usage_percent;
  m.swap_total = same_bits(r.memory.swap_total);
  m.swap_used = same_bits(r.memory.swap_used);
  m.processes_count = same_bits(r.processes_count);
  m.uptime_seconds = same_bits(r.uptime_seconds);
  return m;
}

// Has three outcomes: an error when the query failed, a null pointer when no server has the key,
// and otherwise the server. Callers must test the result first and the pointer second. The key is
// taken by value, so the coroutine keeps it across the query.
asio::awaitable<Result<std::shared_ptr<const entity::Server>>> lookup_agent_server(AgentKeyCache& cache, db::Db db,
                                                                                    std::string api_key) {
  if (auto hit = cache.lookup(api_key)) co_return std::move(*hit);
  auto row = co_await db::find_server_by_api_key(db, api_key);
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::shared_ptr<const entity::Server>{};
  auto server = std::make_shared<const entity::Server>(std::move(**row));
  // The key is moved only here, after the query has used it. The cache and the caller share the
  // same immutable server object.
  cache.insert(std::move(api_key), server);
  co_return server;
}

void add_server_update(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report, Timestamp seen_at) {
  boost::json::value addresses = db::detail::string_array(collect_report_strings(report.networks));
  std::optional<boost::json::value> services;
  if (report.detected_services) services = detected_services_to_json(*report.detected_services);
  db::Statement update{std::string(kUpdateServer), db::Params(server_id, report.os_name, report.kernel_version,
                                                              report.agent_version, addresses, services, seen_at)};
  batch.add(std::move(update), true);
}

void add_report_metrics(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report) {
  const Timestamp time = report.timestamp;
  // Queued ahead of the section rows and, in store_report, straight after the server update.
  db::add_rows(batch, metric_row(server_id, report));
  db::add_rows(batch, build_disk_metric_rows(report.disks, time, server_id));
  db::add_rows(batch, build_network_metric_rows(report.networks, time, server_id));

  // Each section is optional, and an absent one adds no statement to the batch.
  const auto s = read_report_sections(report.plugins);
  if (s.docker) db::add_docker_containers(batch, server_id, time, s.docker->containers);
  if (s.mysql) db::add_rows(batch, mysql_metric_row(server_id, time, *s.mysql));
  if (s.nginx) db::add_nginx_metrics_and_hostnames(batch, server_id, time, *s.nginx);
  if (s.phpfpm) db::add_rows(batch, phpfpm_metric_row(server_id, time, *s.phpfpm));
  if (s.postgres) db::add_rows(batch, postgres_metric_row(server_id, time, *s.postgres));
  if (s.redis) db::add_rows(batch, redis_metric_row(server_id, time, *s.redis));
  if (s.proxmox) db::add_proxmox_vms(batch, server_id, time, s.proxmox->vms);
  db::add_rows(batch, build_process_metric_rows(report.processes, time, server_id));
  if (s.kubernetes) db::add_k3s_snapshot(batch, server_id, time, *s.kubernetes);
}

asio::awaitable<Result<void>> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                           Timestamp seen_at) {
  // The batch lives in this coroutine's frame, so it outlasts the awaited run that uses it.
  db::Batch batch;
  add_server_update(batch, server_id, report, seen_at);
  add_report_metrics(batch, server_id, report);
  co_return co_await db::run_batch(db, batch);
}

asio::awaitable<http::Response> ingest_metrics(http::Request& req, AppState& st) {
  auto key = read_x_api_key_header(req.headers);
  if (!key) co_return http::error(401, "Missing X-API-Key header");
  // A body of exactly 1,048,576 bytes is accepted; one byte more is refused before any parsing.
  if (req.body.size() > kMetricsBodyLimit) co_return http::error(400, "Invalid body: length limit exceeded");

  // Parsing comes before the key lookup, so a malformed report costs no query and gets 400 even
  // when its key is unknown.
  auto parsed = parse_metrics_report(req.body);
  if (!parsed) co_return http::error(400, parsed.error().message);
  // Refers into `parsed`, which stays in this frame until the handler ends, as store_report
  // requires of its report.
  const NormalizedMetrics& report = *parsed;

  auto server = co_await lookup_agent_server(*st.agent_key_cache, st.db, std::move(*key));
  if (!server) {
    log()->error("Database error: {}", server.error().message);
    co_return http::error(500, "Database error");
  }
  if (!*server) co_return http::error(401, "Invalid API key");
  const Uuid server_id = (*server)->id;

  // `last_seen` gets this process's clock, while the metric rows keep the report's timestamp, so
  // an agent with a wrong clock does not shift `last_seen`.
  auto stored = co_await store_report(st.db, server_id, report, now_utc());
  if (!stored) {
    // Only on this path: was it the server row that was missing (deleted while its key was
    // cached), or did a row fail? A vanished server's key is dropped from the cache, so its agent
    // is answered 401 from now on instead of failing again.
    auto still_there = co_await db::find_server_by_id(st.db, server_id);
    // Only a successful query that finds no row counts as a deleted server. If this query fails
    // too, the cached key stays and the original store error is logged.
    if (still_there && !*still_there) {
      remove_agent_key_entries(*st.agent_key_cache, server_id);
      log()->error("Failed to update server: {}", db::records_not_updated().message);
    } else {
      log()->error("Failed to insert metrics: {}", stored.error().message);
    }
    co_return http::error(500, "Database error");
  }

  auto logger = log();
  // The level is tested first so that the list of names is built only when it will be logged.
  if (!report.plugins.empty() && logger->should_log(spdlog::level::debug)) {
    std::string names = "[";
    for (const auto& [name, value] : report.plugins) {
      // The opening bracket alone has length 1, so the first name gets no comma. After "docker" in
      // quotes the length is 9, and the next name is preceded by one.
      if (names.size() > 1) names += ", ";
      names += fmt::format("\"{}\"", name);
    }
    names += "]";
    logger->debug("Received metrics from {} ({}) with plugins: {}", report.hostname, server_id.to_string(), names);
  }
  logger->info("Received metrics from {} ({})", report.hostname, server_id.to_string());
  co_return http::empty(200);
}

}  // namespace quorindale::api
