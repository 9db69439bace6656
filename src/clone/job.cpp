/*
 * Converts a clone job between its database row, its typed options and status, and the JSON
 * answered to callers, and builds the statements that change it. The converters at the top work
 * from tables paired by position, so the order of their entries matters. The update functions
 * share one SQL builder that writes the columns present in a JobChange; they differ in the status
 * condition they add and in how they report that no row matched.
 */
#include "clone/job.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete of the frame and
// warns about a mismatch that is not there (the frame's own operator delete frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <span>

#include "api/kit.hpp"
#include "clone/redact.hpp"
#include "core/json.hpp"
#include "core/json_keys.hpp"
#include "core/log.hpp"
#include "core/secret_crypto.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"

namespace quorindale::clone {

using entity::CloneJob;

namespace {

// Indexed by the value of CloneJobStatus, so the order must follow the enum: Executing has the
// value 4 and finds "executing". These are also the stored texts; after renaming one, rows that
// hold the old text would read as Pending.
constexpr std::array<std::string_view, 9> kStatusTexts = {
    "pending", "analyzing", "planning", "awaiting_approval", "executing",
    "verifying", "completed", "failed", "cancelled"};

// Paired by index with flag_members(). If the two lists fell out of step, a flag would be stored
// and read under another flag's key.
constexpr std::array<std::string_view, 11> kFlagKeys = {
    "files", "databases", "nginx_vhosts", "phpfpm_pools", "ssl_certs", "crons",
    "dns_cloudflare", "firewall", "alert_rules", "update_hostname", "dry_run"};

// Pointers to members let writing and reading share the same list, so a new flag needs one entry
// here, one in kFlagKeys and the larger array size.
std::array<bool CloneOptions::*, 11> flag_members() {
  return {&CloneOptions::files, &CloneOptions::databases, &CloneOptions::nginx_vhosts,
          &CloneOptions::phpfpm_pools, &CloneOptions::ssl_certs, &CloneOptions::crons,
          &CloneOptions::dns_cloudflare, &CloneOptions::firewall, &CloneOptions::alert_rules,
          &CloneOptions::update_hostname, &CloneOptions::dry_run};
}

boost::json::value or_null(const std::optional<std::string>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

boost::json::value time_or_null(const std::optional<Timestamp>& t) {
  return t ? boost::json::value(format_rfc3339_offset(*t)) : boost::json::value(nullptr);
}

}  // namespace

std::string_view clone_job_status_to_string(CloneJobStatus status) {
  // A value cast from outside the enum makes at() throw std::out_of_range instead of reading past
  // the table.
  return kStatusTexts.at(static_cast<std::size_t>(status));
}

CloneJobStatus clone_job_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts[i] == text) return static_cast<CloneJobStatus>(i);
  }
  return CloneJobStatus::Pending;
}

// Has to name the same states as kFinishedStatusTexts, which update_unfinished_job uses in its
// condition. A state added only here would still be open to changes in the database.
bool is_finished(CloneJobStatus status) {
  return status == CloneJobStatus::Completed || status == CloneJobStatus::Failed ||
         status == CloneJobStatus::Cancelled;
}

std::string_view clone_mode_to_string(CloneMode mode) {
  return json::detail::enum_texts<CloneMode>()[json::detail::enum_index(mode)];
}

Result<boost::json::value> clone_options_to_json(const CloneOptions& options,
                                                 const std::shared_ptr<const crypto::Key>& key) {
  boost::json::object out;
  auto members = flag_members();
  for (std::size_t i = 0; i < members.size(); ++i) out[kFlagKeys[i]] = options.*members[i];
  // The key matters only when a password is present: options without one can be stored with a null
  // key. An empty password counts as present and is encrypted like any other.
  if (options.mysql_password) {
    if (!key) return fail(std::string(secret_crypto::kNoKeyMessage));
    auto sealed = secret_crypto::encrypt_secret(*options.mysql_password, *key);
    if (!sealed) return fail(sealed.error());
    out["mysql_password"] = *sealed;
  }
  return boost::json::value(std::move(out));
}

