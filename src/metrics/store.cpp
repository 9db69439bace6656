#include "metrics/store.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/crypto.hpp"
#include "core/principal.hpp"
#include "db/error.hpp"
#include "db/params.hpp"
#include "db/pool.hpp"
#include "metrics/rows.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Invariant: `last_seen` never goes backwards. Reports of one server take their time before they
// wait on its row and commit in any order; the later time is kept, whichever commits last.
constexpr std::string_view kUpdateServer =
    "UPDATE \"servers\" SET \"os_name\" = $2, \"kernel_version\" = $3, \"agent_version\" = $4, "
    "\"ip_addresses\" = $5, \"detected_services\" = $6, \"last_seen\" = GREATEST(\"last_seen\", $7) WHERE \"id\" = $1";

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kSavepoint = "SAVEPOINT report_rows";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT report_rows";
// The receipt of a report, written with its rows: named here (a fresh id for each transaction),
// with the server and the body's digest, whose index refuses the same body from the same server
// while its receipt is kept.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO report_receipts (id, server_id, body_digest) VALUES ($1, $2, $3)";
constexpr std::string_view kReceiptDigestKey = "report_receipts_server_body_key";
constexpr std::string_view kFindReceipt = "SELECT 1 FROM report_receipts WHERE id = $1";
// How often the outcome of a transaction whose connection was lost is asked again while it is
// sought (a restarting database takes moments).
constexpr auto kSettleRetry = std::chrono::milliseconds(20);
// The part of a request's time kept for settling: the answers of a report's transaction are
// waited for until this long before the request's deadline, so that a connection that stalls
// without closing still leaves time to end its process and find the receipt before the report is
// answered. (The answer comes by the deadline whatever the database does.)
constexpr auto kSettleReserve = std::chrono::seconds(3);
// Transactions tried for one report, when one is found to have stored nothing.
constexpr int kStoreAttempts = 3;
// "ROLLBACK TO SAVEPOINT can only be used in transaction blocks": the transaction had ended, so
// what failed was the COMMIT itself (a deferred constraint or trigger), which rolled it all back.
constexpr std::string_view kNoActiveTransaction = "25P01";

// Lock space of the per-server host-name lock (pg_advisory_xact_lock with two keys). Reports of one
// server are stored concurrently, and the delete, the refresh and the insert each lock a different
// subset of the server's rows in the order of their own scan: two reports whose lists differ would
// take the same rows in opposite orders and deadlock. Taking this one lock first makes the
// host-name steps of one server's reports run one after another; each step's snapshot, taken after
// the lock, sees every name that the report before it committed.
constexpr std::int32_t kHostnameLockSpace = 0x4e676e48;
// The longest DNS name (RFC 1035: 255 bytes on the wire, 253 as text); also well inside the
// index key of the host-name rows.
constexpr std::size_t kMaxHostnameBytes = 253;
constexpr std::string_view kDeleteStaleHostnames =
    "DELETE FROM nginx_hostname WHERE server_id = $1 AND hostname <> ALL($2::text[])";
constexpr std::string_view kRefreshHostnames =
    "UPDATE nginx_hostname SET last_seen = $3 WHERE server_id = $1 AND hostname = ANY($2::text[])";
// Only names without a row reach the insert, so the serial key is not spent on names that exist.
// Under the lock no other report adds a name between our check and our insert; the conflict clause
// stays for writers that do not take it.
constexpr std::string_view kInsertNewHostnames =
    "INSERT INTO nginx_hostname (server_id, hostname, last_seen) "
    "SELECT $1, u.name, $3 FROM unnest($2::text[]) WITH ORDINALITY AS u(name, ord) "
    "WHERE NOT EXISTS (SELECT 1 FROM nginx_hostname n WHERE n.server_id = $1 AND n.hostname = u.name) "
    "ORDER BY u.ord "
    "ON CONFLICT (server_id, hostname) DO UPDATE SET last_seen = EXCLUDED.last_seen";

}  // namespace

void add_server_update(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report, Timestamp seen_at) {
  boost::json::value addresses = server_addresses_json(report.networks);
  std::optional<boost::json::value> services;
  if (report.detected_services) services = detected_services_to_json(*report.detected_services);
  db::Statement update{std::string(kUpdateServer), db::Params(server_id, report.os_name, report.kernel_version,
                                                              report.agent_version, addresses, services, seen_at)};
  batch.add(std::move(update), db::Batch::Expect::Updated);
}

