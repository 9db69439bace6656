// Rows of the local CrowdSec tables and their writes.
#include "crowdsec/tables.hpp"

#include <unordered_map>

#include "core/text.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

namespace {

// Appends "ON CONFLICT (...) DO UPDATE SET c = EXCLUDED.c, ..." to a multi-row insert.
std::string upsert_clause(std::initializer_list<std::string_view> target, std::initializer_list<std::string_view> set) {
  // The leading blank matters, as insert_chunks joins this text straight onto the statement. For
  // the target server_id, lapi_id and the set fetched_at it gives ON CONFLICT ("server_id",
  // "lapi_id") DO UPDATE SET "fetched_at" = EXCLUDED."fetched_at". A column left out of `set`
  // keeps its stored value when the row exists already.
  std::string clause = " ON CONFLICT (";
  bool first = true;
  for (auto c : target) {
    clause += (first ? "" : ", ") + db::quote_identifier(c);
    first = false;
  }
  clause += ") DO UPDATE SET ";
  first = true;
  for (auto c : set) {
    clause += (first ? "" : ", ") + db::quote_identifier(c) + " = EXCLUDED." + db::quote_identifier(c);
    first = false;
  }
  return clause;
}

// Stops at the first failed statement. What the earlier chunks leave behind depends on `ex`: on a
// Tx they share the fate of the transaction, on the pool's handle they stay written. 2,500 rows go
// out as 1000, 1000 and 500; an empty list sends nothing and succeeds.
template <class E, class Exec>
asio::awaitable<Result<void>> insert_chunks(Exec& ex, const std::vector<E>& rows, const std::string& clause) {
  for (std::size_t start = 0; start < rows.size(); start += kSyncChunkRows) {
    const std::size_t n = std::min(rows.size() - start, kSyncChunkRows);
    // New for each chunk: the statement's placeholders may only meet the values of its own rows.
    db::Params params;
    const std::string statement = db::detail::insert_many_sql(rows, start, n, db::ColumnSet<E>{}, params, false) + clause;
    auto done = co_await db::execute(ex, statement, params);
    if (!done) co_return fail(done.error());
  }
  co_return Result<void>{};
}

// Deletes the server's rows of E and inserts `rows`, in one transaction.
template <class E>
asio::awaitable<Result<void>> replace_rows(const db::Db& db, const Uuid& server_id, const std::vector<E>& rows) {
  // The lambda holds server_id and rows by reference, which is sound because this coroutine's
  // frame waits here until the transaction has ended.
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
    db::Filter<E> of_server;
    of_server.eq(&E::server_id, server_id);
    auto deleted = co_await db::delete_where(tx, of_server);
    if (!deleted) co_return fail(deleted.error());
    // In statements of kSyncChunkRows rows: one statement for every row would pass the protocol's
    // 65,535 bound values above a few thousand machines.
    const std::string no_clause;
    // With no rows this sends nothing, so the deletion stands alone and the server is left without
    // rows of E.
    co_return co_await insert_chunks(tx, rows, no_clause);
  });
}

// One row per lapi_id, the later one winning in the place of the first: the local API may list an
// alert (and so its decisions) twice in one answer, and one insert statement that proposes a key
// twice is refused whole.
template <class E>
std::vector<E> merged_by_lapi_id(const std::vector<E>& rows) {
  std::vector<E> merged;
  merged.reserve(rows.size());
  // Maps a lapi_id to its index in `merged`. The server is not part of the key, so the rows passed
  // in must all belong to one server.
  std::unordered_map<std::int64_t, std::size_t> at;
  for (const auto& row : rows) {
    // merged.size() is the index the row gets if its id is new; for a known id try_emplace leaves
    // the first index alone. Ids 7, 9, 7 give two rows: the third record at index 0 and 9 at index
    // 1.
    auto [it, fresh] = at.try_emplace(row.lapi_id, merged.size());
    if (fresh) {
      merged.push_back(row);
    } else {
      // The whole row is replaced, its random id included; fields of the two are not mixed.
      merged[it->second] = row;
    }
  }
  return merged;
}