CloneOptions clone_options_from_json(const boost::json::value& stored, const std::shared_ptr<const crypto::Key>& key) {
  if (!stored.is_object()) return {};
  const auto& object = stored.get_object();
  CloneOptions out;
  auto members = flag_members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto* v = object.if_contains(kFlagKeys[i]);
    // An absent flag keeps the default of its member, so a stored object that lacks some flags can
    // still be read.
    if (!v) continue;
    // One wrong type discards what was read before it as well: {"files": false, "crons": 1} gives
    // the default options, with files true again.
    if (!v->is_bool()) return {};
    out.*members[i] = v->get_bool();
  }
  // A null password counts as absent and keeps the flags already read, whereas a number, array or
  // object resets everything to the defaults.
  if (const auto* pw = object.if_contains("mysql_password")) {
    if (pw->is_string()) {
      std::string_view text(pw->get_string());
      if (!secret_crypto::is_encrypted(text)) {
        out.mysql_password = std::string(text);
      } else if (key) {
        if (auto plain = secret_crypto::decrypt_secret(text, *key)) out.mysql_password = std::move(*plain);
      }
    } else if (!pw->is_null()) {
      return {};
    }
  }
  return out;
}

boost::json::object job_to_response(const CloneJob& job, ManifestView view) {
  // Works on a copy, since the job is only borrowed. The password is removed in its encrypted form
  // too.
  boost::json::value options = job.options;
  if (options.is_object()) options.get_object().erase("mysql_password");
  boost::json::value manifest = nullptr;
  if (job.manifest) manifest = view == ManifestView::Redacted ? redact_manifest_value(*job.manifest) : *job.manifest;

  // A Boost.JSON object keeps the order of insertion, so the order of these assignments is the
  // order of the keys in the answer. Sorting applies only inside the stored values.
  boost::json::object out;
  out["id"] = job.id.to_string();
  out["source_server_id"] = job.source_server_id.to_string();
  out["target_server_id"] = job.target_server_id ? boost::json::value(job.target_server_id->to_string())
                                                  : boost::json::value(nullptr);
  out["mode"] = job.mode;
  out["source_hostname"] = or_null(job.source_hostname);
  out["target_hostname"] = or_null(job.target_hostname);
  out["status"] = job.status;
  // Sorting has to follow the erase above, which may move the remaining keys around.
  out["options"] = json::with_sorted_keys(options);
  out["manifest"] = json::with_sorted_keys(manifest);
  out["plan"] = job.plan ? json::with_sorted_keys(*job.plan) : boost::json::value(nullptr);
  out["steps"] = json::with_sorted_keys(job.steps);
  out["current_step"] = job.current_step ? boost::json::value(*job.current_step) : boost::json::value(nullptr);
  out["error_message"] = or_null(job.error_message);
  out["created_by"] = job.created_by;
  out["created_at"] = format_rfc3339_offset(job.created_at);
  out["updated_at"] = format_rfc3339_offset(job.updated_at);
  out["completed_at"] = time_or_null(job.completed_at);
  return out;
}

std::string job_response_text(const CloneJob& job, ManifestView view) {
  std::string out;
  json::Writer(out).json(job_to_response(job, view));
  return out;
}

std::string job_list_text(const std::vector<CloneJob>& jobs, ManifestView view) {
  boost::json::array list;
  list.reserve(jobs.size());
  for (const auto& job : jobs) list.push_back(job_to_response(job, view));
  std::string out;
  json::Writer(out).json(list);
  return out;
}

// ---- access and answers -------------------------------------------------------------------------

bool has_edit_permission(const api::AuthContext& ctx, const Uuid& organization_id) {
  return api::has_role_at_least(ctx, organization_id, api::Role::editor);
}

bool can_edit_server(const api::AuthContext& ctx, const entity::Server& server) {
  return api::can_access_server(ctx, server.organization_id, server.id, server.group_id) &&
         has_edit_permission(ctx, server.organization_id);
}

http::Response clone_error(int status, std::string_view message) {
  std::string body;
  json::Writer(body).json(boost::json::object{{"error", message}});
  return http::json(status, std::move(body));
}

http::Response clone_database_error(const Error& e, std::string_view failure) {
  if (auto refused = api::refused_values(e)) return clone_error(refused->status, e.refusal_text);
  return clone_error(500, failure);
}

http::Response clone_database_error(const Error& e) {
  // The empty failure text does not reach the caller: the error has just been found to be a
  // refusal, so the call answers with the refusal's own status and text.
  if (api::refused_values(e)) return clone_database_error(e, {});
  // The cause goes to the log alone; the caller gets a fixed text that reveals nothing of the
  // database.
  logging::logger(kLogTarget)->error("Database error: {}", text::log_safe(e.message));
  return clone_error(500, "Database error");
}

// ---- queries ----------------------------------------------------------------------------------

Task<CloneJob> insert_job(const db::Db& db, const CloneJob& job) { co_return co_await db::insert(db, job); }

