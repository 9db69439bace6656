/*
 * Handles the requests that lead up to a clone run: it reports whether the servers are fit for
 * one, runs a repair command, installs one server's public key on another, and stores a job whose
 * source is then analysed in the background. Rows are loaded and rights checked before SSH access
 * is resolved, and the blocking SSH work goes through run_blocking so that the coroutines only
 * wait for it. Job creation answers as soon as the row is stored, and the detached analysis later
 * writes its result to that same row. That write applies to an unfinished job only, so a
 * cancellation made in between stands. Preflight reports failed checks as entries of a 200 answer,
 * where the other handlers turn failures into error statuses.
 */
#include "clone/preparation_routes.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete of the frame and
// warns about a mismatch that is not there (the frame's own operator delete frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/kit.hpp"
#include "state/config.hpp"
#include "clone/analysis.hpp"
#include "clone/manifest.hpp"
#include "clone/preflight.hpp"
#include "clone/redact.hpp"
#include "clone/trust.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"
#include "http/extract.hpp"
#include "servers/queries.hpp"
#include "ssh/access.hpp"
#include "ssh/host_keys.hpp"
#include "core/principal.hpp"

namespace quorindale::clone {

namespace asio = boost::asio;
using entity::CloneJob;
using entity::Server;

// ---- request bodies ----------------------------------------------------------------------------

struct CreateCloneRequest {
  CloneMode mode = CloneMode::ServerToServer;
  // Empty means that no target was chosen: creation then checks rights on the source alone, and
  // preflight stops before the target checks.
  std::optional<Uuid> target_server_id;
  std::optional<std::string> source_hostname;
  std::optional<std::string> target_hostname;
  // Creation and preflight both put a default CloneOptions in place of an empty value.
  std::optional<CloneOptions> options;
};
// Boost.Describe knows only the members listed here, so a field added to the struct must be added
// to this list as well before described-type code can see it.
BOOST_DESCRIBE_STRUCT(CreateCloneRequest, (), (mode, target_server_id, source_hostname, target_hostname, options))

struct FixRequest {
  Uuid server_id;
  // Shell text from the caller. run_clone_fix limits its wrapped length and masks secrets in the
  // log line, but passes the text itself on unchanged.
  std::string command;
};
BOOST_DESCRIBE_STRUCT(FixRequest, (), (server_id, command))

struct SetupConnectivityRequest {
  Uuid source_server_id;
  Uuid target_server_id;
};
BOOST_DESCRIBE_STRUCT(SetupConnectivityRequest, (), (source_server_id, target_server_id))

namespace {

auto clone_log() { return logging::logger(kLogTarget); }

// A blocking SSH job; an exception escaping it becomes its failure text.
template <class Fn>
asio::awaitable<tl::expected<std::invoke_result_t<Fn>, std::string>> guarded(Fn fn) {
  using R = tl::expected<std::invoke_result_t<Fn>, std::string>;
  // The result nests when `fn` itself returns a tl::expected: the outer level holds an exception's
  // text, the inner one the job's own failure. Callers therefore test both, as in `!key` followed
  // by `!*key`.
  try {
    auto result = co_await run_blocking(std::move(fn));
    co_return R(std::move(result));
  } catch (const std::exception& e) {
    co_return R(tl::unexpected(std::string("SSH task failed: ") + e.what()));
  } catch (...) {
    // An exception outside the std::exception family has no text that could be read here, so the
    // message stays general.
    co_return R(tl::unexpected(std::string("SSH task failed")));
  }
}

// The server of `id`, or the answer: 500 with the database error's text, 404 with `missing`.
asio::awaitable<tl::expected<Server, http::Response>> load_server(const AppState& st, Uuid id,
                                                                  std::string_view missing) {
  using R = tl::expected<Server, http::Response>;
  // The lookup has two levels: the outer one is the outcome of the query, the inner optional is
  // the row. The error must be tested first, since a failed query has no optional to look into.
  auto server = co_await db::find_server_by_id(st.db, id);
  if (!server) co_return R(tl::unexpected(clone_database_error(server.error())));
  if (!*server) co_return R(tl::unexpected(clone_error(404, missing)));
  co_return R(std::move(**server));
}

// Repackages the resolver's refusal with its own status and text, so that a handler can return it
// as it is. Preflight calls the resolver directly instead, because it needs the text for a check
// entry and not a response.
asio::awaitable<tl::expected<ssh::Target, http::Response>> resolve_access(const AppState& st, const Server& server) {
  using R = tl::expected<ssh::Target, http::Response>;
  auto target = co_await ssh::resolve_server_ssh_access(st, server);
  if (!target) co_return R(tl::unexpected(clone_error(target.error().status, target.error().text)));
  co_return R(std::move(*target));
}

std::string json_text(const boost::json::value& v) {
  std::string out;
  json::Writer(out).json(v);
  return out;
}

// Callers who may only view the source see the manifest with its secrets masked.
ManifestView view_for(const api::AuthContext& ctx, const Uuid& organization_id, const Uuid& server_id,
                      const std::optional<Uuid>& group_id) {
  // Both tests are needed: the edit permission is asked for the organisation alone, so access to
  // this particular server, by its id or group, is tested apart from it.
  bool editor = api::can_access_server(ctx, organization_id, server_id, group_id) &&
                has_edit_permission(ctx, organization_id);
  return editor ? ManifestView::Whole : ManifestView::Redacted;
}

// Numbers the analysis tasks so that the text of a caught exception can name one. It is atomic
// because tasks may draw numbers at the same time, and it starts at 1 again with each process.
std::atomic<std::uint64_t> next_worker_id{1};

}  // namespace

// ---- analysis task ---------------------------------------------------------------------------------

namespace {

// Three endings of the analysis meet in one write to the job: a manifest, a failure returned by
// connecting or analysing, and an exception caught here. The first leads to AwaitingApproval, the
// other two to Failed with the reason. The parameters are taken by value because the task goes on
// after the request that started it.
asio::awaitable<void> analyse_and_record(Uuid job_id, db::Db db, ssh::Target source, std::uint64_t timeout_secs) {
  auto check = co_await ssh::host_key_check(db);
  auto worker = next_worker_id.fetch_add(1);
  // Starts as an error only to have a value before the try block; the result or one of the
  // handlers replaces the empty text.
  tl::expected<CloneManifest, std::string> outcome = tl::unexpected(std::string());
  // Tells a thrown exception from an ordinary failure. Both fail the job, and only the log wording
  // differs.
  bool fault = false;
  try {
    // The lambda owns everything it uses, so the blocking work does not lean on this coroutine's
    // locals. `source` is moved from here on and must not be read again.
    auto work = [source = std::move(source), timeout_secs, check] {
      // The session is local to the job, so it is destroyed when the analysis returns or throws.
      auto session = ssh::connect_with_key(source, timeout_secs, check);
      if (!session) return tl::expected<CloneManifest, std::string>(tl::unexpected(session.error()));
      return analyze_clone_source(**session);
    };
    outcome = co_await run_blocking(std::move(work));
  } catch (const std::exception& e) {
    fault = true;
    outcome = tl::unexpected(fmt::format("task {} panicked with message {}", worker, config::debug_quote(e.what())));
  } catch (...) {
    fault = true;
    outcome = tl::unexpected(fmt::format("task {} panicked", worker));
  }

  JobChange change;
  auto id_text = job_id.to_string();
  if (outcome) {
    clone_log()->info("Clone analysis completed for job {}", id_text);
    change.status = CloneJobStatus::AwaitingApproval;
    change.manifest = std::optional<boost::json::value>(clone_manifest_to_json(*outcome));
    // The typed empty optional is a value to write, namely "no error text"; leaving the member
    // untouched would keep it out of the change.
    change.error_message = std::optional<std::string>();
  } else {
    if (fault) {
      clone_log()->error("Clone analysis task panicked for job {}: {}", id_text, outcome.error());
    } else {
      clone_log()->error("Clone analysis failed for job {}: {}", id_text, outcome.error());
    }
    change.status = CloneJobStatus::Failed;
    change.manifest = std::optional<boost::json::value>();
    change.error_message = std::optional<std::string>(outcome.error());
  }
  // A job cancelled meanwhile keeps its row as the cancellation left it.
  auto written = co_await update_unfinished_job(db, job_id, change);
  if (!written) {
    clone_log()->error("Failed to update clone job {}: {}", id_text, written.error().message);
    // The refused change carried no manifest, so there is nothing a second attempt could leave
    // out; the log entry has to do.
    if (!outcome) co_return;
    // A manifest the database refuses (a NUL byte in a source file, say) must not leave the job
    // analysing for ever: it fails with the reason instead.
    JobChange failed;
    failed.status = CloneJobStatus::Failed;
    failed.manifest = std::optional<boost::json::value>();
    failed.error_message = std::optional<std::string>("Failed to store the analysis: " + written.error().message);
    auto marked = co_await update_unfinished_job(db, job_id, failed);
    if (!marked) clone_log()->error("Failed to update clone job {}: {}", id_text, marked.error().message);
    co_return;
  }
  // A filled result means that a row was updated. An empty one means that the job had finished or
  // its row is gone, and the lookup below tells which.
  if (*written) co_return;
  auto still = co_await find_job(db, job_id);
  if (still && !*still) {
    clone_log()->error("Failed to update clone job {}: {}", id_text, "None of the records are updated");
  } else if (still) {
    clone_log()->info("Clone job {} finished ({}) before its analysis ended; its row is kept", id_text, (**still).status);
  }
}

}  // namespace

asio::awaitable<void> run_clone_analysis(Uuid job_id, db::Db db, ssh::Target source, std::uint64_t timeout_secs) {
  // Nothing that goes wrong in the task may vanish unnoticed: a detached task's exception is dropped.
  try {
    co_await analyse_and_record(job_id, std::move(db), std::move(source), timeout_secs);
  } catch (const std::exception& e) {
    clone_log()->error("Failed to update clone job {}: {}", job_id.to_string(), e.what());
  }
}

// ---- creation --------------------------------------------------------------------------------------

asio::awaitable<http::Response> create_clone_job(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<CreateCloneRequest>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  const auto& ctx = caller->ctx;

  // The id in the request names the source server here, not a job.
  auto source = co_await load_server(st, caller->id, "Source server not found");
  if (!source) co_return std::move(source.error());
  if (!can_edit_server(ctx, *source)) co_return clone_error(403, "Insufficient permissions on source server");
  // The target is optional. When one is given, its existence and the caller's right are checked,
  // but its SSH access is not resolved at this point.
  if (body->target_server_id) {
    auto target = co_await load_server(st, *body->target_server_id, "Target server not found");
    if (!target) co_return std::move(target.error());
    if (!can_edit_server(ctx, *target)) co_return clone_error(403, "Insufficient permissions on target server");
  }
  // Resolved ahead of the insert and kept, because the analysis task takes it over at the end.
  auto access = co_await resolve_access(st, *source);
  if (!access) co_return std::move(access.error());

  // Planning and execution read these options back with the same credential key, so writer and
  // readers must keep using one key.
  auto options = clone_options_to_json(body->options.value_or(CloneOptions{}), st.credential_key);
  if (!options) co_return clone_error(500, options.error().message);

  auto now = now_utc();
  CloneJob job;
  job.id = Uuid::random();
  // Taken from the source's row and not from the request. Later access checks fall back on this
  // copy when the source row no longer exists.
  job.organization_id = source->organization_id;
  job.source_server_id = source->id;
  job.target_server_id = body->target_server_id;
  job.mode = std::string(clone_mode_to_string(body->mode));
  job.source_hostname = body->source_hostname;
  job.target_hostname = body->target_hostname;
  // The row starts as analysing, so a reader who comes before the task has begun already sees the
  // right state.
  job.status = std::string(clone_job_status_to_string(CloneJobStatus::Analyzing));
  job.options = std::move(*options);
  job.steps = boost::json::array();
  job.created_by = ctx.username;
  job.created_at = now;
  job.updated_at = now;
  auto stored = co_await insert_job(st.db, job);
  if (!stored) {
    const Error& e = stored.error();
    // Only an error without a refusal kind is logged as an error; with or without one, the caller
    // gets an answer through clone_database_error.
    if (e.refusal == Error::Refusal::None) clone_log()->error("Failed to create clone job: {}", e.message);
    co_return clone_database_error(e, "Failed to create clone job");
  }
  auto ex = co_await asio::this_coro::executor;
  // Started only after the insert, because the task finds its row by id. It gets its own id and
  // database handle and takes over the SSH target, so it needs nothing that ends with the request.
  asio::co_spawn(principal::outliving(ex), run_clone_analysis(stored->id, st.db, std::move(*access), st.config->ssh.apt_timeout_seconds),
                 asio::detached);
  // The caller has passed the edit check on the source above, so nothing has to be masked.
  co_return http::json(200, job_response_text(*stored, ManifestView::Whole));
}

// ---- list and detail -----------------------------------------------------------------------------

asio::awaitable<http::Response> list_clone_jobs(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  const auto& ctx = caller->ctx;
  auto server = co_await db::find_server_by_id(st.db, caller->id);
  if (!server) co_return clone_database_error(server.error());
  // A server the caller may not access gets the same 404 as one that does not exist, so the answer
  // does not reveal which ids are in use.
  if (!*server || !api::can_access_server(ctx, (*server)->organization_id, (*server)->id, (*server)->group_id)) {
    co_return clone_error(404, "Server not found");
  }
  auto jobs = co_await list_jobs_of_source(st.db, caller->id);
  if (!jobs) co_return clone_database_error(jobs.error());
  // One view serves the whole list, because all its jobs have this server as their source.
  auto view = view_for(ctx, (*server)->organization_id, (*server)->id, (*server)->group_id);
  co_return http::json(200, job_list_text(*jobs, view));
}

asio::awaitable<http::Response> get_clone_job(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  const auto& ctx = caller->ctx;
  // The id names a job here. Access is judged through the job's source server, so the job has to
  // be read before the caller's right can be decided.
  auto job = co_await find_job(st.db, caller->id);
  if (!job) co_return clone_database_error(job.error());
  if (!*job) co_return clone_error(404, "Clone job not found");
  auto server = co_await db::find_server_by_id(st.db, (*job)->source_server_id);
  if (!server) co_return clone_database_error(server.error());
  // A source that no longer exists is judged by the job's own organisation, without a group.
  Uuid org = *server ? (*server)->organization_id : (*job)->organization_id;
  std::optional<Uuid> group = *server ? (*server)->group_id : std::nullopt;
  // The text equals the one for a missing job, so a caller without access cannot tell the two
  // cases apart.
  if (!api::can_access_server(ctx, org, (*job)->source_server_id, group)) co_return clone_error(404, "Clone job not found");
  co_return http::json(200, job_response_text(**job, view_for(ctx, org, (*job)->source_server_id, group)));
}

// ---- preflight -------------------------------------------------------------------------------------

asio::awaitable<http::Response> clone_preflight(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<CreateCloneRequest>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  const auto& ctx = caller->ctx;
  auto options = body->options.value_or(CloneOptions{});

  PreflightResponse answer;
  auto add = [&](std::string name, bool passed, std::string message, std::optional<std::string_view> fix = {}) {
    std::optional<std::string> fix_command;
    // The fix is kept for a failed check only, so call sites can pass one without looking at the
    // outcome.
    if (!passed && fix) fix_command = std::string(*fix);
    answer.checks.push_back(PreflightCheck{std::move(name), passed, std::move(message), std::move(fix_command)});
  };
  auto finish = [&] {
    // One failed entry is enough to make the verdict false, however many passed. An empty list
    // would count as ok, but every path adds an entry before it gets here.
    answer.ok = true;
    for (const auto& c : answer.checks) answer.ok = answer.ok && c.passed;
    return http::json(200, json::write(answer));
  };
  auto end_with_ai = [&] {
    bool ai = st.config->ai.has_value();
    add("ai_configured", ai, ai ? "AI planner configured" : "AI not configured");
    return finish();
  };

  auto source = co_await db::find_server_by_id(st.db, caller->id);
  // A failed query and a missing row are reported alike. Without a source there is nothing further
  // to judge, so this exit skips the AI entry too.
  if (!source || !*source) {
    add("source_server", false, "Source server not found");
    co_return finish();
  }
  const Server& src = **source;
  add("source_server", true, fmt::format("Source '{}' found", src.hostname));
  bool may_source = can_edit_server(ctx, src);
  add("source_permissions", may_source,
      may_source ? "Edit permission on source" : "Insufficient permissions on source");
  if (!may_source) co_return end_with_ai();

  auto source_access = co_await ssh::resolve_server_ssh_access(st, src);
  if (!source_access) {
    add("source_ssh", false, source_access.error().text);
    co_return end_with_ai();
  }
  // Fetched once and copied into the login test and both probes.
  auto check = co_await ssh::host_key_check(st.db);
  // The target is copied, not moved, because its host and port are needed again for the messages
  // and for the probe from the target's side.
  auto login_job = [t = *source_access, check] { return test_ssh_login(t, check); };
  auto login = co_await guarded(std::move(login_job));
  // Three things must hold: the job did not throw, the login test returned no error, and its
  // answer is true.
  bool source_ok = login && *login && **login;
  add("source_ssh", source_ok,
      source_ok ? fmt::format("SSH to {} OK", source_access->host) : fmt::format("SSH to {} failed", source_access->host));
  auto probe_job = [t = *source_access, check] { return probe_source_server(t, check); };
  auto probed = co_await guarded(std::move(probe_job));
  // If the probe threw, the defaults of SourceProbe stand in, so the entries below are still
  // written.
  SourceProbe sp = probed ? *probed : SourceProbe{};
  // Tools are checked only for the options asked for: files need rsync, certificates need certbot.
  // The MySQL check passes no fix, so its failed entry carries none.
  if (options.files) add("source_rsync", sp.rsync_found, sp.rsync_found ? "rsync on source" : "rsync missing on source", kInstallRsync);
  if (options.databases) {
    add("source_mysql", sp.mysql_ok, sp.mysql_ok ? "MySQL accessible on source" : "MySQL inaccessible on source");
  }
  if (options.ssl_certs) add("source_certbot", sp.certbot_found, sp.certbot_found ? "certbot on source" : "certbot missing", kInstallCertbot);
  // This entry cannot fail; it only shows the figure that is later compared with the target's free
  // space. A size of 0 adds no entry.
  if (options.files && sp.www_size_mb != 0) add("source_size", true, fmt::format("Source /var/www: {} MB", sp.www_size_mb));

  // Without a target the remaining checks do not apply, and the verdict rests on the source and
  // the AI entry.
  if (!body->target_server_id) co_return end_with_ai();
  auto target = co_await db::find_server_by_id(st.db, *body->target_server_id);
  if (!target || !*target) {
    add("target_server", false, "Target server not found");
    co_return end_with_ai();
  }
  const Server& dst = **target;
  add("target_server", true, fmt::format("Target '{}' found", dst.hostname));
  bool may_target = can_edit_server(ctx, dst);
  add("target_permissions", may_target,
      may_target ? "Edit permission on target" : "Insufficient permissions on target");
  if (!may_target) co_return end_with_ai();
  auto target_access = co_await ssh::resolve_server_ssh_access(st, dst);
  if (!target_access) {
    add("target_ssh", false, target_access.error().text);
    co_return end_with_ai();
  }
  // The source's host and port go along because reachability has to be seen from the target; a
  // login from here says nothing about the path between the two servers.
  auto target_job = [t = *target_access, host = source_access->host, port = source_access->port, check] {
    return probe_target_server(t, host, port, check);
  };
  auto tprobed = co_await guarded(std::move(target_job));
  TargetProbe tp = tprobed ? *tprobed : TargetProbe{};
  add("target_ssh", tp.ssh_ok, tp.ssh_ok ? fmt::format("SSH to {} OK", target_access->host) : fmt::format("SSH to {} failed", target_access->host));
  if (options.files) add("target_rsync", tp.rsync_found, tp.rsync_found ? "rsync on target" : "rsync missing on target", kInstallRsync);
  // The comparison needs both figures, so a 0 on either side leaves the entry out.
  if (options.files && sp.www_size_mb != 0 && tp.free_mb != 0) answer.checks.push_back(target_disk_check(tp.free_mb, sp.www_size_mb));
  add("connectivity", tp.source_reachable,
      tp.source_reachable ? fmt::format("Target can reach source (port {})", source_access->port)
                          : fmt::format("Target cannot reach source {} on port {}", source_access->host, source_access->port));
  co_return end_with_ai();
}

// ---- fix command -------------------------------------------------------------------------------------

asio::awaitable<http::Response> run_clone_fix(http::Request& req, AppState& st) {
  auto caller = api::caller_and_body<FixRequest>(req);
  if (!caller) co_return api::rejection(caller.error());
  const auto& ctx = caller->ctx;
  auto server = co_await load_server(st, caller->body.server_id, "Server not found");
  if (!server) co_return std::move(server.error());
  if (!can_edit_server(ctx, *server)) co_return clone_error(403, "Insufficient permissions");
  // It runs time-bounded (`timeout ... sh -c '<command>'`), and that whole line must fit.
  const std::size_t shell_bytes = ssh::remote_command_bytes(caller->body.command, ssh::remote_bound_secs(st.config->ssh.apt_timeout_seconds));
  if (shell_bytes > ssh::kMaxCommandBytes) {
    co_return clone_error(400, fmt::format("Command too long: the remote shell would get {} bytes, and it takes at most {}",
                                           shell_bytes, ssh::kMaxCommandBytes));
  }
  auto access = co_await resolve_access(st, *server);
  if (!access) co_return std::move(access.error());

  // The audit line names who ran what where; secrets inside the command text are masked.
  clone_log()->info("Audit: user {} runs a fix command on server {} ({}): {}", text::log_client(ctx.username),
              server->id.to_string(), text::log_client(server->hostname), text::log_client(redact_secrets(caller->body.command)));
  auto timeout = st.config->ssh.apt_timeout_seconds;
  auto check = co_await ssh::host_key_check(st.db);
  auto fix_job = [t = std::move(*access), command = caller->body.command, timeout, check] {
    auto session = ssh::connect_with_key(t, timeout, check);
    // A failed connection is returned as the command's own error, so both kinds of failure arrive
    // at the inner test after guarded().
    if (!session) return ssh::CommandResult(tl::unexpected(session.error()));
    return ssh::run_command(**session, command, ssh::remote_bound_secs(timeout), std::nullopt,
                            ssh::whole_output(kCloneCommandOutputBytes));
  };
  auto out = co_await guarded(std::move(fix_job));
  if (!out) co_return clone_error(500, out.error());
  if (!*out) co_return clone_error(500, out->error());
  const auto& result = **out;
  // Written only once an exit code is known. It belongs to the first audit entry through user and
  // server id and does not repeat the command.
  clone_log()->info("Audit: fix command of user {} on server {} exited {}", text::log_client(ctx.username), server->id.to_string(),
              result.exit_code);
  co_return http::json(200, json_text(boost::json::object{{"exit_code", result.exit_code},
                                                           {"stderr", result.stderr_text},
                                                           {"stdout", result.stdout_text}}));
}

// ---- SSH trust set-up ------------------------------------------------------------------------------

asio::awaitable<http::Response> setup_clone_connectivity(http::Request& req, AppState& st) {
  auto caller = api::caller_and_body<SetupConnectivityRequest>(req);
  if (!caller) co_return api::rejection(caller.error());
  const auto& ctx = caller->ctx;
  auto source = co_await load_server(st, caller->body.source_server_id, "Source not found");
  if (!source) co_return std::move(source.error());
  auto target = co_await load_server(st, caller->body.target_server_id, "Target not found");
  if (!target) co_return std::move(target.error());
  if (!can_edit_server(ctx, *source) || !can_edit_server(ctx, *target)) {
    co_return clone_error(403, "Insufficient permissions");
  }
  auto source_access = co_await resolve_access(st, *source);
  if (!source_access) co_return std::move(source_access.error());
  auto target_access = co_await resolve_access(st, *target);
  if (!target_access) co_return std::move(target_access.error());

  auto timeout = st.config->ssh.apt_timeout_seconds;
  auto check = co_await ssh::host_key_check(st.db);
  auto key_job = [t = std::move(*source_access), timeout, check] {
    return read_or_create_source_public_key(t, timeout, check);
  };
  auto key = co_await guarded(std::move(key_job));
  if (!key) co_return clone_error(500, key.error());
  if (!*key) co_return clone_error(500, key->error());
  // Only a plain key line may enter authorized_keys: no options (command=, from=), no second line.
  if (!is_single_public_key_line(**key)) {
    clone_log()->warn("Audit: SSH trust set-up by user {} refused: the public key of server {} is not one key line",
                text::log_client(ctx.username), source->id.to_string());
    co_return clone_error(500, "Failed to get source public key: the source's key is not a single public-key line");
  }
  // Written ahead of the deployment, so a failed attempt is on record as well.
  clone_log()->info("Audit: user {} deploys the root key of server {} ({}) to server {} ({})", text::log_client(ctx.username),
              source->id.to_string(), text::log_client(source->hostname), target->id.to_string(), text::log_client(target->hostname));
  auto deploy_job = [t = std::move(*target_access), k = **key, timeout, check] {
    return deploy_public_key_to_target(t, k, timeout, check);
  };
  auto deployed = co_await guarded(std::move(deploy_job));
  // Three failures are told apart: the job threw, the SSH work returned an error, or the remote
  // command ran and exited non-zero, in which case its stderr text becomes the reason.
  if (!deployed) co_return clone_error(500, deployed.error());
  if (!*deployed) co_return clone_error(500, deployed->error());
  if ((*deployed)->exit_code != 0) co_return clone_error(500, "Failed to deploy key: " + (*deployed)->stderr_text);
  co_return http::json(200, json_text(boost::json::object{{"message", "SSH key deployed from source to target"},
                                                           {"ok", true}}));
}

}  // namespace quorindale::clone
