/*
 * Answers the HTTP requests that run something on a managed server over SSH. Each handler settles
 * the caller, the input, the access to the server and the SSH target, and returns the first error
 * it meets. Updates, configure scripts and Proxmox actions then record a command, hand a job to
 * the job runner and answer with that command; the job's reader turns exit status and output into
 * its outcome. The two MySQL diagnoses record no command here: they wait for their script, split
 * its output into sections and answer with the parsed result.
 */
#include "actions/handlers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "commands/ssh_jobs.hpp"
#include "actions/mysql_analysis.hpp"
#include "actions/scripts.hpp"
#include "api/kit.hpp"
#include "state/config.hpp"
#include "api/context.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/extract.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
namespace bj = boost::json;
using actions::JobOutcome;
using actions::JobSpec;

namespace {

// The version and force flag are recorded with the command, and the version also picks the
// package. The three ssh_ fields are only wishes: they pass through permitted_overrides with the
// caller's context before the target is resolved.
struct TriggerUpdateRequest {
  std::optional<std::string> version;
  std::optional<bool> force;
  std::optional<std::string> ssh_host;
  std::optional<std::uint16_t> ssh_port;
  std::optional<std::string> ssh_username;
};
// Boost.Describe shows generic code just the members listed here, so a member added to the struct
// must be added to this list as well. The same holds for the other described structs below.
BOOST_DESCRIBE_STRUCT(TriggerUpdateRequest, (), (version, force, ssh_host, ssh_port, ssh_username))

struct ConfigureMysqlRequest {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // Chooses the mode together with existing_password: exactly one of the two must be present. With
  // root_password the script runs in "create" mode, with existing_password in "reuse" mode; both
  // or neither is answered with 400.
  std::optional<std::string> root_password;
  // Used in both modes, despite its name; when absent the user is quorindale_monitor.
  std::optional<std::string> existing_user;
  std::optional<std::string> existing_password;
};
BOOST_DESCRIBE_STRUCT(ConfigureMysqlRequest, (), (host, port, root_password, existing_user, existing_password))

struct DiagnoseMysqlRequest {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  // May be left out; if the script then reports CREDENTIALS_NOT_FOUND, the answer asks for it.
  std::optional<std::string> root_password;
};
BOOST_DESCRIBE_STRUCT(DiagnoseMysqlRequest, (), (host, port, root_password))

struct CaptureSlowQueriesRequest {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> root_password;
  // Defaults to 10 and is capped at 60, so a request for 300 captures for 60 seconds and is not
  // refused.
  std::optional<std::uint32_t> duration_seconds;
  std::optional<double> long_query_time;
};
BOOST_DESCRIBE_STRUCT(CaptureSlowQueriesRequest, (), (host, port, root_password, duration_seconds, long_query_time))

struct ProxmoxVmActionRequest {
  // Must equal an entry of kProxmoxActions exactly; the comparison is case-sensitive, so "Start"
  // is answered with 400.
  std::string action;
  std::optional<std::string> ssh_host;
  std::optional<std::uint16_t> ssh_port;
  std::optional<std::string> ssh_username;
};
BOOST_DESCRIBE_STRUCT(ProxmoxVmActionRequest, (), (action, ssh_host, ssh_port, ssh_username))

struct DiagnoseMysqlResponse {
  // Clients must read this flag and not the HTTP status: a script that ran but gave no result is
  // still answered with 200, with success false, error set and the lists left empty.
  bool success = false;
  std::optional<std::string> error;
  // Reported by the script in its own section; "unknown" when that section is absent.
  std::string credentials_source;
  std::vector<actions::MysqlProcessEntry> processlist;
  actions::ValueMap variables;
  actions::ValueMap status_counters;
  std::vector<actions::MysqlTableSize> top_tables;
  std::vector<actions::DiagnosticFinding> diagnostic_summary;
};
BOOST_DESCRIBE_STRUCT(DiagnoseMysqlResponse, (), (success, error, credentials_source, processlist, variables,
                                                  status_counters, top_tables, diagnostic_summary))

struct SlowQueryCaptureResponse {
  bool success = false;
  std::optional<std::string> error;
  std::string credentials_source;
  // The length after the cap, not the one asked for. It and long_query_time are filled in before
  // the script runs, so failure answers carry them too.
  std::uint32_t capture_duration_seconds = 0;
  double long_query_time = 0;
  std::string slow_log_status;
  // Comes from the PERF_DIGEST section, while captured_queries comes from SLOW_CAPTURE and is then
  // completed from EXPLAINS. The two lists are parsed independently and are not merged.
  std::vector<actions::PerfDigestQuery> perf_schema_queries;
  std::vector<actions::CapturedQuery> captured_queries;
};
BOOST_DESCRIBE_STRUCT(SlowQueryCaptureResponse, (), (success, error, credentials_source, capture_duration_seconds,
                                                     long_query_time, slow_log_status, perf_schema_queries,
                                                     captured_queries))

constexpr std::string_view kConnectionFailed = "Failed to connect to MySQL with the provided credentials.";
constexpr std::string_view kCredentialsNotFound =
    "No MySQL credentials found in agent config. Please provide root_password.";
// The allowlist for text that goes into the command run on the server. The 400 answer joins the
// same array, so its message follows any change made here.
constexpr std::array<std::string_view, 4> kProxmoxActions{"start", "stop", "shutdown", "reboot"};

std::shared_ptr<spdlog::logger> log() { return logging::logger(actions::kActionsLogTarget); }

// 409 with the busy text, 500 with the database error, or nothing when the action may run.
asio::awaitable<std::optional<http::Response>> busy_answer(const AppState& st, const entity::Server& server,
                                                           std::string command_type, std::string busy_text) {
  // Busy is judged by server and command type together, so a running configure_nginx does not hold
  // up a configure_mysql on the same server through this check.
  auto busy = co_await actions::is_action_busy(st, server.id, command_type);
  if (!busy) co_return http::error(500, busy.error().what());
  // Callers without a wording of their own pass an empty text and get the default, for example "A
  // configure_nginx is already executing for this server".
  if (busy_text.empty()) busy_text = fmt::format("A {} is already executing for this server", command_type);
  if (*busy) co_return http::error(409, std::move(busy_text));
  co_return std::nullopt;
}

// Limits the characters of a version that is appended to the package name: "1:2.3.4-1~rc1" passes,
// while spaces, quotes and slashes are refused. The loop uses unsigned char because std::isalnum
// is undefined for negative values.
bool valid_agent_version(std::string_view v) {
  if (v.size() > 128) return false;
  for (unsigned char c : v)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.' && c != ':' && c != '~') return false;
  return true;
}

// A filter on length and characters, not a parser of host names. Colons and brackets are let
// through so that IPv6 forms such as "[::1]" pass; an underscore or a space is refused.
bool valid_mysql_host(std::string_view h) {
  if (h.size() > 253) return false;
  for (unsigned char c : h)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']') return false;
  return true;
}

