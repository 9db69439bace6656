#include "commands/handlers.hpp"

// GCC 12 reports a mismatched operator delete for the frames of Asio coroutines that co_await
// other coroutines of this file (GCC bug 109224, a false positive): the frame is allocated and
// freed by the same class-specific pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

#include "commands/ssh_jobs.hpp"
#include "api/kit.hpp"
#include "api/context.hpp"
#include "state/config.hpp"
#include "commands/queries.hpp"
#include "commands/signing.hpp"
#include "core/text.hpp"
#include "db/error.hpp"
#include "entity/server.hpp"
#include "http/extract.hpp"
#include "servers/agent_keys.hpp"
#include "servers/queries.hpp"
#include "ssh/access.hpp"

namespace quorindale::commands {

namespace asio = boost::asio;
using api::AuthContext;
using entity::Command;
using entity::Server;

// ---- the bulk target ----------------------------------------------------------------------------

namespace {

struct TargetKind {
  BulkTargetType type = BulkTargetType::all;
};
BOOST_DESCRIBE_STRUCT(TargetKind, (), (type))
struct TargetIds {
  std::vector<Uuid> ids;
};
BOOST_DESCRIBE_STRUCT(TargetIds, (), (ids))
struct TargetOrganization {
  Uuid organization_id;
};
BOOST_DESCRIBE_STRUCT(TargetOrganization, (), (organization_id))
struct TargetTag {
  std::string tag;
};
BOOST_DESCRIBE_STRUCT(TargetTag, (), (tag))

// Reads the part of the target object that one record names; false with the reason recorded.
template <class T>
bool read_target_part(json::Reader& r, const boost::json::value& object, T& out) {
  auto part = json::from_value<T>(object);
  if (!part) return r.fail_data(part.error().message_with_path());
  out = std::move(*part);
  return true;
}

}  // namespace

bool quorindale_json_read(json::Reader& r, BulkTarget& out) {
  boost::json::value object;
  if (!r.read_json(object)) return false;
  if (!object.is_object()) return r.fail_data("invalid type: expected internally tagged enum BulkTarget");
  TargetKind kind;
  if (!read_target_part(r, object, kind)) return false;
  out.type = kind.type;
  switch (kind.type) {
    case BulkTargetType::servers: {
      TargetIds ids;
      if (!read_target_part(r, object, ids)) return false;
      out.ids = std::move(ids.ids);
      return true;
    }
    case BulkTargetType::organization: {
      TargetOrganization organization;
      if (!read_target_part(r, object, organization)) return false;
      out.organization_id = organization.organization_id;
      return true;
    }
    case BulkTargetType::tag: {
      TargetTag tag;
      if (!read_target_part(r, object, tag)) return false;
      out.tag = std::move(tag.tag);
      return true;
    }
    case BulkTargetType::all: return true;
  }
  return true;
}

void quorindale_json_write(json::Writer& w, const BulkTarget& target) {
  w.out += "{\"type\":";
  json::detail::write_any(w, target.type);
  switch (target.type) {
    case BulkTargetType::servers:
      w.out += ",\"ids\":";
      json::detail::write_any(w, target.ids);
      break;
    case BulkTargetType::organization:
      w.out += ",\"organization_id\":";
      w.uuid(target.organization_id);
      break;
    case BulkTargetType::tag:
      w.out += ",\"tag\":";
      w.string(target.tag);
      break;
    case BulkTargetType::all: break;
  }
  w.out += '}';
}

namespace {

// ---- shared steps -------------------------------------------------------------------------------

using Answer = http::Response;
template <class T>
using Step = tl::expected<T, Answer>;

using api::rejection;
// The queue answers a database failure with the error's own text and logs nothing.
Answer database_failure(const Error& e) { return api::database_failure_text(e); }
Answer command_not_found() { return api::not_found("Command not found"); }
Answer server_not_found() { return api::not_found("Server not found"); }
Answer edit_not_allowed() { return http::error(403, "Edit not allowed"); }

bool may_access(const AuthContext& ctx, const Server& s) {
  return api::can_access_server(ctx, s.organization_id, s.id, s.group_id);
}

// Global administrators, and members of the server's organisation as "editor" or "admin".
bool command_edit_allowed(const AuthContext& ctx, const Server& s) {
  return api::has_role_at_least(ctx, s.organization_id, api::Role::editor);
}

std::string command_answer(const Command& c) {
  std::string out;
  json::Writer w(out);
  write_command_response(w, c);
  return out;
}

std::string command_list_answer(const std::vector<Command>& commands) {
  return json_list("commands", commands, write_command_response);
}

// The agent's server, by the key of its X-API-Key header.
asio::awaitable<Step<std::shared_ptr<const Server>>> agent_server(const std::string& key, AppState& st) {
  auto server = co_await lookup_agent_server(*st.agent_key_cache, st.db, key);
  if (!server) co_return tl::unexpected(database_failure(server.error()));
  if (!*server) co_return tl::unexpected(http::error(401, "Invalid API key"));
  co_return std::move(*server);
}

Step<std::string> agent_key(const http::Request& req) {
  auto key = read_x_api_key_header(req.headers);
  if (!key) return tl::unexpected(http::error(401, "Missing API key"));
  return std::move(*key);
}

// The answer to an agent whose command is not there: the agent's server deleted since its key
// was checked takes its commands with it, and then the key is no server's any more, as the next
// request would be told; otherwise the command alone is gone. The key leaves the cache with its
// server, so the next request asks the database.
asio::awaitable<Answer> command_gone(AppState& st, const Server& server) {
  auto still = co_await db::find_server_by_id(st.db, server.id);
  if (!still) co_return database_failure(still.error());
  if (!*still) {
    remove_agent_key_entries(*st.agent_key_cache, server.id);
    co_return http::error(401, "Invalid API key");
  }
  co_return command_not_found();
}

// The command of the path when it belongs to the agent's server.
asio::awaitable<Step<Command>> agents_command(AppState& st, Uuid id, const Server& server) {
  auto found = co_await find_command_by_id(st.db, id);
  if (!found) co_return tl::unexpected(database_failure(found.error()));
  if (!*found) {
    Answer gone = co_await command_gone(st, server);
    co_return tl::unexpected(std::move(gone));
  }
  if ((*found)->server_id != server.id) co_return tl::unexpected(http::error(403, "Command does not belong to this server"));
  co_return std::move(**found);
}

// After a conditional status write found nothing to change: the command has gone (deleted, or
// its server deleted, after it was read; for an agent's write, `agent` is its server) or its
// status did not allow the write.
asio::awaitable<Answer> refused_status_write(AppState& st, Uuid id, std::string_view refusal,
                                             const Server* agent = nullptr) {
  auto now = co_await find_command_by_id(st.db, id);
  if (!now) co_return database_failure(now.error());
  if (!*now) {
    if (!agent) co_return command_not_found();
    co_return co_await command_gone(st, *agent);
  }
  co_return http::error(409, std::string(refusal) + (*now)->status);
}

entity::CommandAuditLog audit_entry(const Command& c, const std::string& hostname, std::string action,
                                    std::optional<std::string> old_status, std::optional<std::string> new_status,
                                    std::string actor_type, std::string actor_id) {
  entity::CommandAuditLog e{};
  e.command_id = c.id;
  e.server_id = c.server_id;
  e.hostname = hostname;
  e.command_type = c.command_type;
  e.action = std::move(action);
  e.old_status = std::move(old_status);
  e.new_status = std::move(new_status);
  e.actor_type = std::move(actor_type);
  e.actor_id = std::move(actor_id);
  return e;
}

// Audit writes never change the answer: a failed one is dropped.
asio::awaitable<void> record(AppState& st, entity::CommandAuditLog entry) {
  (void)co_await insert_command_audit_entry(st.db, std::move(entry));
}

// The server of a command when the caller may see it; 404 "Command not found" otherwise.
asio::awaitable<Step<Server>> command_server(AppState& st, const AuthContext& ctx, const Command& c) {
  auto server = co_await db::find_server_by_id(st.db, c.server_id);
  if (!server) co_return tl::unexpected(database_failure(server.error()));
  if (!*server || !may_access(ctx, **server)) co_return tl::unexpected(command_not_found());
  co_return std::move(**server);
}

// The command of the path when the caller may see it (a global administrator sees every one).
asio::awaitable<Step<Command>> visible_command(AppState& st, const api::CallerAndId& caller, bool need_edit) {
  auto found = co_await find_command_by_id(st.db, caller.id);
  if (!found) co_return tl::unexpected(database_failure(found.error()));
  if (!*found) co_return tl::unexpected(command_not_found());
  if (!caller.ctx.is_global_admin) {
    auto server = co_await command_server(st, caller.ctx, **found);
    if (!server) co_return tl::unexpected(std::move(server.error()));
    if (need_edit && !command_edit_allowed(caller.ctx, *server)) co_return tl::unexpected(edit_not_allowed());
  }
  co_return std::move(**found);
}

// The server of the path (or body) when the caller may see it; 404 "Server not found" otherwise.
asio::awaitable<Step<Server>> visible_server(AppState& st, const AuthContext& ctx, Uuid id) {
  auto server = co_await db::find_server_by_id(st.db, id);
  if (!server) co_return tl::unexpected(database_failure(server.error()));
  if (!*server || !may_access(ctx, **server)) co_return tl::unexpected(server_not_found());
  co_return std::move(**server);
}

// A new signed command for the server, issued now, not yet stored.
Command new_command(const Server& server, CommandType type, boost::json::value payload, std::int32_t priority,
                    std::int32_t lifetime_minutes, const std::string& created_by) {
  Command c{};
  c.id = Uuid::random();
  c.server_id = server.id;
  c.command_type = std::string(command_type_as_str(type));
  c.payload = std::move(payload);
  c.priority = priority;
  c.issued_at = command_issue_time(now_utc());
  c.expires_at = c.issued_at + std::chrono::minutes(static_cast<std::int64_t>(lifetime_minutes));
  c.created_by = created_by;
  return c;
}

// Signs and stores a command within the server's pending limit.
asio::awaitable<Result<LimitedCreation>> store_signed(AppState& st, const Server& server, Command command,
                                                      CreationStep* failed_step) {
  const std::string api_key = server.api_key;
  CommandSigner sign = [&api_key](const Command& c) { return command_signature(c, api_key); };
  const std::int32_t limit = st.config->remote_actions.max_pending_per_server;
  co_return co_await create_command_within_limit(st.db, std::move(command), limit, sign, failed_step);
}

}  // namespace

// ---- the agent's routes -------------------------------------------------------------------------

const http::BodyRule& status_report_body_rule() {
  static const http::BodyRule rule =
      agent_body_rule(kStatusReportBodyLimit, [](const http::Request& head) -> std::optional<http::Response> {
        // The route is /api/v1/commands/:id/status: the id is the fourth segment.
        std::string_view path = head.path;
        for (int skip = 0; skip < 4 && !path.empty(); ++skip) {
          const auto slash = path.find('/');
          path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        }
        const std::vector<std::pair<std::string, std::string>> params{
            {"id", http::percent_decode(path.substr(0, path.find('/')))}};
        auto id = http::path_param<Uuid>(params, "id");
        if (!id) return rejection(id.error());
        if (!read_x_api_key_header(head.headers)) return http::error(401, "Missing API key");
        return std::nullopt;
      });
  return rule;
}

asio::awaitable<Answer> agent_poll_commands(http::Request& req, AppState& st) {
  auto key = agent_key(req);
  if (!key) co_return std::move(key.error());
  auto server = co_await agent_server(*key, st);
  if (!server) co_return std::move(server.error());
  const Timestamp sweep_time = now_utc();
  const Timestamp read_time = now_utc();
  auto commands = co_await poll_commands(st.db, (*server)->id, sweep_time, read_time);
  if (!commands) co_return database_failure(commands.error());
  co_return http::json(200, json_list("commands", *commands, write_agent_command));
}

asio::awaitable<Answer> acknowledge_command(http::Request& req, AppState& st) {
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto key = agent_key(req);
  if (!key) co_return std::move(key.error());
  auto server = co_await agent_server(*key, st);
  if (!server) co_return std::move(server.error());
  auto command = co_await agents_command(st, *id, **server);
  if (!command) co_return std::move(command.error());
  constexpr std::string_view kRefusal = "Cannot acknowledge command with status: ";
  if (command->status != "pending") co_return http::error(409, std::string(kRefusal) + command->status);

  const std::string acknowledged = "acknowledged";
  std::optional<std::string> no_message;
  auto written = co_await update_command_status_if(st.db, *id, acknowledged, no_message, FromStatus::Pending);
  if (!written) co_return database_failure(written.error());
  if (!*written) co_return co_await refused_status_write(st, *id, kRefusal, server->get());
  const Command& stored = (*written)->command;
  auto entry = audit_entry(stored, (*server)->hostname, "acknowledged", (*written)->old_status, acknowledged, "agent",
                           (*server)->id.to_string());
  co_await record(st, std::move(entry));
  co_return http::json(200, command_answer(stored));
}

asio::awaitable<Answer> report_command_status(http::Request& req, AppState& st) {
  auto id = http::path_param<Uuid>(req.params, "id");
  if (!id) co_return rejection(id.error());
  auto key = agent_key(req);
  if (!key) co_return std::move(key.error());
  // The server's own limit is far larger; this route reads at most this much.
  if (req.body.size() > kStatusReportBodyLimit) co_return http::error(400, "Invalid body: length limit exceeded");
  // The status must be one of its texts exactly, so the report is read with NUL kept: a NUL in
  // the status matches none. An agent's report is not refused for a NUL in its message (the
  // outcome would be lost): there the character is dropped, as in metrics reports, since
  // PostgreSQL's text cannot hold it.
  auto report = json::read<UpdateCommandStatus>(req.body, json::Trailing::Reject, json::Nul::Keep);
  if (!report) co_return http::error(400, "Invalid JSON: " + report.error().message_with_path());
  if (report->message) report->message = text::storable(*report->message);
  auto server = co_await agent_server(*key, st);
  if (!server) co_return std::move(server.error());
  auto command = co_await agents_command(st, *id, **server);
  if (!command) co_return std::move(command.error());

  // A final status stays final: a late or repeated report cannot revive or rewrite the outcome.
  constexpr std::string_view kRefusal = "Cannot update command with status: ";
  const std::string status(command_status_as_str(report->status));
  auto written = co_await update_command_status_if(st.db, *id, status, report->message, FromStatus::NotFinal);
  if (!written) co_return database_failure(written.error());
  if (!*written) co_return co_await refused_status_write(st, *id, kRefusal, server->get());
  const Command& stored = (*written)->command;
  auto entry = audit_entry(stored, (*server)->hostname, "status_update", (*written)->old_status, status, "agent",
                           (*server)->id.to_string());
  if (report->message) entry.details = boost::json::object{{"message", *report->message}};
  co_await record(st, std::move(entry));
  co_return http::json(200, command_answer(stored));
}

// ---- the administrators' routes -----------------------------------------------------------------

asio::awaitable<Answer> list_admin_commands(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto recent = co_await list_recent_commands(st.db, kCommandListLimit);
  if (!recent) co_return database_failure(recent.error());
  // The commands' servers in one read; a missing one hides its commands from everybody.
  std::vector<Uuid> server_ids;
  for (const auto& c : *recent) server_ids.push_back(c.server_id);
  std::sort(server_ids.begin(), server_ids.end());
  server_ids.erase(std::unique(server_ids.begin(), server_ids.end()), server_ids.end());
  db::Filter<Server> filter;
  filter.in(&Server::id, server_ids);
  auto servers = co_await db::select_all(st.db, filter);
  if (!servers) co_return database_failure(servers.error());
  std::unordered_map<Uuid, bool> visible;
  for (const auto& s : *servers) visible.emplace(s.id, may_access(*ctx, s));
  std::vector<Command> kept;
  for (auto& c : *recent) {
    if (auto it = visible.find(c.server_id); it != visible.end() && it->second) kept.push_back(std::move(c));
  }
  co_return http::json(200, command_list_answer(kept));
}

asio::awaitable<Answer> list_server_commands(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto server = co_await visible_server(st, caller->ctx, caller->id);
  if (!server) co_return std::move(server.error());
  auto commands = co_await list_commands_of_server(st.db, caller->id, kCommandListLimit);
  if (!commands) co_return database_failure(commands.error());
  co_return http::json(200, command_list_answer(*commands));
}

asio::awaitable<Answer> get_admin_command(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto command = co_await visible_command(st, *caller, false);
  if (!command) co_return std::move(command.error());
  co_return http::json(200, command_answer(*command));
}

asio::awaitable<Answer> get_command_audit(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto command = co_await visible_command(st, *caller, false);
  if (!command) co_return std::move(command.error());
  auto entries = co_await list_command_audit_entries(st.db, caller->id);
  if (!entries) co_return database_failure(entries.error());
  co_return http::json(200, json_list("entries", *entries, write_audit_entry));
}

asio::awaitable<Answer> create_admin_command(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<CreateCommand>(req);
  if (!in) co_return rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  auto server = co_await visible_server(st, ctx, body.server_id);
  if (!server) co_return std::move(server.error());
  if (!command_edit_allowed(ctx, *server)) co_return edit_not_allowed();

  auto command = new_command(*server, body.command_type, std::move(body.payload), body.priority,
                             body.expiration_minutes, ctx.username);
  auto stored = co_await store_signed(st, *server, std::move(command), nullptr);
  if (!stored) co_return database_failure(stored.error());
  if (!stored->created) {
    co_return http::error(
        429, "Too many pending commands (max: " + std::to_string(st.config->remote_actions.max_pending_per_server) + ")");
  }
  const Command& created = *stored->created;
  auto entry = audit_entry(created, server->hostname, "created", std::nullopt, std::string("pending"), "admin",
                           ctx.username);
  co_await record(st, std::move(entry));
  co_return http::json(200, "{\"command\":" + command_answer(created) + "}");
}

asio::awaitable<Answer> cancel_command(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto command = co_await visible_command(st, *caller, true);
  if (!command) co_return std::move(command.error());
  constexpr std::string_view kRefusal = "Cannot cancel command with status: ";
  if (command->status != "pending") co_return http::error(409, std::string(kRefusal) + command->status);

  const std::string cancelled = "cancelled";
  std::optional<std::string> message = "Cancelled by admin";
  auto written = co_await update_command_status_if(st.db, caller->id, cancelled, message, FromStatus::Pending);
  if (!written) co_return database_failure(written.error());
  if (!*written) co_return co_await refused_status_write(st, caller->id, kRefusal);
  const Command& stored = (*written)->command;
  // The entry names the server as it is now; without a readable server there is no entry.
  auto server = co_await db::find_server_by_id(st.db, stored.server_id);
  if (server && *server) {
    auto entry = audit_entry(stored, (*server)->hostname, "cancelled", std::string("pending"), cancelled, "admin",
                             caller->ctx.username);
    co_await record(st, std::move(entry));
  }
  co_return http::json(200, command_answer(stored));
}

// ---- bulk creation --------------------------------------------------------------------------------

namespace {

struct BulkError {
  Uuid server_id;
  std::string hostname;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(BulkError, (), (server_id, hostname, error))

asio::awaitable<Result<std::vector<Server>>> resolve_bulk_target(AppState& st, const BulkTarget& target) {
  switch (target.type) {
    case BulkTargetType::servers: {
      // One read for the lot; the answer keeps the request's order and repetitions, and drops
      // ids without a server.
      db::Filter<Server> filter;
      filter.in(&Server::id, target.ids);
      auto rows = co_await db::select_all(st.db, filter);
      if (!rows) co_return fail(rows.error());
      std::unordered_map<Uuid, const Server*> by_id;
      for (const auto& s : *rows) by_id.emplace(s.id, &s);
      std::vector<Server> out;
      for (const auto& id : target.ids) {
        if (auto it = by_id.find(id); it != by_id.end()) out.push_back(*it->second);
      }
      co_return out;
    }
    case BulkTargetType::organization: {
      std::optional<Uuid> organization = target.organization_id;
      co_return co_await db::list_all_servers(st.db, organization);
    }
    case BulkTargetType::tag: co_return co_await list_servers_with_tag_name(st.db, target.tag);
    case BulkTargetType::all: {
      std::optional<Uuid> every;
      co_return co_await db::list_all_servers(st.db, every);
    }
  }
  co_return std::vector<Server>{};
}

// Agent updates run at once over SSH when the configured key file exists (a directory or a link
// to an existing entry counts; a dangling link does not). The choice holds for the whole request.
bool bulk_update_over_ssh(const AppState& st, CommandType type) {
  if (type != CommandType::update || !st.config->ssh.private_key_path) return false;
  std::error_code ec;
  (void)std::filesystem::status(*st.config->ssh.private_key_path, ec);
  return !ec;
}

// "quorindale-agent=" and the payload's text "version", else the package without a version.
std::string agent_package_spec(const boost::json::value& payload) {
  std::string spec = "quorindale-agent";
  if (const auto* object = payload.if_object()) {
    if (const auto* version = object->if_contains("version"); version && version->is_string()) {
      spec += "=" + std::string(version->as_string());
    }
  }
  return spec;
}

// One server's update over SSH: the row is stored "executing" with the marker signature and the
// job is started; the failure text otherwise, the row then kept as the step that failed left it.
asio::awaitable<tl::expected<Command, std::string>> start_bulk_ssh_update(AppState& st, const std::string& actor, const Server& server,
                                                                           Command command) {
  command.signature = "ssh-executed";
  auto stored = co_await create_command(st.db, std::move(command));
  if (!stored) co_return tl::unexpected(stored.error().message);
  const std::string executing = "executing";
  std::optional<std::string> no_message;
  auto started = co_await update_command_status(st.db, stored->id, executing, no_message);
  if (!started) co_return tl::unexpected("Failed to set executing status: " + started.error().message);
  auto target = co_await ssh::resolve_server_ssh_access(st, server);
  if (!target) {
    const std::string failed = "failed";
    std::optional<std::string> message = target.error().text;
    (void)co_await update_command_status(st.db, stored->id, failed, message);
    co_return tl::unexpected(std::move(target.error().text));
  }
  auto entry = audit_entry(*started, server.hostname, "ssh_update_started", std::nullopt, executing, "admin", actor);
  entry.details = boost::json::object{{"host", target->host}, {"bulk", true}};
  co_await record(st, std::move(entry));
  std::string package = agent_package_spec(started->payload);
  co_await actions::spawn_agent_update_job(st, *started, server, std::move(*target), std::move(package));
  co_return std::move(*started);
}

}  // namespace

asio::awaitable<Answer> create_bulk_commands(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<BulkCommandRequest>(req);
  if (!in) co_return rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  auto targets = co_await resolve_bulk_target(st, body.target);
  if (!targets) co_return database_failure(targets.error());

  const std::int32_t lifetime = st.config->remote_actions.default_expiration_minutes;
  std::uint64_t skipped = 0;
  std::vector<Command> created;
  std::vector<BulkError> errors;
  const bool over_ssh = bulk_update_over_ssh(st, body.command_type);
  for (const auto& server : *targets) {
    // Servers the caller may not both see and edit are left out without a trace.
    if (!may_access(ctx, server) || !command_edit_allowed(ctx, server)) continue;
    auto command = new_command(server, body.command_type, body.payload, body.priority, lifetime, ctx.username);
    if (over_ssh) {
      // The pending cap is for the agents' queue; over SSH only a running update holds it back.
      std::string update_type = "update";
      auto busy = co_await has_executing_command_of_type(st.db, server.id, update_type);
      if (!busy) {
        errors.push_back(BulkError{server.id, server.hostname, "Failed to check executing updates: " + busy.error().message});
        continue;
      }
      if (*busy) {
        ++skipped;
        errors.push_back(BulkError{server.id, server.hostname, "An update is already executing"});
        continue;
      }
      auto started = co_await start_bulk_ssh_update(st, ctx.username, server, std::move(command));
      if (!started) {
        errors.push_back(BulkError{server.id, server.hostname, std::move(started.error())});
        continue;
      }
      created.push_back(std::move(*started));
      continue;
    }
    CreationStep failed_step = CreationStep::Count;
    auto stored = co_await store_signed(st, server, std::move(command), &failed_step);
    if (!stored) {
      std::string text = failed_step == CreationStep::Count ? "Failed to check pending commands: " : "";
      errors.push_back(BulkError{server.id, server.hostname, text + stored.error().message});
      continue;
    }
    if (!stored->created) {
      ++skipped;
      errors.push_back(
          BulkError{server.id, server.hostname, "Too many pending commands (" + std::to_string(stored->pending) + ")"});
      continue;
    }
    auto entry = audit_entry(*stored->created, server.hostname, "created", std::nullopt, std::string("pending"),
                             "admin", ctx.username);
    entry.details = boost::json::object{{"bulk", true}};
    co_await record(st, std::move(entry));
    created.push_back(std::move(*stored->created));
  }

  std::string out = "{\"created\":" + std::to_string(created.size()) + ",\"skipped\":" + std::to_string(skipped) +
                    ",\"commands\":[";
  json::Writer w(out);
  for (std::size_t i = 0; i < created.size(); ++i) {
    if (i) out += ',';
    write_command_response(w, created[i]);
  }
  out += "],\"errors\":";
  json::write(out, errors);
  out += '}';
  co_return http::json(200, std::move(out));
}

}  // namespace quorindale::commands
