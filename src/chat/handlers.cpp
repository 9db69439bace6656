#include "chat/handlers.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/describe.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "api/kit.hpp"
#include "state/config.hpp"
#include "state/endpoints.hpp"
#include "chat/conversation.hpp"
#include "chat/events.hpp"
#include "chat/prompt.hpp"
#include "chat/rules.hpp"
#include "core/client_text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/extract.hpp"
#include "http/sse.hpp"
#include "monitoring/latest.hpp"
#include "monitoring/view_queries.hpp"
#include "servers/queries.hpp"
#include "ssh/access.hpp"
#include "ssh/host_keys.hpp"
#include "core/principal.hpp"

namespace quorindale::chat {

namespace asio = boost::asio;
namespace bj = boost::json;

struct ChatMessage {
  std::string role;
  std::string content;
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (role, content))

struct ChatRequest {
  std::string message;
  std::optional<std::vector<ChatMessage>> history;
};
BOOST_DESCRIBE_STRUCT(ChatRequest, (), (message, history))

struct ExecuteActionRequest {
  std::string command;
};
BOOST_DESCRIBE_STRUCT(ExecuteActionRequest, (), (command))

namespace {


template <class T>
struct CallerIdBody {
  api::AuthContext ctx;
  Uuid id;
  T body;
};

// The caller, the path id and the body, read in that order; the first refusal is the answer.
template <class T>
http::Extracted<CallerIdBody<T>> read_call(const http::Request& req) {
  auto caller = api::caller_and_id(req);
  if (!caller) return tl::unexpected(caller.error());
  auto body = http::json_body<T>(req.header("content-type"), req.body);
  if (!body) return tl::unexpected(body.error());
  return CallerIdBody<T>{std::move(caller->ctx), caller->id, std::move(*body)};
}

// The server when the caller may see it: the answer otherwise (500 after "DB error: {}", or 404).
asio::awaitable<tl::expected<entity::Server, http::Response>> visible_server(const AppState& st,
                                                                           const api::AuthContext& ctx, Uuid id) {
  auto found = co_await db::find_server_by_id(st.db, id);
  if (!found) co_return tl::unexpected(api::database_failure(kLogTarget, "DB error", found.error()));
  if (!*found || !api::can_access_server(ctx, (*found)->organization_id, (*found)->id, (*found)->group_id)) {
    co_return tl::unexpected(api::not_found("Server not found"));
  }
  co_return std::move(**found);
}

// What the database knows of the server beyond its row; a failed read leaves its part empty.
asio::awaitable<ServerContext> read_server_context(const AppState& st, Uuid id) {
  ServerContext context;
  auto metric = co_await db::get_latest_metric(st.db, id);
  if (metric) context.metric = std::move(*metric);
  auto disks = co_await db::get_latest_disk_metrics(st.db, id);
  if (disks) context.disks = std::move(*disks);
  auto insights = co_await monitoring::list_server_insights(st.db, id);
  if (insights) context.insights = std::move(*insights);
  co_return context;
}

}  // namespace

asio::awaitable<http::Response> server_chat(http::Request& req, AppState& st) {
  auto call = read_call<ChatRequest>(req);
  if (!call) co_return api::rejection(call.error());
  if (!st.config->ai) co_return http::error(503, "AI not configured. Add [ai] section to config.toml");
  auto server = co_await visible_server(st, call->ctx, call->id);
  if (!server) co_return std::move(server.error());

  auto context = co_await read_server_context(st, server->id);
  ConversationInput input;
  input.api_base = st.endpoints->llm_api;
  input.api_key = st.config->ai->api_key;
  input.model = st.config->ai->model;
  input.system = build_system_prompt(*server, context, now_utc());
  input.ssh_timeout_seconds = st.config->ssh.timeout_seconds;
  if (server->ssh_key_id) {
    // Without a usable key the model gets no tools; the chat still answers.
    auto access = co_await ssh::resolve_server_ssh_access(st, *server);
    if (access) {
      input.ssh = std::move(*access);
      input.host_key_check = co_await ssh::host_key_check(st.db);
      input.tools = chat_tool_definitions();
    }
  }
  for (auto& turn : call->body.history.value_or(std::vector<ChatMessage>{})) {
    input.messages.push_back(bj::object{{"content", std::move(turn.content)}, {"role", std::move(turn.role)}});
  }
  input.messages.push_back(bj::object{{"content", std::move(call->body.message)}, {"role", "user"}});

  auto ex = co_await asio::this_coro::executor;
  auto stream = open_event_stream(ex);
  asio::co_spawn(principal::outliving(ex), chat_answer_task(std::move(input), std::move(stream.sender)), asio::detached);
  co_return http::event_stream(std::move(stream.body));
}

asio::awaitable<http::Response> execute_approved_action(http::Request& req, AppState& st) {
  auto call = read_call<ExecuteActionRequest>(req);
  if (!call) co_return api::rejection(call.error());
  auto server = co_await visible_server(st, call->ctx, call->id);
  if (!server) co_return std::move(server.error());
  if (!api::has_role_at_least(call->ctx, server->organization_id, api::Role::editor)) {
    co_return http::error(403, "Edit not allowed");
  }
  const std::string& command = call->body.command;
  if (auto refusal = screen_action_command(command)) co_return http::error(400, *refusal);

  auto access = co_await ssh::resolve_server_ssh_access(st, *server);
  if (!access) co_return api::rejection(access.error());
  logging::logger(kLogTarget)
      ->info("Executing human-approved action server={} user={} command={}", text::log_client(server->hostname),
             text::log_client(call->ctx.username), text::log_client(command));
  auto check = co_await ssh::host_key_check(st.db);
  const auto timeout = st.config->ssh.apt_timeout_seconds;
  auto out = co_await execute_ssh_command(std::move(*access), command, timeout, std::move(check),
                                          ssh::whole_output(kActionOutputBytes));
  if (!out) co_return http::error(500, out.error());
  // Both outputs whole (standard error up to kActionOutputBytes).
  bj::object reply{{"exit_code", out->exit_code}, {"stdout", std::move(out->stdout_text)},
                   {"stderr", std::move(out->stderr_text)}};
  co_return http::json(200, bj::serialize(reply));
}

}  // namespace quorindale::chat
