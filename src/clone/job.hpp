#pragma once
// A clone job as the clone routes and tasks see its `clone_jobs` row: its status and mode texts,
// the options in request and stored form, the job object every clone route answers, and the
// queries that read and write one job.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "api/context.hpp"
#include "db/fwd.hpp"
#include "entity/clone_job.hpp"
#include "entity/server.hpp"
#include "http/message.hpp"

namespace quorindale::clone {

// Log target of the clone routes and tasks.
inline constexpr std::string_view kLogTarget = "quorindale_server::api::clone";

template <class T>
using Task = boost::asio::awaitable<Result<T>>;

enum class CloneJobStatus {
  Pending,
  Analyzing,
  Planning,
  AwaitingApproval,
  Executing,
  Verifying,
  Completed,
  Failed,
  Cancelled,
};

std::string_view clone_job_status_to_string(CloneJobStatus status);
// Any text that names no state (the empty text too) reads as Pending.
CloneJobStatus clone_job_status_from_text(std::string_view text);
// Completed, failed and cancelled jobs have no way out.
bool is_finished(CloneJobStatus status);
// The stored texts of the finished states, for conditional updates.
inline constexpr std::string_view kFinishedStatusTexts[] = {"completed", "failed", "cancelled"};

enum class CloneMode { ServerToServer, HostnameToStaging, HostnameToHostname };
QUORINDALE_JSON_ENUM_TEXTS(CloneMode, "server_to_server", "hostname_to_staging", "hostname_to_hostname")
BOOST_DESCRIBE_ENUM(CloneMode, ServerToServer, HostnameToStaging, HostnameToHostname)

std::string_view clone_mode_to_string(CloneMode mode);

// What a clone covers. In a request every key is optional and takes the default below.
struct CloneOptions {
  bool files = true;
  bool databases = true;
  bool nginx_vhosts = true;
  bool phpfpm_pools = true;
  bool ssl_certs = false;
  bool crons = false;
  bool dns_cloudflare = false;
  bool firewall = false;
  bool alert_rules = false;
  bool update_hostname = false;
  bool dry_run = false;
  std::optional<std::string> mysql_password;  // plain text in memory; stored only encrypted
};
BOOST_DESCRIBE_STRUCT(CloneOptions, (), (files, databases, nginx_vhosts, phpfpm_pools, ssl_certs, crons,
                                         dns_cloudflare, firewall, alert_rules, update_hostname, dry_run,
                                         mysql_password))
QUORINDALE_JSON_DEFAULT_ALL(CloneOptions)

// The stored form: the eleven flags always, `mysql_password` only when set, encrypted with the
// credential key. Without a key (or when encryption fails) a password cannot be stored: the error.
Result<boost::json::value> clone_options_to_json(const CloneOptions& options,
                                                 const std::shared_ptr<const crypto::Key>& key);
// Reads a stored value. A value that is not an object or holds a key of the wrong type gives the
// default options; a password without the encrypted prefix is a legacy plain value. A password
// that carries the prefix but does not decrypt (another key, damaged text) is dropped: the options
// come back without one rather than with the cipher text posing as the password.
CloneOptions clone_options_from_json(const boost::json::value& stored, const std::shared_ptr<const crypto::Key>& key);

// How a job's manifest is shown: whole, or with the secrets inside its configuration files and
// cron lines masked (clone/redact.hpp) for callers who may only view the source server.
enum class ManifestView { Whole, Redacted };

// The job object: keys in their fixed order, every NULL as null, date-times as RFC 3339 with the
// offset +00:00, stored JSON written back with the keys of every object in ascending byte order,
// `options` without `mysql_password`, no `organization_id`.
boost::json::object job_to_response(const entity::CloneJob& job, ManifestView view);
// The same as compact JSON text, as the routes answer it.
std::string job_response_text(const entity::CloneJob& job, ManifestView view);
// A list of job objects as a JSON array text.
std::string job_list_text(const std::vector<entity::CloneJob>& jobs, ManifestView view);

// ---- access and answers -------------------------------------------------------------------------

// A global administrator, or the caller's first membership of the organisation is editor or admin.
bool has_edit_permission(const api::AuthContext& ctx, const Uuid& organization_id);
// The server is within the caller's memberships and scopes, and the caller may edit there.
bool can_edit_server(const api::AuthContext& ctx, const entity::Server& server);
// The clone routes' own refusals: {"error": message} as JSON with the status.
http::Response clone_error(int status, std::string_view message);
// A database failure in that form: values the database refused answered as the handler kit answers
// them (400, 404 or 409 with the refusal's text), any other failure 500 with `failure`; without one,
// 500 "Database error" after logging the cause.
http::Response clone_database_error(const Error& e, std::string_view failure);
http::Response clone_database_error(const Error& e);

// ---- queries ----------------------------------------------------------------------------------

Task<entity::CloneJob> insert_job(const db::Db& db, const entity::CloneJob& job);
Task<std::optional<entity::CloneJob>> find_job(const db::Db& db, Uuid id);
// The jobs of one source server, newest first.
Task<std::vector<entity::CloneJob>> list_jobs_of_source(const db::Db& db, Uuid source_server_id);

// Chosen columns of a job; absent members leave their column as it is.
struct JobChange {
  std::optional<CloneJobStatus> status;
  std::optional<std::optional<boost::json::value>> manifest;
  std::optional<std::optional<boost::json::value>> plan;
  std::optional<boost::json::value> steps;
  std::optional<std::optional<std::int32_t>> current_step;
  std::optional<std::optional<std::string>> error_message;
  std::optional<std::optional<Timestamp>> completed_at;
};

// Writes the change and `updated_at` (now) to the job with this id and reads the row back. No row
// with that id is an error ("None of the records are updated").
Task<entity::CloneJob> update_job(const db::Db& db, Uuid id, const JobChange& change);
// The same, made only while the stored status is not a finished one: nothing when the job had
// already finished (or is gone), so a cancelled job stays cancelled.
Task<std::optional<entity::CloneJob>> update_unfinished_job(const db::Db& db, Uuid id, const JobChange& change);
// The same, made only while the stored status is `from`: one conditional statement, so two callers
// racing for the same move cannot both make it. Nothing when the status was another.
Task<std::optional<entity::CloneJob>> update_job_from_status(const db::Db& db, Uuid id, CloneJobStatus from,
                                                             const JobChange& change);

}  // namespace quorindale::clone
