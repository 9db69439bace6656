/*
 * Takes a job from its stored manifest to a running clone: a plan is requested from a language
 * model, an approved plan runs in a detached task, and a job can be cancelled or watched over a
 * WebSocket. The job row is the state these handlers share. Changes of status are conditional
 * updates, so handlers racing for one job are settled by the database, and an empty result means
 * that the job had moved on. Planning needs a manifest and leaves the job awaiting approval;
 * execution needs that status and a plan.
 */
#include "clone/run_routes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/kit.hpp"
#include "state/config.hpp"
#include "state/endpoints.hpp"
#include "api/context.hpp"
#include "auth/layer.hpp"
#include "clone/broadcast.hpp"
#include "clone/context.hpp"
#include "clone/executor.hpp"
#include "clone/job.hpp"
#include "clone/manifest.hpp"
#include "clone/plan.hpp"
#include "clone/probe.hpp"
#include "clone/redact.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/extract.hpp"
#include "http/websocket.hpp"
#include "servers/queries.hpp"
#include "ssh/access.hpp"
#include "ssh/host_keys.hpp"
#include "core/principal.hpp"

namespace quorindale::clone {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct ErrorBody {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (error))

// The clone routes answer their refusals as {"error": message}.
http::Response refuse(int status, std::string message) {
  return http::json(status, json::write(ErrorBody{std::move(message)}));
}
http::Response refuse(const http::Rejection& r) { return refuse(r.status, r.text); }

// Shows the whole manifest, so it is only for handlers that have checked the caller's edit right,
// as planning, execution and cancelling do.
http::Response job_answer(const entity::CloneJob& job) {
  return http::json(200, job_response_text(job, ManifestView::Whole));
}

// Looks at the role in the organisation only. Whether the caller may reach a particular server is
// a separate question, which may_edit_server and source_rule add.
bool may_edit(const api::AuthContext& ctx, const Uuid& organization_id) {
  return api::has_role_at_least(ctx, organization_id, api::Role::editor);
}

bool may_edit_server(const api::AuthContext& ctx, const entity::Server& server) {
  return api::can_access_server(ctx, server.organization_id, server.id, server.group_id) &&
         may_edit(ctx, server.organization_id);
}

// The job and its source server row (none when that row is gone), or the answer.
struct JobAndSource {
  entity::CloneJob job;
  std::optional<entity::Server> source;
};

asio::awaitable<tl::expected<JobAndSource, http::Response>> load_job_and_source(const AppState& st, Uuid id) {
  auto job = co_await find_job(st.db, id);
  if (!job) co_return tl::unexpected(clone_database_error(job.error()));
  if (!*job) co_return tl::unexpected(refuse(404, "Clone job not found"));
  auto source = co_await db::find_server_by_id(st.db, (*job)->source_server_id);
  if (!source) co_return tl::unexpected(clone_database_error(source.error()));
  co_return JobAndSource{std::move(**job), std::move(*source)};
}

// The access rule of the job routes on the job's source server; a source row that is gone is
// judged by the job's own organisation and source id.
bool source_rule(const api::AuthContext& ctx, const JobAndSource& js, bool edit) {
  const auto& org = js.source ? js.source->organization_id : js.job.organization_id;
  const auto group = js.source ? js.source->group_id : std::nullopt;
  // Access is required in both modes, and `edit` asks for the editor role on top. Cancelling
  // passes true, the stream passes false.
  if (!api::can_access_server(ctx, org, js.job.source_server_id, group)) return false;
  return !edit || may_edit(ctx, org);
}

// ---- plan ----------------------------------------------------------------------------------------

std::string enabled_options_text(const CloneOptions& o) {
  // The order of this table is the order in the prompt. With only files and crons switched on the
  // result is "files, crons"; with nothing on it is empty.
  const std::pair<bool, std::string_view> flags[] = {
      {o.files, "files"},       {o.databases, "databases"}, {o.nginx_vhosts, "nginx_vhosts"},
      {o.phpfpm_pools, "phpfpm_pools"}, {o.ssl_certs, "ssl_certs"}, {o.crons, "crons"},
      {o.dns_cloudflare, "dns_cloudflare"}, {o.firewall, "firewall"}, {o.alert_rules, "alert_rules"},
  };
  std::string out;
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string capabilities_block(const TargetCapabilities& c) {
  // An empty list is spelled out as "none", so the model reads a statement and not a gap; an
  // unknown MySQL version is treated the same way.
  const std::string php = c.php_versions.empty() ? std::string("none") : fmt::format("{}", fmt::join(c.php_versions, ", "));
  return fmt::format(
      "\n\nTarget server capabilities:\n- OS: {}\n- CPU cores: {}\n- RAM: {} MB\n- Disk free: {} GB\n"
      "- PHP versions installed: {}\n- Nginx: {}\n- MySQL: {} ({})\n\n"
      "IMPORTANT: Adapt all configs (PHP-FPM pools, Nginx workers, MySQL buffers) to these target specs.",
      c.os.pretty_name, c.cpu_cores, c.ram_mb, c.disk_free_gb, php, c.nginx_installed ? "installed" : "NOT installed",
      c.mysql_installed ? "installed" : "NOT installed", c.mysql_version.value_or("unknown"));
}

// The target's capacities, when the job has a target that can be reached; a database failure is
// the answer. Nothing else of this is reported: a plan is made without capacities then.
asio::awaitable<tl::expected<std::optional<TargetCapabilities>, http::Response>> target_capacities(
    const AppState& st, const entity::CloneJob& job) {
  if (!job.target_server_id) co_return std::nullopt;
  auto server = co_await db::find_server_by_id(st.db, *job.target_server_id);
  if (!server) co_return tl::unexpected(clone_database_error(server.error()));
  if (!*server) co_return std::nullopt;
  auto target = co_await ssh::resolve_server_ssh_access(st, **server);
  if (!target) co_return std::nullopt;
  auto check = co_await ssh::host_key_check(st.db);
  const std::uint64_t timeout = st.config->ssh.apt_timeout_seconds;
  // An exception from the blocking probe counts like an unreachable target, because the capacities
  // only refine the plan and must not prevent it.
  try {
    ssh::Target where = std::move(*target);
    auto work = [where, timeout, check] { return probe_target_capabilities(where, timeout, check); };
    auto probed = co_await run_blocking(std::move(work));
    if (!probed) co_return std::nullopt;
    co_return std::optional<TargetCapabilities>(std::move(*probed));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace

// Asks the model for a plan and stores it with its steps. The row is written twice, first as
// Planning and at the end as AwaitingApproval with the plan, and between the two lie an SSH probe
// and a model call during which the job may be cancelled. Both writes touch an unfinished job
// only, so a cancellation is not overwritten by a late plan.
asio::awaitable<http::Response> plan_clone_job(http::Request& req, AppState& st) {
  auto in = api::caller_and_id(req);
  if (!in) co_return api::rejection(in.error());
  if (!st.config->ai) co_return refuse(503, "AI not configured. Add [ai] section to config.toml");
  const auto& ai = *st.config->ai;
  auto found = co_await find_job(st.db, in->id);
  if (!found) co_return clone_database_error(found.error());
  if (!*found) co_return refuse(404, "Clone job not found");
  const auto job = std::move(**found);
  if (!may_edit(in->ctx, job.organization_id)) co_return refuse(403, "Insufficient permissions on source server");
  // A finished job keeps its record; a running one keeps the plan it runs.
  const auto status = clone_job_status_from_text(job.status);
  if (is_finished(status) || status == CloneJobStatus::Executing) {
    co_return refuse(400, fmt::format("Job is in '{}' state and cannot be planned", job.status));
  }
  if (!job.manifest) co_return refuse(400, "Job has no manifest yet. Run analyze first.");
  auto manifest = clone_manifest_from_json(*job.manifest);
  if (!manifest) co_return refuse(500, "Invalid manifest: " + manifest.error().message);
  const auto options = clone_options_from_json(job.options, st.credential_key);

  JobChange planning;
  planning.status = CloneJobStatus::Planning;
  auto marked = co_await update_unfinished_job(st.db, job.id, planning);
  if (!marked) co_return clone_database_error(marked.error());
  // The status was tested on an earlier read; an empty result means that the job has finished
  // since.
  if (!*marked) co_return refuse(400, "Job already finished");

  auto capabilities = co_await target_capacities(st, job);
  if (!capabilities) co_return std::move(capabilities.error());

  // Configuration files and cron lines leave the server only with their secrets masked.
  PlanPrompt prompt{job.mode,
                    enabled_options_text(options),
                    options.update_hostname,
                    options.dry_run,
                    job.source_hostname,
                    job.target_hostname,
                    clone_manifest_to_json_text(redact_manifest(std::move(*manifest))),
                    *capabilities ? capabilities_block(**capabilities) : std::string()};
  auto user_prompt = planner_user_prompt(prompt);
  std::string llm_base = st.endpoints->llm_api;
  auto plan = co_await request_clone_plan(ai, std::move(llm_base), std::move(user_prompt));
  if (!plan) {
    logging::logger(kCloneRouteLogTarget)
        ->error("Clone plan generation failed for job {}: {}", job.id.to_string(), plan.error());
    // The job stays in Planning, a state the check at the top lets through, so planning can be
    // tried again.
    co_return refuse(500, "Plan generation failed: " + plan.error());
  }
  // A plan is stored only when every command of it can be sent; the job stays in planning, so a
  // new plan may be asked for.
  if (auto refusal = oversized_step(*plan, st.config->ssh.apt_timeout_seconds)) co_return refuse(400, *refusal);
  JobChange planned;
  // Status, plan and steps travel in one change, so no reader finds the new status together with
  // an older plan.
  planned.status = CloneJobStatus::AwaitingApproval;
  planned.plan = clone_plan_to_json(*plan);
  planned.steps = clone_steps_to_json(plan->steps);
  auto stored = co_await update_unfinished_job(st.db, job.id, planned);
  if (!stored) co_return clone_database_error(stored.error());
  if (!*stored) co_return refuse(400, "Job already finished");
  co_return job_answer(**stored);
}

// ---- execute -------------------------------------------------------------------------------------

namespace {

struct ServerAccess {
  entity::Server server;
  ssh::Target target;
};

// A server of the job, checked for the caller's edit right, with its SSH access.
asio::awaitable<tl::expected<ServerAccess, http::Response>> editable_server_access(const AppState& st,
                                                                                  const api::AuthContext& ctx,
                                                                                  Uuid id, std::string_view side) {
  auto server = co_await db::find_server_by_id(st.db, id);
  if (!server) co_return tl::unexpected(clone_database_error(server.error()));
  if (!*server) co_return tl::unexpected(refuse(404, fmt::format("{} server not found", side)));
  if (!may_edit_server(ctx, **server)) {
    // `side` arrives capitalised because it opens the 404 text, "Source server not found". Here it
    // stands inside the sentence and is lowered: "Insufficient permissions on source server".
    co_return tl::unexpected(refuse(403, fmt::format("Insufficient permissions on {} server", text::ascii_lower(side))));
  }
  auto target = co_await ssh::resolve_server_ssh_access(st, **server);
  if (!target) co_return tl::unexpected(refuse(target.error()));
  co_return ServerAccess{std::move(**server), std::move(*target)};
}

std::string awaiting_refusal(std::string_view status) {
  return fmt::format("Job is in '{}' state, expected 'awaiting_approval'", status);
}

}  // namespace

// Starts an approved job. Plan, rights and SSH access are settled before the row moves to
// Executing, because the run is spawned right after that move without a further check. The status
// test at the top only gives an early answer; the conditional update further down is what decides.
asio::awaitable<http::Response> execute_clone_job(http::Request& req, AppState& st) {
  auto in = api::caller_and_id(req);
  if (!in) co_return api::rejection(in.error());
  auto found = co_await find_job(st.db, in->id);
  if (!found) co_return clone_database_error(found.error());
  if (!*found) co_return refuse(404, "Clone job not found");
  const auto job = std::move(**found);
  if (clone_job_status_from_text(job.status) != CloneJobStatus::AwaitingApproval) {
    co_return refuse(400, awaiting_refusal(job.status));
  }
  // AwaitingApproval alone does not prove that there is a plan: the analysis sets the same status
  // when it stores the manifest.
  if (!job.plan) co_return refuse(400, "Job has no plan. Run /plan first.");
  auto plan = clone_plan_from_json(*job.plan);
  if (!plan) co_return refuse(500, "Invalid plan: " + plan.error());
  // Stored before this check existed, or written into the row: approved only when every command fits.
  if (auto refusal = oversized_step(*plan, st.config->ssh.apt_timeout_seconds)) co_return refuse(400, *refusal);
  auto options = clone_options_from_json(job.options, st.credential_key);

  auto source = co_await editable_server_access(st, in->ctx, job.source_server_id, "Source");
  if (!source) co_return std::move(source.error());
  std::optional<ssh::Target> target_ssh;
  // A target equal to the source counts as no separate target: `target_ssh` stays empty, and the
  // rights check on the source is enough.
  if (job.target_server_id && *job.target_server_id != job.source_server_id) {
    auto target = co_await editable_server_access(st, in->ctx, *job.target_server_id, "Target");
    if (!target) co_return std::move(target.error());
    target_ssh = std::move(target->target);
  }

  // The approval is one conditional move: of two execute calls, only one finds the job awaiting it.
  JobChange start;
  start.status = CloneJobStatus::Executing;
  start.error_message = std::optional<std::string>{};
  auto started = co_await update_job_from_status(st.db, job.id, CloneJobStatus::AwaitingApproval, start);
  if (!started) co_return clone_database_error(started.error());
  if (!*started) {
    // The job changed after the first read. It is read again so that the refusal names the present
    // state and not the outdated one.
    auto now = co_await find_job(st.db, job.id);
    if (!now) co_return clone_database_error(now.error());
    if (!*now) co_return refuse(404, "Job not found");
    co_return refuse(400, awaiting_refusal((*now)->status));
  }

  // Copied out first, because `options` is moved into the context before its last member is
  // filled.
  const bool dry_run = options.dry_run;
  CloneExecutionContext ctx{std::move(source->target), std::move(target_ssh), job.source_hostname,
                            job.target_hostname, std::move(options), job.source_server_id, dry_run};
  auto ex = co_await asio::this_coro::executor;
  // Spawned only once the row says Executing. Plan and context are handed over by move, so neither
  // may be used here afterwards, and the answer shows the job as it was at the start of the run.
  asio::co_spawn(principal::outliving(ex), run_clone_job(st, job.id, std::move(*plan), std::move(ctx)), asio::detached);
  co_return job_answer(**started);
}

// ---- cancel --------------------------------------------------------------------------------------

asio::awaitable<http::Response> cancel_clone_job(http::Request& req, AppState& st) {
  auto in = api::caller_and_id(req);
  if (!in) co_return api::rejection(in.error());
  auto js = co_await load_job_and_source(st, in->id);
  if (!js) co_return std::move(js.error());
  if (!source_rule(in->ctx, *js, true)) co_return refuse(403, "Insufficient permissions on source server");
  if (is_finished(clone_job_status_from_text(js->job.status))) co_return refuse(400, "Job already finished");
  // Only an unfinished job is cancelled: a run that ended between the read and this write keeps its
  // outcome. A running executor sees the status before its next step and stops there.
  JobChange cancel;
  cancel.status = CloneJobStatus::Cancelled;
  auto cancelled = co_await update_unfinished_job(st.db, js->job.id, cancel);
  if (!cancelled) co_return clone_database_error(cancelled.error());
  if (!*cancelled) co_return refuse(400, "Job already finished");
  co_return job_answer(**cancelled);
}

// ---- stream --------------------------------------------------------------------------------------

namespace {

// The token travels in the query because the WebSocket interface of browsers cannot set an
// Authorization header.
struct StreamQuery {
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(StreamQuery, (), (token))

struct StatusFrame {
  std::string line;
  std::string stream = "status";
};
BOOST_DESCRIBE_STRUCT(StatusFrame, (), (line, stream))

std::string status_frame(std::string line) { return json::write(StatusFrame{std::move(line)}); }

// Runs two loops on one socket: one drains the client's frames to notice when it leaves, the other
// passes progress items on. Whichever ends first has to end the other, by stopping the receiver or
// closing the socket, because the function returns only when both are done.
asio::awaitable<void> forward_clone_progress(http::WebSocket& ws, Uuid job_id) {
  auto rx = subscribe_clone_progress(job_id);
  if (!rx) {
    // The execution may be about to register its channel.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
    // The second and last try; if there is still no channel, the client is told so and the socket
    // is closed.
    rx = subscribe_clone_progress(job_id);
  }
  if (!rx) {
    const auto none = status_frame("No active execution for this job");
    co_await ws.send_text(none);
    co_await ws.close();
    co_return;
  }
  // Shared by both loops, so that the writing side neither sends its last frame to nor closes a
  // socket whose client has left. It lives in this frame, which stays suspended until both loops
  // end.
  bool client_left = false;
  auto from_client = [&]() -> asio::awaitable<void> {
    // Client frames are never read for content; pings are answered by the WebSocket layer.
    while (co_await ws.receive()) {
    }
    client_left = true;
    // Ends the writing loop, which may be waiting in next() with no progress to deliver.
    rx->stop();
  };
  auto to_client = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await rx->next();
      if (item.kind == ProgressItem::Kind::Event) {
        const auto frame = json::write(item.event);
        // A failed send means that the connection is of no more use, so the loop ends and stops
        // the receiver.
        if (!co_await ws.send_text(frame)) break;
      } else if (item.kind == ProgressItem::Kind::Skipped) {
        // Tells the client how many messages it missed, so a gap in the progress does not go
        // unnoticed.
        const auto frame = status_frame(fmt::format("Skipped {} messages", item.skipped));
        co_await ws.send_text(frame);
      } else {
        // Reached when the execution has ended and also after from_client has stopped the
        // receiver; client_left tells the two apart.
        const auto frame = status_frame("Execution finished");
        if (!client_left) co_await ws.send_text(frame);
        break;
      }
    }
    rx->stop();
    if (!client_left) co_await ws.close();
  };
  // Both lambdas are named locals on purpose: a lambda coroutine reads its captures through the
  // closure object, which must live until the coroutine has finished.
  auto reading = from_client();
  auto writing = to_client();
  // With Asio's awaitable operators, && runs both sides concurrently and waits for both; an
  // exception in one cancels the other.
  auto both = std::move(reading) && std::move(writing);
  co_await std::move(both);
}

}  // namespace

// Token, job and access are checked before the upgrade, so a refusal is still an ordinary HTTP
// answer. Being able to access the source server is enough to watch; the edit right is not asked
// for.
asio::awaitable<http::Response> stream_clone_job(http::Request& req, AppState& st) {
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return api::rejection(id.error());
  auto q = http::query<StreamQuery>(req.query);
  if (!q) co_return api::rejection(q.error());
  if (auto refused = http::websocket_rejection(req)) co_return std::move(*refused);
  if (!q->token) co_return http::error(401, "Missing token");
  auto ctx = co_await api::authenticate_query_token(st, *q->token);
  if (!ctx) co_return std::move(ctx.error());
  auto job = co_await find_job(st.db, *id);
  if (!job) co_return api::database_failure(kCloneRouteLogTarget, "Database error", job.error());
  if (!*job) co_return http::error(404, "Clone job not found");
  auto source = co_await db::find_server_by_id(st.db, (*job)->source_server_id);
  if (!source) co_return api::database_failure(kCloneRouteLogTarget, "Database error", source.error());
  JobAndSource js{std::move(**job), std::move(*source)};
  // Gives the same answer as for a missing job, so the existence of the job is not revealed.
  if (!source_rule(*ctx, js, false)) co_return http::error(404, "Clone job not found");
  // Copied out so that the handler below captures a plain value; it may run after this coroutine
  // and its `js` are gone.
  const Uuid job_id = js.job.id;
  co_return http::websocket_accept(req, [job_id](http::WebSocket& ws) -> asio::awaitable<void> {
    co_await forward_clone_progress(ws, job_id);
  });
}

}  // namespace quorindale::clone