// Turns records into rows in their order, leaving out those for which `build` gives none. Every
// row gets the same fetched_at, so the rows of one fetch can be told from older ones by that time
// alone.
template <class Row, class Record, class Build>
std::vector<Row> collect(std::vector<Record> records, const Uuid& server_id, Timestamp fetched_at, Build build) {
  std::vector<Row> rows;
  rows.reserve(records.size());
  for (auto& r : records) {
    if (auto row = build(std::move(r), server_id, fetched_at)) rows.push_back(std::move(*row));
  }
  return rows;
}

// cscli's answer is a command's output, on a remote host in the SSH mode: a NUL in one field (a
// "\u0000" of its JSON) would fail the write of the whole table's copy.
std::optional<std::string> storable_output(std::optional<std::string> field) {
  // A missing field stays missing, so it is not turned into an empty text.
  if (field) field = text::storable(*field);
  return field;
}

}  // namespace

namespace {
// The local API hands back some times it stored in Go's default form, "2026-12-15 22:57:22 +0000
// UTC" (a fraction of the second optional): the same instant in RFC 3339 is the text without the
// zone's name, with a colon in the offset. Anything else is left as it came.
std::string without_go_zone(const std::string& t) {
  // For "2026-12-15 22:57:22 +0000 UTC" `last` is 25 and offset_at becomes 19; the result is
  // "2026-12-15 22:57:22+00:00", whose remaining blank parse_remote_time turns into "T".
  const auto last = t.rfind(' ');
  if (last == std::string::npos || last + 1 == t.size()) return t;
  // The last word must be capitals only, as in "UTC". A time such as "2026-12-15 22:57:22Z" has
  // digits after its last blank and is returned unchanged.
  for (std::size_t i = last + 1; i < t.size(); ++i) {
    if (t[i] < 'A' || t[i] > 'Z') return t;
  }
  const auto offset_at = t.rfind(' ', last - 1);
  // Six is the blank plus the five characters of an offset such as "+0000". A text whose only
  // blank is its first character ends here too: last - 1 wraps round, the search finds the same
  // blank again and the distance is 0.
  if (offset_at == std::string::npos || last - offset_at != 6) return t;
  const std::string_view offset(t.data() + offset_at + 1, 5);
  if (offset[0] != '+' && offset[0] != '-') return t;
  for (char c : offset.substr(1)) {
    if (c < '0' || c > '9') return t;
  }
  return t.substr(0, offset_at) + std::string(offset.substr(0, 3)) + ":" + std::string(offset.substr(3));
}
}  // namespace

std::optional<Timestamp> parse_remote_time(const std::optional<std::string>& text) {
  // The shortest full RFC 3339 time, "2026-12-15T22:57:22Z", has 20 characters.
  if (!text || text->size() < 20) return std::nullopt;
  std::string t = without_go_zone(*text);
  // Index 10 is the place right after the ten characters of the date.
  if (t[10] == 't' || t[10] == ' ') t[10] = 'T';
  if (t.back() == 'z') t.back() = 'Z';
  return parse_rfc3339(t);
}

std::optional<boost::json::value> decisions_json_of(const std::vector<Decision>& decisions) {
  if (decisions.empty()) return std::nullopt;
  return json::to_value(decisions);
}

std::optional<entity::CrowdsecDecision> decision_row_from_lapi(Decision d, const Uuid& server_id, Timestamp fetched_at) {
  if (!d.id) return std::nullopt;
  entity::CrowdsecDecision row;
  // Lasts only if the row is inserted: the upsert in write_decision_rows does not set id, so a
  // decision stored before keeps the one it has.
  row.id = Uuid::random();
  row.server_id = server_id;
  row.lapi_id = *d.id;
  row.origin = std::move(d.origin);
  row.decision_type = std::move(d.type);
  row.scope = std::move(d.scope);
  row.value = std::move(d.value);
  row.duration = std::move(d.duration);
  row.scenario = std::move(d.scenario);
  // A missing or unreadable time gives none here and does not cost the row.
  row.until = parse_remote_time(d.until);
  row.simulated = d.simulated.value_or(false);
  row.fetched_at = fetched_at;
  return row;
}