Task<std::optional<CloneJob>> find_job(const db::Db& db, Uuid id) {
  co_return co_await db::find_by_key<CloneJob>(db, id);
}

Task<std::vector<CloneJob>> list_jobs_of_source(const db::Db& db, Uuid source_server_id) {
  db::Filter<CloneJob> f;
  f.eq(&CloneJob::source_server_id, source_server_id);
  f.order_by(&CloneJob::created_at, db::Order::Desc);
  co_return co_await db::select_all(db, f);
}

namespace {

// "UPDATE ... SET <change>, updated_at WHERE id = $n [AND status <op> (...)] RETURNING <row>".
std::string update_sql(Uuid id, const JobChange& change, std::string_view status_op,
                       std::span<const std::string_view> statuses, db::Params& params) {
  std::string set;
  // Adds the value to `params` and uses the number it gets back as the placeholder, so numbering
  // stays right whichever columns are present. A change of status and completed_at gives status =
  // $1, completed_at = $2 and updated_at = $3; the id then becomes $4, and the three finished
  // states, if asked for, $5 to $7.
  auto put = [&](std::string_view column, const auto& value) {
    if (!set.empty()) set += ", ";
    set += db::quote_identifier(column) + " = $" + std::to_string(params.add(value));
  };
  if (change.status) put("status", std::string(clone_job_status_to_string(*change.status)));
  // Members with two optionals tell "leave alone" from "clear": an empty outer one skips the
  // column, a set outer one around an empty inner one writes NULL.
  if (change.manifest) put("manifest", *change.manifest);
  if (change.plan) put("plan", *change.plan);
  if (change.steps) put("steps", *change.steps);
  if (change.current_step) put("current_step", *change.current_step);
  // The reason of a failed job often quotes a remote command's stderr, which may hold NUL: stored
  // as it stands, it would fail the write and lose the job's outcome.
  if (change.error_message) {
    std::optional<std::string> reason;
    if (*change.error_message) reason = text::storable(**change.error_message);
    put("error_message", reason);
  }
  if (change.completed_at) put("completed_at", *change.completed_at);
  // Written in every case, which also keeps the SET list from being empty when the change has no
  // members set.
  put("updated_at", now_utc());
  const auto& m = db::meta<CloneJob>();
  std::string sql = "UPDATE " + m.quoted_table + " SET " + set + " WHERE " + db::quote_identifier("id") + " = $" +
                    std::to_string(params.add(id));
  if (!statuses.empty()) {
    // `status_op` enters the SQL text as it stands, so callers must pass fixed operators; the
    // status texts themselves travel as parameters.
    sql += " AND " + db::quote_identifier("status") + " " + std::string(status_op) + " (";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (i) sql += ", ";
      sql += "$" + std::to_string(params.add(std::string(statuses[i])));
    }
    sql += ")";
  }
  // RETURNING makes the write and the reading back one statement, and an empty result tells the
  // callers that no row met the condition.
  return sql + " RETURNING " + m.select_list;
}

}  // namespace

// Asks nothing about the status, so it also changes a job that has already finished. Callers that
// set a status and must respect a cancellation need one of the conditional forms below.
Task<CloneJob> update_job(const db::Db& db, Uuid id, const JobChange& change) {
  db::Params params;
  auto sql = update_sql(id, change, {}, {}, params);
  auto row = co_await db::fetch_optional<CloneJob>(db, sql, params);
  // Two levels of failure: the outer one is a query that failed, the inner one a query that ran
  // and found no row.
  if (!row) co_return fail(row.error());
  if (!*row) co_return fail(Error::Kind::NotFound, "None of the records are updated");
  co_return std::move(**row);
}

Task<std::optional<CloneJob>> update_unfinished_job(const db::Db& db, Uuid id, const JobChange& change) {
  db::Params params;
  // The status is tested by the same statement that writes, so a cancellation cannot slip in
  // between a check and the write.
  auto sql = update_sql(id, change, "NOT IN", kFinishedStatusTexts, params);
  co_return co_await db::fetch_optional<CloneJob>(db, sql, params);
}

Task<std::optional<CloneJob>> update_job_from_status(const db::Db& db, Uuid id, CloneJobStatus from,
                                                     const JobChange& change) {
  // An array of one, because the builder takes a span; the builder copies the text into `params`.
  std::string_view expected[] = {clone_job_status_to_string(from)};
  db::Params params;
  auto sql = update_sql(id, change, "IN", expected, params);
  co_return co_await db::fetch_optional<CloneJob>(db, sql, params);
}

}  // namespace quorindale::clone