// Narrower than the host filter: there is no "@", so "user@host" is refused and only the bare
// account name fits. The limit of 80 counts bytes.
bool valid_mysql_username(std::string_view u) {
  if (u.size() > 80) return false;
  for (unsigned char c : u)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

using actions::failure_text;
using actions::job_base;

// The reading of the three configure scripts: only the exit status decides.
std::function<JobOutcome(const ssh::CommandOutput&)> configure_reader(Uuid server_id, Uuid command_id,
                                                                       std::string command_type,
                                                                       std::string success_prefix,
                                                                       std::string failure_prefix) {
  // Captures copies, since the reader is stored in the job and must not depend on the locals of
  // the coroutine that made it.
  return [=](const ssh::CommandOutput& out) -> JobOutcome {
    const std::string server = server_id.to_string();
    if (out.exit_code == 0) {
      // Standard output goes through storable because it becomes part of the recorded outcome;
      // log_safe is applied on top for the log line alone. Standard error is not looked at on
      // success.
      const std::string text = text::storable(utf8::trim(out.stdout_text));
      log()->info("SSH {} succeeded for server {} (command {}): {}", command_type, server, command_id.to_string(),
                  text::log_safe(text));
      return {"completed", success_prefix + "\n" + text};
    }
    // On failure the combined output is used, and the outcome names the exit status: exit 2 from
    // the nginx script gives "Configure nginx failed (exit 2): " followed by that text.
    std::string text = actions::combined_output(out);
    log()->warn("SSH {} failed for server {} (exit {}): {}", command_type, server, out.exit_code, text::log_safe(text));
    return {"failed", fmt::format("{} (exit {}): {}", failure_prefix, out.exit_code, text)};
  };
}

// The configured minutes convert implicitly to seconds, so 5 becomes 300. Proxmox actions do not
// use this and set their own fixed validity.
std::chrono::seconds command_validity(const AppState& st) {
  return std::chrono::minutes(st.config->remote_actions.default_expiration_minutes);
}

// Holds the resolved host without port or user name. Callers must build it before they move the
// target into a job, and may add fields of their own, such as the package or the mode.
bj::object host_details(const ssh::Target& target) {
  bj::object d;
  d["host"] = target.host;
  return d;
}

// The shared end of the three configure handlers: rows, job and answer.
asio::awaitable<http::Response> start_configure(AppState& st, const entity::Server& server, ssh::Target target,
                                                std::string command_type, bj::value payload, bj::object details,
                                                std::string script, std::string success_prefix,
                                                std::string failure_prefix) {
  // command_type is copied here, not moved, because the reader built further down still needs it.
  // The script is not part of the recorded payload or details.
  actions::NewAction action{command_type, std::move(payload), 5, command_validity(st), "admin",
                            "ssh_configure_started", "admin", bj::value(std::move(details))};
  // Recording comes first because the job is built from the recorded command. If it fails, the
  // handler answers with the database error and no job is started.
  auto command = co_await actions::record_action_start(st, server, std::move(action));
  if (!command) co_return api::database_failure_text(command.error());
  JobSpec spec = job_base(st, *command, server, std::move(target));
  // The remote command is the same for every configure script; the script itself travels
  // separately in spec.script.
  spec.command = std::string(actions::kScriptCommand);
  spec.script = actions::script_input(script);
  spec.end_action = "ssh_configure_completed";
  spec.read = configure_reader(server.id, command->id, command_type, std::move(success_prefix), std::move(failure_prefix));
  co_await actions::spawn_job(st, std::move(spec));
  co_return http::json(200, actions::command_answer(*command));
}

// Serves the configure requests that take no body, which differ only in type, script and wording.
// The type is both the key of the busy check and the type recorded with the command, so both must
// come from the same value.
asio::awaitable<http::Response> configure_status_page(http::Request& req, AppState& st, std::string command_type,
                                                      std::string_view script, std::string success_prefix,
                                                      std::string failure_prefix) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto server = co_await ssh::check_server_command_access(st, caller->ctx, caller->id, ssh::AccessLevel::Admin);
  if (!server) co_return rejection(server.error());
  auto target = co_await ssh::resolve_server_ssh_access(st, *server);
  if (!target) co_return rejection(target.error());
  std::string no_text;
  if (auto busy = co_await busy_answer(st, *server, command_type, no_text)) co_return std::move(*busy);
  // Taken from the target before it is moved into start_configure below.
  auto details = host_details(*target);
  bj::value payload = bj::object{};
  std::string script_text(script);
  co_return co_await start_configure(st, *server, std::move(*target), std::move(command_type), std::move(payload),
                                     std::move(details), std::move(script_text), std::move(success_prefix),
                                     std::move(failure_prefix));
}