std::size_t add_report_metrics(db::Batch& batch, const Uuid& server_id, const NormalizedMetrics& report,
                               Uuid& metric_id) {
  const Timestamp time = report.timestamp;
  std::size_t left_out = 0;
  const auto metric = metric_row(server_id, report);
  metric_id = metric.id;
  db::add_rows(batch, metric);
  db::add_rows(batch, build_disk_metric_rows(report.disks, time, server_id));
  db::add_rows(batch, build_network_metric_rows(report.networks, time, server_id));

  const auto s = read_report_sections(report.plugins);
  if (s.docker) left_out += add_docker_containers(batch, server_id, time, s.docker->containers);
  if (s.mysql) db::add_rows(batch, mysql_metric_row(server_id, time, *s.mysql));
  if (s.nginx) left_out += add_nginx_metrics_and_hostnames(batch, server_id, time, *s.nginx);
  if (s.phpfpm) db::add_rows(batch, phpfpm_metric_row(server_id, time, *s.phpfpm));
  if (s.postgres) db::add_rows(batch, postgres_metric_row(server_id, time, *s.postgres));
  if (s.redis) db::add_rows(batch, redis_metric_row(server_id, time, *s.redis));
  if (s.proxmox) add_proxmox_vms(batch, server_id, time, s.proxmox->vms);
  const auto processes = build_process_metric_rows(report.processes, time, server_id);
  left_out += report.processes.size() - processes.size();
  db::add_rows(batch, processes);
  if (s.kubernetes) add_k3s_snapshot(batch, server_id, time, *s.kubernetes);
  return left_out;
}

