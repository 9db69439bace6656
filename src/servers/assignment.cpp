#include "servers/assignment.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete of the frame and
// warns about a mismatch that is not there (the frame's own operator delete frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <utility>

#include "api/kit.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "entity/server_group.hpp"
#include "http/extract.hpp"
#include "servers/group_kit.hpp"
#include "servers/group_queries.hpp"

namespace quorindale::servers {

namespace asio = boost::asio;

asio::awaitable<http::Response> set_server_group(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<SetServerGroup>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  auto server = co_await assignable_server(st, caller->ctx, caller->id, true);
  if (!server) co_return std::move(server.error());

  // Only a group of the server's own organisation: another one's would put the server under that
  // organisation's group scopes.
  if (body->group_id) {
    const Uuid group_id = *body->group_id;
    auto group = co_await db::find_by_key<entity::ServerGroup>(st.db, group_id);
    if (!group) co_return database_error(group.error());
    if (!*group || (*group)->organization_id != server->organization_id)
      co_return http::error(404, "Group not found");
  }
  auto stored = co_await set_server_group_id(st.db, server->id, body->group_id);
  if (!stored) {
    // Lost to a delete: the server, or the group, went after the checks above.
    if (db::is_not_found(stored.error())) co_return http::error(404, "Server not found");
    if (stored.error().refusal == Error::Refusal::Missing) co_return http::error(404, "Group not found");
    co_return database_error(stored.error());
  }
  GroupChange answer{body->group_id, server->id};
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> get_server_tags(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto server = co_await assignable_server(st, caller->ctx, caller->id, false);
  if (!server) co_return std::move(server.error());
  auto tags = co_await find_server_tags(st.db, server->id);
  if (!tags) co_return database_error(tags.error());
  co_return http::json(200, json::write(*tags));
}

asio::awaitable<http::Response> set_server_tags(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<SetServerTags>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  auto server = co_await assignable_server(st, caller->ctx, caller->id, true);
  if (!server) co_return std::move(server.error());

  // Every id must name a tag of the server's organisation; otherwise nothing is written.
  auto replaced = co_await replace_server_tags(st.db, server->id, server->organization_id, body->tag_ids);
  if (!replaced) co_return database_error(replaced.error());
  if (*replaced == TagsReplaced::tag_missing) co_return http::error(404, "Tag not found");
  if (*replaced == TagsReplaced::server_missing) co_return http::error(404, "Server not found");
  TagsChange answer{server->id, std::move(body->tag_ids)};
  co_return http::json(200, json::write(answer));
}

}  // namespace quorindale::servers