// The three ends of a diagnosis script that are no result: the text to answer with, if any.
std::optional<std::string> diagnosis_failure(const ssh::CommandOutput& out, bool finished) {
  // The whole trimmed output must equal a marker; a marker inside longer output does not count.
  // CREDENTIALS_NOT_FOUND is a failure at any exit status, even 0, whereas CONNECTION_FAILED needs
  // a nonzero one. Both are tested before finished, so a caller that regards the script as
  // finished still gets these two texts.
  auto trimmed = utf8::trim(out.stdout_text);
  if (trimmed == "CREDENTIALS_NOT_FOUND") return std::string(kCredentialsNotFound);
  if (trimmed == "CONNECTION_FAILED" && out.exit_code != 0) return std::string(kConnectionFailed);
  if (finished) return std::nullopt;
  return fmt::format("Script failed (exit {}): {}", out.exit_code, trimmed);
}

}  // namespace

// ---- agent update ---------------------------------------------------------------------------------

asio::awaitable<http::Response> trigger_update(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<TriggerUpdateRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto server = co_await ssh::check_server_command_access(st, caller->ctx, caller->id, ssh::AccessLevel::Admin);
  if (!server) co_return rejection(server.error());
  // The overrides are filtered by the caller's rights first; only what permitted_overrides returns
  // reaches the resolution of the target.
  auto overrides = actions::permitted_overrides(caller->ctx, {body->ssh_host, body->ssh_port, body->ssh_username});
  auto target = co_await ssh::resolve_server_ssh_access(st, *server, std::move(overrides));
  if (!target) co_return rejection(target.error());
  std::string update_type = "update", busy_text = "An update is already executing for this server";
  if (auto busy = co_await busy_answer(st, *server, update_type, busy_text)) co_return std::move(*busy);
  // Without a version the bare package name is used; with "1.4.2" it becomes
  // "quorindale-agent=1.4.2". The check runs before the version is appended and before anything is
  // recorded, so a refused version leaves no command behind.
  std::string package = "quorindale-agent";
  if (body->version) {
    if (!valid_agent_version(*body->version)) co_return http::error(400, "Invalid version format");
    package += "=" + *body->version;
  }
  bj::object payload;
  // A missing version is recorded as an explicit null and a missing force as false, so both keys
  // are present in each recorded payload.
  payload["version"] = body->version ? bj::value(*body->version) : bj::value(nullptr);
  payload["force"] = body->force.value_or(false);
  bj::object details = host_details(*target);
  details["package"] = package;
  actions::NewAction action{"update", bj::value(std::move(payload)), 10, command_validity(st), "admin",
                            "ssh_update_started", "admin", bj::value(std::move(details))};
  auto command = co_await actions::record_action_start(st, *server, std::move(action));
  if (!command) co_return api::database_failure_text(command.error());

  // Updates have their own job starter, which takes the package, instead of a JobSpec filled in
  // here. The command was recorded above, so the answer can name it.
  co_await actions::spawn_agent_update_job(st, *command, *server, std::move(*target), std::move(package));
  co_return http::json(200, actions::command_answer(*command));
}