namespace {

// Whether the database answered the failed statement itself. A refusal (a constraint, a trigger,
// a cancel, a deadlock) ends the statement and leaves the transaction aborted, so nothing after
// it ran. Without an answer (no SQLSTATE: the connection broke; 08: a connection exception; 57P:
// the server ending the session) the statements sent after the last answer may have run, the
// COMMIT among them.
bool answered(const Error& e) {
  return !e.sqlstate.empty() && !e.sqlstate.starts_with("08") && !e.sqlstate.starts_with("57P");
}

// The receipt's insert refused by the index of the server's report digests: the same body from
// the same server was stored before, within the time receipts are kept.
bool stored_before(const Error& e) {
  return e.sqlstate == db::kUniqueViolation && e.message.find(kReceiptDigestKey) != std::string::npos;
}

Error with_outcome(Error e, std::string_view outcome) {
  e.message += "; ";
  e.message += outcome;
  return e;
}

constexpr std::string_view kNothingStored = "the transaction was rolled back: nothing of the report was stored";
constexpr std::string_view kOutcomeUnknown =
    "the connection was lost while the transaction ended and the database could not be asked about it: "
    "the report may have been stored";

enum class Settled { Stored, NotStored, Unknown };

// What became of a transaction whose outcome was lost with its connection, found on another
// connection. First the server process that ran it is ended and waited out, so that nothing of
// the old exchange (a COMMIT still on its way, held up in the network) can commit later; once it is
// gone its transaction has committed or never will, and the receipt written inside it tells
// which. Unknown when the database cannot be asked by `deadline`: the process may then live on,
// holding the server row's lock (a connection lost without the database noticing), so it is ended
// later, from a task of its own.
asio::awaitable<Settled> settle(const db::Db& db, const db::Backend& backend, const Uuid& receipt,
                                Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const db::Params find_params(receipt);
  for (;;) {
    if (!co_await db::end_backend(db, backend, deadline)) break;
    // A connection of its own, no transaction (each statement stands alone), whose answers are
    // waited for until the deadline only: the connection that is asked may stall too.
    auto asking = co_await db::hold_for_transaction(db);
    if (asking) {
      db::answer_by(*asking, deadline);
      auto found = co_await db::query(*asking, kFindReceipt, find_params);
      if (found) co_return found->empty() ? Settled::NotStored : Settled::Stored;
    }
    if (Clock::now() + kSettleRetry > deadline) break;
    timer.expires_after(kSettleRetry);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_await db::end_backend_later(db, backend);
  co_return Settled::Unknown;
}

// A transaction given up when its connection was lost without an answer (`e`): its process may
// live on with the transaction open, holding the server row's lock, so it is ended from a task of
// its own.
asio::awaitable<void> end_if_unanswered(const db::Db& db, const db::Backend& backend, const Error& e) {
  if (!answered(e)) co_await db::end_backend_later(db, backend);
}

// One attempt at storing the report: its outcome, or none when the connection was lost before the
// outcome was known (`lost` then holds the failure, `backend` and `receipt` what settles it).
struct Attempt {
  std::optional<ReportStored> outcome;
  Error lost;
  db::Backend backend;
  Uuid receipt;
  Uuid metric_id;
  std::size_t left_out = 0;
};

asio::awaitable<Attempt> attempt(const db::Db& db, const Uuid& server_id, const NormalizedMetrics& report,
                                 Timestamp seen_at, const std::vector<std::uint8_t>& digest,
                                 Clock::time_point answers_by) {
  Attempt out;
  out.receipt = Uuid::random();
  db::Batch server, rows;
  server.add(db::Statement{std::string(kBegin), {}}, false);
  add_server_update(server, server_id, report, seen_at);
  server.add(db::Statement{std::string(kSavepoint), {}}, false);
  rows.add(db::Statement{std::string(kInsertReceipt), db::Params(out.receipt, server_id, digest)}, true);
  const std::size_t left_out = out.left_out = add_report_metrics(rows, server_id, report, out.metric_id);
  const Uuid& metric_id = out.metric_id;
  rows.add(db::Statement{std::string(kCommit), {}}, false);
  auto tx = co_await db::hold_for_transaction(db);
  if (!tx) {
    out.outcome = ReportStored{fail(tx.error()), fail(tx.error()), left_out};
    co_return out;
  }
  out.backend = db::backend_of(*tx);
  db::answer_by(*tx, answers_by);
  const db::StatementGroup groups[] = {server.statements, rows.statements};
  auto results = co_await db::pipeline(*tx, groups);
  // A group whose answers came back, a refusal among them, is known; one whose answers were lost
  // is not (what check_batch finds amiss in answers that came back is known too).
  const bool update_lost = !results[0] && !answered(results[0].error());
  const bool rows_lost = !results[1] && !answered(results[1].error());
  Result<void> updated = results[0] ? db::check_batch(server, *results[0]) : Result<void>(fail(results[0].error()));
  Result<void> stored = results[1] ? db::check_batch(rows, *results[1]) : Result<void>(fail(results[1].error()));
  if (stored) {
    out.outcome = ReportStored{{}, {}, left_out, metric_id};
    co_return out;
  }
  if (!updated && !update_lost) {
    // Invariant: a report whose server row was not updated stores nothing. The agent sends such a
    // report again, so storing its rows now would store them twice. The refusal aborted the
    // transaction, so the COMMIT after it cannot have committed, whatever became of its answer.
    if (auto r = co_await db::rollback(*tx); !r) co_await end_if_unanswered(db, out.backend, r.error());
    Result<void> not_stored = fail(updated.error());
    out.outcome = ReportStored{std::move(updated), std::move(not_stored), left_out};
    co_return out;
  }
  if (update_lost || rows_lost) {
    // The COMMIT may have gone out: its outcome is found once this connection is given up.
    *tx = db::Tx{};
    out.lost = update_lost ? updated.error() : stored.error();
    co_return out;
  }
  Error failure = stored.error();
  const bool resent = stored_before(failure);
  // A row was refused, or the receipt (the report was stored before): back to the savepoint, so
  // the server row's update stands, and commit that.
  auto undone = co_await db::execute_script(*tx, kRollbackToSavepoint);
  if (!undone) {
    // The COMMIT itself was refused and rolled everything back: its error is the failure. Any
    // other failure here leaves the transaction uncommitted, so nothing was stored either.
    if (undone.error().sqlstate != kNoActiveTransaction) (void)co_await db::rollback(*tx);
    co_await end_if_unanswered(db, out.backend, undone.error());
    if (resent) {
      // The report's rows were stored before, whatever became of this transaction; only the
      // server row's update is lost (the refused receipt skipped the COMMIT after it).
      out.outcome = ReportStored{fail(with_outcome(undone.error(), "the server row's update was not stored")), {},
                                 left_out};
      out.outcome->resent = true;
      co_return out;
    }
    out.outcome = ReportStored{{}, fail(with_outcome(std::move(failure), kNothingStored)), left_out};
    co_return out;
  }
  if (resent) stored = {};
  auto committed = co_await db::commit(*tx);
  if (!committed) {
    // The server row's update alone: its outcome matters less (the next report moves `last_seen`
    // again), but the answer still says what is known.
    Error e = committed.error();
    co_await end_if_unanswered(db, out.backend, e);
    e = with_outcome(std::move(e), answered(e) ? "the server row's update was not stored either"
                                               : "the server row's update may or may not have been stored");
    out.outcome = ReportStored{fail(std::move(e)), std::move(stored), left_out};
    co_return out;
  }
  out.outcome = ReportStored{{}, std::move(stored), left_out};
  out.outcome->resent = resent;
  co_return out;
}

}  // namespace

asio::awaitable<ReportStored> store_report(const db::Db& db, Uuid server_id, const NormalizedMetrics& report,
                                           Timestamp seen_at, std::string_view body) {
  // One transaction in one round trip: BEGIN, the server row's update and a savepoint, then the
  // receipt, the rows and COMMIT after a sync of their own. A report whose request was abandoned
  // before the pipeline is sent (its stream reset, say) sends nothing; one abandoned while it
  // waits (on a lock) is cancelled before its COMMIT and rolled back. A refused row skips the rest
  // up to the sync, COMMIT included: only then is a second round trip needed, back to the
  // savepoint, so the server row's update stands. A refused update makes the rows fail too (the
  // transaction has failed), so nothing is stored; an update that finds no row leaves the rows to
  // the foreign key of every report table on servers, so nothing is stored either.
  //
  // Invariant: a report answered as stored is stored, once; one answered as not stored is not,
  // unless the error says that the outcome is unknown. A connection lost while the transaction
  // ends leaves the client without the answer while the database may have committed: the receipt,
  // named here and written with the rows, is looked up elsewhere once the old transaction can no
  // longer commit; a report found not stored is stored again in a fresh transaction. The receipt
  // also holds the body's digest: the same body sent again by the same server (an agent that never
  // got its answer) is recognised and not stored twice.
  const auto sum = crypto::sha256(crypto::as_bytes(body));
  const std::vector<std::uint8_t> digest(sum.begin(), sum.end());
  //
  // Bound: the report is answered by its request's deadline. Its transactions' answers are waited
  // for until kSettleReserve before it, the settling until the deadline itself; a transaction found
  // not stored is tried again only while a transaction's time is left.
  const auto deadline = principal::deadline_of(co_await asio::this_coro::executor)
                            .value_or(Clock::now() + principal::kRequestWaits);
  const auto answers_by = deadline - kSettleReserve;
  Error failure;
  for (int attempts = 0; attempts < kStoreAttempts && (attempts == 0 || Clock::now() < answers_by); ++attempts) {
    Attempt a = co_await attempt(db, server_id, report, seen_at, digest, answers_by);
    if (a.outcome) co_return std::move(*a.outcome);
    failure = std::move(a.lost);
    switch (co_await settle(db, a.backend, a.receipt, deadline)) {
      case Settled::Stored: co_return ReportStored{{}, {}, a.left_out, a.metric_id};
      case Settled::NotStored: continue;
      case Settled::Unknown: co_return ReportStored{{}, fail(with_outcome(std::move(failure), kOutcomeUnknown))};
    }
  }
  co_return ReportStored{{}, fail(with_outcome(std::move(failure), kNothingStored))};
}

std::size_t add_docker_containers(db::Batch& out, const Uuid& server_id, Timestamp time,
                                  std::span<const DockerContainerInput> containers) {
  const auto rows = docker_container_rows(server_id, time, containers);
  db::add_rows(out, rows);
  return containers.size() - rows.size();
}

void add_proxmox_vms(db::Batch& out, const Uuid& server_id, Timestamp time, std::span<const ProxmoxVmInput> vms) {
  db::add_rows(out, proxmox_vm_rows(server_id, time, vms));
}

std::size_t add_sync_nginx_hostnames(db::Batch& out, const Uuid& server_id,
                                     const std::vector<std::string>& hostnames, Timestamp time) {
  // Each name once, at the place of its first appearance.
  std::vector<std::string> names;
  names.reserve(hostnames.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(hostnames.size());
  std::size_t left_out = 0;
  for (const auto& h : hostnames) {
    if (h.size() > kMaxHostnameBytes) {
      ++left_out;
      continue;
    }
    if (seen.insert(h).second) names.push_back(h);
  }
  out.add(db::object_lock(kHostnameLockSpace, server_id), false);
  out.add(db::Statement{std::string(kDeleteStaleHostnames), db::Params(server_id, names)}, false);
  if (names.empty()) return left_out;
  out.add(db::Statement{std::string(kRefreshHostnames), db::Params(server_id, names, time)}, false);
  out.add(db::Statement{std::string(kInsertNewHostnames), db::Params(server_id, names, time)}, false);
  return left_out;
}

std::size_t add_nginx_metrics_and_hostnames(db::Batch& out, const Uuid& server_id, Timestamp time,
                                            const NginxMetricsInput& section) {
  db::add_rows(out, nginx_metric_row(server_id, time, section));
  if (!section.hostnames) return 0;
  return add_sync_nginx_hostnames(out, server_id, *section.hostnames, time);
}

void add_k3s_snapshot(db::Batch& out, const Uuid& server_id, Timestamp time, const K3sPluginData& section) {
  db::add_rows(out, k3s_metric_row(server_id, time, section));
  db::add_rows(out, k3s_node_rows(server_id, time, section.nodes));
  db::add_rows(out, k3s_pod_rows(server_id, time, section.pods));
  db::add_rows(out, k3s_event_rows(server_id, time, section.events));
}

}  // namespace quorindale::api