std::optional<entity::CrowdsecAlert> alert_row_from_lapi(Alert a, const Uuid& server_id, Timestamp fetched_at) {
  if (!a.id) return std::nullopt;
  entity::CrowdsecAlert row;
  row.id = Uuid::random();
  row.server_id = server_id;
  row.lapi_id = *a.id;
  row.machine_id = std::move(a.machine_id);
  row.scenario = std::move(a.scenario);
  row.scenario_hash = std::move(a.scenario_hash);
  row.scenario_version = std::move(a.scenario_version);
  row.message = std::move(a.message);
  row.events_count = a.events_count;
  row.start_at = parse_remote_time(a.start_at);
  row.stop_at = parse_remote_time(a.stop_at);
  row.created_at_remote = parse_remote_time(a.created_at);
  // Without a source the source columns keep the values a new row starts with.
  if (a.source) {
    row.source_scope = std::move(a.source->scope);
    row.source_value = std::move(a.source->value);
    row.source_ip = std::move(a.source->ip);
    row.source_range = std::move(a.source->range);
    row.source_cn = std::move(a.source->cn);
    row.source_as_name = std::move(a.source->as_name);
    row.source_as_number = std::move(a.source->as_number);
    row.source_latitude = a.source->latitude;
    row.source_longitude = a.source->longitude;
  }
  // A copy of the alert's decisions as first stored: write_alert_rows refreshes only fetched_at,
  // so later changes to them do not reach this column.
  row.decisions_json = decisions_json_of(a.decisions);
  row.fetched_at = fetched_at;
  return row;
}

// Draws no random id, unlike the other three builders; a machine without its machine_id gives no
// row.
std::optional<entity::CrowdsecMachine> machine_row_from_cscli(Machine m, const Uuid& server_id, Timestamp fetched_at) {
  if (!m.machine_id) return std::nullopt;
  entity::CrowdsecMachine row;
  row.server_id = server_id;
  row.machine_id = text::storable(*m.machine_id);
  row.status = storable_output(std::move(m.status));
  // The times need no storable_output: they are stored as parsed timestamps, not as the text cscli
  // gave.
  row.last_heartbeat = parse_remote_time(m.last_heartbeat);
  row.created_at_remote = parse_remote_time(m.created_at);
  row.updated_at_remote = parse_remote_time(m.updated_at);
  row.ip_address = storable_output(std::move(m.ip_address));
  row.version = storable_output(std::move(m.version));
  row.auth_type = storable_output(std::move(m.auth_type));
  row.is_validated = m.is_validated;
  row.fetched_at = fetched_at;
  return row;
}

std::optional<entity::CrowdsecBouncer> bouncer_row_from_cscli(Bouncer b, const Uuid& server_id, Timestamp fetched_at) {
  if (!b.name) return std::nullopt;
  entity::CrowdsecBouncer row;
  // Drawn anew at each fetch, and replace_bouncer_rows deletes the old rows, so a bouncer's id
  // does not outlast the next replacement.
  row.id = Uuid::random();
  row.server_id = server_id;
  // Taken over unchecked, since the name is the field a bouncer must have.
  row.lapi_id = b.id;
  row.name = text::storable(*b.name);
  row.revoked = b.revoked;
  row.ip_address = storable_output(std::move(b.ip_address));
  row.bouncer_type = storable_output(std::move(b.type));
  row.version = storable_output(std::move(b.version));
  row.last_pull = parse_remote_time(b.last_pull);
  row.auth_type = storable_output(std::move(b.auth_type));
  row.created_at_remote = parse_remote_time(b.created_at);
  row.fetched_at = fetched_at;
  return row;
}

std::vector<entity::CrowdsecDecision> collect_decision_rows(std::vector<Decision> decisions, const Uuid& server_id,
                                                            Timestamp fetched_at) {
  // The row type is named because it cannot be deduced from the arguments.
  return collect<entity::CrowdsecDecision>(std::move(decisions), server_id, fetched_at, decision_row_from_lapi);
}

std::vector<entity::CrowdsecAlert> collect_alert_rows(std::vector<Alert> alerts, const Uuid& server_id,
                                                      Timestamp fetched_at) {
  return collect<entity::CrowdsecAlert>(std::move(alerts), server_id, fetched_at, alert_row_from_lapi);
}