// ---- nginx, PHP-FPM and MySQL monitoring ------------------------------------------------------------

asio::awaitable<http::Response> configure_nginx(http::Request& req, AppState& st) {
  // The type must differ from those of the other configure handlers, or their busy checks would
  // block each other.
  std::string type = "configure_nginx", success = "Nginx configured via SSH", failure = "Configure nginx failed";
  co_return co_await configure_status_page(req, st, std::move(type), actions::nginx_status_script(), std::move(success),
                                           std::move(failure));
}

asio::awaitable<http::Response> configure_phpfpm(http::Request& req, AppState& st) {
  std::string type = "configure_phpfpm", success = "PHP-FPM configured via SSH", failure = "Configure PHP-FPM failed";
  co_return co_await configure_status_page(req, st, std::move(type), actions::phpfpm_status_script(),
                                           std::move(success), std::move(failure));
}

asio::awaitable<http::Response> configure_mysql(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<ConfigureMysqlRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto server = co_await ssh::check_server_command_access(st, caller->ctx, caller->id, ssh::AccessLevel::Admin);
  if (!server) co_return rejection(server.error());
  // Together with the next check this leaves exactly one password set, which the choice of mode
  // and the dereference of the chosen password below rely on.
  if (body->root_password && body->existing_password)
    co_return http::error(400, "Cannot specify both root_password and existing_password. Choose one mode.");
  if (!body->root_password && !body->existing_password)
    co_return http::error(
        400, "Must specify either root_password (to create user) or existing_password (to reuse existing user)");
  const std::string mode = body->root_password ? "create" : "reuse";
  std::string type = "configure_mysql", no_text;
  if (auto busy = co_await busy_answer(st, *server, type, no_text)) co_return std::move(*busy);
  auto target = co_await ssh::resolve_server_ssh_access(st, *server);
  if (!target) co_return rejection(target.error());
  const std::string host = body->host.value_or("127.0.0.1");
  const std::uint16_t port = body->port.value_or(3306);
  // Checks the value after the default is filled in, so the check covers exactly the text handed
  // to the script.
  if (!valid_mysql_host(host)) co_return http::error(400, "Invalid MySQL host");
  if (body->existing_user && !valid_mysql_username(*body->existing_user))
    co_return http::error(400, "Invalid MySQL username");
  const std::string user = body->existing_user.value_or("quorindale_monitor");
  // The conditional reads the password that the mode guarantees: mode is "create" only if
  // root_password is present, otherwise existing_password is.
  std::string script = actions::mysql_configure_script(
      mode, mode == "create" ? *body->root_password : *body->existing_password, host, port, user);
  // Records mode, host and port only. The password and the user name are passed to the script and
  // stay out of both the payload and the details.
  bj::object payload;
  payload["mode"] = mode;
  payload["mysql_host"] = host;
  payload["mysql_port"] = port;
  bj::object details = host_details(*target);
  details["mode"] = mode;
  bj::value payload_value(std::move(payload));
  std::string success = "MySQL configured via SSH", failure = "Configure MySQL failed";
  co_return co_await start_configure(st, *server, std::move(*target), std::move(type), std::move(payload_value),
                                     std::move(details), std::move(script), std::move(success), std::move(failure));
}

// ---- Proxmox VM actions -----------------------------------------------------------------------------

asio::awaitable<http::Response> proxmox_vm_action(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  // A reference into caller, which stays in the coroutine's frame until the handler ends; the job
  // must not capture it.
  const AuthContext& ctx = caller->ctx;
  auto vmid = http::path_param<std::int64_t>(req.params, "vmid");
  if (!vmid) co_return rejection(vmid.error());
  auto body = http::json_body<ProxmoxVmActionRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  // The action and the VM number are both checked before any lookup of the server, so bad input is
  // answered with 400 before access is examined.
  if (std::find(kProxmoxActions.begin(), kProxmoxActions.end(), body->action) == kProxmoxActions.end())
    co_return http::error(400, fmt::format("Invalid action '{}'. Must be one of: {}", body->action,
                                           fmt::join(kProxmoxActions, ", ")));
  // Accepts 1 to 999999999 inclusive; 0 and negative numbers parse as integers and are refused
  // here.
  if (*vmid < 1 || *vmid > 999999999) co_return http::error(400, "Invalid VMID");
  auto server = co_await ssh::check_server_command_access(st, ctx, caller->id, ssh::AccessLevel::Admin);
  if (!server) co_return rejection(server.error());
  auto overrides = actions::permitted_overrides(ctx, {body->ssh_host, body->ssh_port, body->ssh_username});
  auto target = co_await ssh::resolve_server_ssh_access(st, *server, std::move(overrides));
  if (!target) co_return rejection(target.error());

  bj::object vm;
  vm["vmid"] = *vmid;
  vm["action"] = body->action;
  // The VM object is copied into payload and details, not moved, as it is needed once more for the
  // end details. The action carries the caller's name where the other handlers write "admin", and
  // it is valid for a fixed 300 seconds.
  actions::NewAction action{"proxmox_vm_action", bj::value(vm), 5, std::chrono::seconds(300), ctx.username,
                            "proxmox_vm_action_started", ctx.username, bj::value(vm)};
  auto command = co_await actions::record_action_start(st, *server, std::move(action));
  if (!command) co_return api::database_failure_text(command.error());

  JobSpec spec = job_base(st, *command, *server, std::move(*target));
  spec.command_timeout = 60;
  // Built from the action and number that passed the checks above; unlike the configure jobs, no
  // script is attached.
  spec.command = actions::proxmox_command(body->action, *vmid);
  spec.end_action = "proxmox_vm_action_completed";
  spec.end_details = vm;
  // Both log texts have two placeholders, the first for the server; keep that number and order
  // when rewording them.
  spec.panic_log = "SSH task panicked for proxmox action on server {}: {}";
  spec.error_log = "SSH error for proxmox action on server {}: {}";
  spec.short_status_failure_log = true;
  // Copies the id, action and number by value, because the request body and the server entity
  // belong to the handler's frame and the reader is handed to the job. Only exit status 0 counts
  // as success, and its text is built here without the script output, for example "qm start 101
  // succeeded".
  spec.read = [server_id = server->id, act = body->action, vm_id = *vmid](const ssh::CommandOutput& out) -> JobOutcome {
    if (out.exit_code == 0) {
      log()->info("Proxmox VM {} {} succeeded on server {}", act, vm_id, server_id.to_string());
      return {"completed", fmt::format("qm {} {} succeeded", act, vm_id)};
    }
    std::string text = failure_text(out);
    log()->warn("Proxmox VM {} {} failed on server {}: {}", act, vm_id, server_id.to_string(), text::log_safe(text));
    return {"failed", fmt::format("qm {} {} failed (exit {}): {}", act, vm_id, out.exit_code, text)};
  };
  co_await actions::spawn_job(st, std::move(spec));
  co_return http::json(200, actions::command_answer(*command));
}