// If no record has a machine_id the result is empty, and passing it to replace_machine_rows clears
// the server's machines.
std::vector<entity::CrowdsecMachine> collect_machine_rows(std::vector<Machine> machines, const Uuid& server_id,
                                                          Timestamp fetched_at) {
  return collect<entity::CrowdsecMachine>(std::move(machines), server_id, fetched_at, machine_row_from_cscli);
}

std::vector<entity::CrowdsecBouncer> collect_bouncer_rows(std::vector<Bouncer> bouncers, const Uuid& server_id,
                                                          Timestamp fetched_at) {
  return collect<entity::CrowdsecBouncer>(std::move(bouncers), server_id, fetched_at, bouncer_row_from_cscli);
}

asio::awaitable<Result<void>> write_decision_rows(const db::Db& db, const Uuid& server_id,
                                                  const std::vector<entity::CrowdsecDecision>& rows,
                                                  Timestamp stale_before) {
  // Everything but id and the two key columns is refreshed, so a decision whose duration or end
  // changed is brought up to date in place.
  const std::string clause = upsert_clause({"server_id", "lapi_id"}, {"origin", "decision_type", "scope", "value",
                                                                      "duration", "scenario", "until", "simulated",
                                                                      "fetched_at"});
  const auto merged = merged_by_lapi_id(rows);
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
    // Must come before the deletion: it moves the fetched_at of decisions still listed forward, so
    // that only those no longer listed look stale.
    auto written = co_await insert_chunks(tx, merged, clause);
    if (!written) co_return written;
    const db::Params params(server_id, stale_before);
    // The comparison is strict: a row fetched exactly at stale_before stays. A stale_before later
    // than the fetched_at of `rows` would delete what was just written. With no rows this deletion
    // still runs.
    auto stale = co_await db::execute(
        tx, "DELETE FROM \"crowdsec_decisions\" WHERE \"server_id\" = $1 AND \"fetched_at\" < $2", params);
    if (!stale) co_return fail(stale.error());
    co_return Result<void>{};
  });
}

asio::awaitable<Result<void>> write_alert_rows(const db::Db& db, const std::vector<entity::CrowdsecAlert>& rows) {
  const std::string clause = upsert_clause({"server_id", "lapi_id"}, {"fetched_at"});
  // insert_chunks takes its executor by non-const reference; this copy of the shared handle also
  // stays in the frame while the chunks are written.
  auto handle = db;
  const auto merged = merged_by_lapi_id(rows);
  // No transaction surrounds the chunks: if the third fails, the first two stay stored. Repeating
  // the call is harmless to them, as it only sets their fetched_at.
  co_return co_await insert_chunks(handle, merged, clause);
}

asio::awaitable<Result<void>> replace_machine_rows(const db::Db& db, const Uuid& server_id,
                                                   const std::vector<entity::CrowdsecMachine>& rows) {
  // The type of `rows` selects the table that is emptied and filled.
  co_return co_await replace_rows(db, server_id, rows);
}

asio::awaitable<Result<void>> replace_bouncer_rows(const db::Db& db, const Uuid& server_id,
                                                   const std::vector<entity::CrowdsecBouncer>& rows) {
  co_return co_await replace_rows(db, server_id, rows);
}

asio::awaitable<Result<std::optional<Timestamp>>> newest_alert_time(const db::Db& db, const Uuid& server_id) {
  const db::Params params(server_id);
  // Two levels of optional: the outer one tells whether a row was found, the inner one whether its
  // column was NULL. PostgreSQL sorts NULL first in descending order, so one alert without a time
  // makes the answer none.
  auto row = co_await db::fetch_optional<std::optional<Timestamp>>(
      db,
      "SELECT \"created_at_remote\" FROM \"crowdsec_alerts\" WHERE \"server_id\" = $1 "
      "ORDER BY \"created_at_remote\" DESC LIMIT 1",
      params);
  if (!row) co_return fail(row.error());
  if (!*row) co_return std::optional<Timestamp>{};
  // The first star opens the Result, the second the found row; what remains may still be none.
  co_return **row;
}

}  // namespace quorindale::crowdsec