// ---- MySQL diagnoses --------------------------------------------------------------------------------

asio::awaitable<http::Response> diagnose_mysql(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<DiagnoseMysqlRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  // Edit access is enough for the diagnoses, whereas the handlers that record a command ask for
  // Admin.
  auto server = co_await ssh::check_server_command_access(st, caller->ctx, caller->id, ssh::AccessLevel::Edit);
  if (!server) co_return rejection(server.error());
  auto target = co_await ssh::resolve_server_ssh_access(st, *server);
  if (!target) co_return rejection(target.error());
  const std::string host = body->host.value_or("127.0.0.1");
  if (!valid_mysql_host(host)) co_return http::error(400, "Invalid MySQL host");
  auto script = actions::mysql_diagnosis_script(body->root_password.value_or(""), host, body->port.value_or(3306));
  // Waits for the script to end, unlike the jobs above. On failure the error is already a finished
  // HTTP response and is returned as it is.
  auto out = co_await actions::run_diagnosis_script(st, std::move(*target), std::move(script), 60);
  if (!out) co_return std::move(out.error());

  DiagnoseMysqlResponse answer;
  // Here only exit status 0 counts as finished. Any other status ends in an error text, even if
  // some sections were printed.
  if (auto failure = diagnosis_failure(*out, out->exit_code == 0)) {
    answer.error = std::move(*failure);
    co_return http::json(200, json::write(answer));
  }
  auto sections = actions::parse_script_sections(
      out->stdout_text, {"---SECTION:CREDENTIALS_SOURCE---", "---SECTION:PROCESSLIST---", "---SECTION:VARIABLES---",
                         "---SECTION:STATUS---", "---SECTION:TOP_TABLES---", "---SECTION:SWAPPINESS---"});
  // Gives the absent text for a section the script did not print, so a missing list is parsed as
  // empty input and does not fail the request.
  auto text = [&](std::string_view name, std::string_view absent = {}) {
    return actions::section_text(sections, name).value_or(absent);
  };
  answer.success = true;
  answer.credentials_source = text("CREDENTIALS_SOURCE", "unknown");
  answer.processlist = actions::parse_processlist_section(text("PROCESSLIST"));
  answer.variables = actions::parse_key_value_section(text("VARIABLES"));
  answer.status_counters = actions::parse_key_value_section(text("STATUS"));
  answer.top_tables = actions::parse_top_tables_section(text("TOP_TABLES"));
  // Must follow the four parses, since it works on their results. The swappiness is used only here
  // and is not returned as a field of its own.
  answer.diagnostic_summary = actions::analyze_mysql_diagnosis(answer.processlist, answer.variables,
                                                               answer.status_counters, answer.top_tables,
                                                               text("SWAPPINESS", "unknown"));
  log()->info("MySQL diagnostic completed for server {} (source: {})", server->id.to_string(),
              answer.credentials_source);
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> capture_slow_queries(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<CaptureSlowQueriesRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto server = co_await ssh::check_server_command_access(st, caller->ctx, caller->id, ssh::AccessLevel::Edit);
  if (!server) co_return rejection(server.error());
  auto target = co_await ssh::resolve_server_ssh_access(st, *server);
  if (!target) co_return rejection(target.error());
  SlowQueryCaptureResponse answer;
  // Settled before the script is built, because the script, the time allowance and the answer must
  // all use the same capped length.
  answer.capture_duration_seconds = std::min<std::uint32_t>(body->duration_seconds.value_or(10), 60);
  answer.long_query_time = body->long_query_time.value_or(0.1);
  const std::string host = body->host.value_or("127.0.0.1");
  if (!valid_mysql_host(host)) co_return http::error(400, "Invalid MySQL host");
  auto script = actions::slow_query_script(body->root_password.value_or(""), host, body->port.value_or(3306),
                                           answer.capture_duration_seconds, answer.long_query_time);
  // The last argument grows with the capture: 10 seconds give 40 and the maximum of 60 gives 90,
  // so it always exceeds the capture by 30.
  auto out = co_await actions::run_diagnosis_script(st, std::move(*target), std::move(script),
                                                    answer.capture_duration_seconds + 30);
  if (!out) co_return std::move(out.error());

  auto trimmed = utf8::trim(out->stdout_text);
  // Looser than in diagnose_mysql: once the credentials section is printed, the output is parsed
  // at any exit status. With exit 1 and that marker the sections are used; with exit 1 and no
  // marker the request ends in an error text. Status 141 is accepted like 0.
  bool finished = trimmed.find("---SECTION:CREDENTIALS_SOURCE---") != std::string_view::npos || out->exit_code == 0 ||
                  out->exit_code == 141;
  if (auto failure = diagnosis_failure(*out, finished)) {
    // Recognises the general failure by its opening words, so the wording in diagnosis_failure and
    // this test must change together. The two fixed credential messages pass through unshortened.
    if (failure->starts_with("Script failed")) {
      // At most 500 bytes of the output, cut back to a whole character.
      std::string_view cut = trimmed.substr(0, 500);
      while (!cut.empty() && !text::is_valid_utf8(cut)) cut.remove_suffix(1);
      // If a three-byte character starts at offset 498, the cut at 500 splits it; two bytes are
      // dropped and 498 remain.
      failure = fmt::format("Script failed (exit {}): {}", out->exit_code, cut);
    }
    answer.error = std::move(*failure);
    co_return http::json(200, json::write(answer));
  }
  auto sections = actions::parse_script_sections(
      out->stdout_text, {"---SECTION:CREDENTIALS_SOURCE---", "---SECTION:PERF_DIGEST---",
                         "---SECTION:SLOW_CAPTURE---", "---SECTION:EXPLAINS---"});
  auto text = [&](std::string_view name, std::string_view absent = {}) {
    return actions::section_text(sections, name).value_or(absent);
  };
  answer.success = true;
  answer.credentials_source = text("CREDENTIALS_SOURCE", "unknown");
  answer.perf_schema_queries = actions::parse_perf_digest_section(text("PERF_DIGEST"));
  auto [captured, status] = actions::parse_slow_capture_section(text("SLOW_CAPTURE"));
  // The queries must be in the answer before apply_explain_section runs, because it works on that
  // list in place.
  answer.captured_queries = std::move(captured);
  answer.slow_log_status = std::move(status);
  actions::apply_explain_section(text("EXPLAINS"), answer.captured_queries);
  // Logs the number of queries and the status, not the query texts.
  log()->info("MySQL slow query capture for server {}: {} perf_schema, {} captured (status: {})",
              server->id.to_string(), answer.perf_schema_queries.size(), answer.captured_queries.size(),
              answer.slow_log_status);
  co_return http::json(200, json::write(answer));
}

}  // namespace quorindale::api
