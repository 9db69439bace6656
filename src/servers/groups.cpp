#include "servers/groups.hpp"

#include <utility>

#include "api/context.hpp"
#include "api/kit.hpp"
#include "core/time.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "entity/server_group.hpp"
#include "entity/tag.hpp"
#include "http/extract.hpp"
#include "servers/group_kit.hpp"
#include "servers/group_queries.hpp"

namespace quorindale::servers {

namespace asio = boost::asio;
using entity::ServerGroup;
using entity::Tag;

namespace {

// Groups and tags follow the same rules; these steps serve both, E being the entity.

http::Response group_not_found() { return http::error(404, "Group not found"); }
http::Response tag_not_found() { return http::error(404, "Tag not found"); }

using NotFound = http::Response (*)();

// The list of the caller's organisations; each entry counts all its servers, also those the
// caller may not see.
template <class Entry, class List>
asio::awaitable<http::Response> list_entries(http::Request& req, AppState& st, List list) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto scope = organization_scope(*ctx);
  Result<std::vector<Entry>> entries = co_await list(st.db, scope);
  if (!entries) co_return database_error(entries.error());
  co_return http::json(200, json::write(*entries));
}

// The new row: the body's owner, name and colour (or the default), a new id and the current time.
template <class E, class Body>
E new_entry(Body& body, std::string_view default_color) {
  E row{};
  row.id = Uuid::random();
  row.organization_id = body.organization_id;
  row.name = std::move(body.name);
  row.color = body.color ? std::move(*body.color) : std::string(default_color);
  row.created_at = now_utc();
  return row;
}

// `build` makes the new row from the body; the stored row is the answer (200, not 201).
template <class E, class Body, class Build>
asio::awaitable<http::Response> create_entry(http::Request& req, AppState& st, Build build) {
  auto in = api::caller_and_body<Body>(req);
  if (!in) co_return api::rejection(in.error());
  if (auto refused = require_global_admin(in->ctx)) co_return std::move(*refused);
  E row = build(in->body);
  auto stored = co_await db::insert(st.db, row);
  if (!stored) co_return database_error(stored.error());
  co_return http::json(200, json::write(*stored));
}

template <class E>
asio::awaitable<http::Response> get_entry(http::Request& req, AppState& st, NotFound not_found) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto found = co_await db::find_by_key<E>(st.db, caller->id);
  if (!found) co_return database_error(found.error());
  // Another organisation's entry is answered like a missing one.
  if (!*found || !sees_organization(caller->ctx, (*found)->organization_id)) co_return not_found();
  co_return http::json(200, json::write(**found));
}

// A given field replaces the stored one, also with an equal or empty value.
template <class E, class M>
void replace_field(E& row, db::ColumnSet<E>& changed, M E::*member, std::optional<M>& given) {
  if (!given) return;
  row.*member = std::move(*given);
  changed.bits.set(db::column_position(member));
}

// `apply` marks what the body changes. Nothing marked: nothing is written, the row is read again.
// A delete that lands after the read (before the write or the read again) is answered as the
// missing row it leaves, not as a failure.
template <class E, class Body, class Apply>
asio::awaitable<http::Response> update_entry(http::Request& req, AppState& st, NotFound not_found, Apply apply) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto body = http::json_body<Body>(req.header("content-type"), req.body);
  if (!body) co_return api::rejection(body.error());
  if (auto refused = require_global_admin(caller->ctx)) co_return std::move(*refused);
  auto found = co_await db::find_by_key<E>(st.db, caller->id);
  if (!found) co_return database_error(found.error());
  if (!*found) co_return not_found();
  E row = std::move(**found);
  db::ColumnSet<E> changed;
  apply(*body, row, changed);
  auto stored = co_await db::update(st.db, row, changed);
  if (!stored) co_return db::is_not_found(stored.error()) ? not_found() : database_error(stored.error());
  co_return http::json(200, json::write(*stored));
}

// The schema's foreign keys take the entry off its servers; a missing entry is no error.
template <class E>
asio::awaitable<http::Response> delete_entry(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  if (auto refused = require_global_admin(caller->ctx)) co_return std::move(*refused);
  E key{};
  key.id = caller->id;
  auto deleted = co_await db::delete_by_key(st.db, key);
  if (!deleted) co_return database_error(deleted.error());
  co_return http::empty(204);
}

}  // namespace

// ---- groups ----------------------------------------------------------------------------------------

asio::awaitable<http::Response> list_groups(http::Request& req, AppState& st) {
  co_return co_await list_entries<GroupWithCount>(req, st, &list_groups_with_counts);
}

asio::awaitable<http::Response> create_group(http::Request& req, AppState& st) {
  co_return co_await create_entry<ServerGroup, CreateGroup>(req, st, [](CreateGroup& body) {
    auto row = new_entry<ServerGroup>(body, kDefaultGroupColor);
    row.description = std::move(body.description);
    return row;
  });
}

asio::awaitable<http::Response> get_group(http::Request& req, AppState& st) {
  co_return co_await get_entry<ServerGroup>(req, st, &group_not_found);
}

asio::awaitable<http::Response> update_group(http::Request& req, AppState& st) {
  co_return co_await update_entry<ServerGroup, UpdateGroup>(
      req, st, &group_not_found, [](UpdateGroup& body, ServerGroup& row, db::ColumnSet<ServerGroup>& changed) {
        replace_field(row, changed, &ServerGroup::name, body.name);
        replace_field(row, changed, &ServerGroup::color, body.color);
        // A null description leaves it: a description can be replaced, never cleared here.
        if (body.description) {
          row.description = std::move(body.description);
          changed.bits.set(db::column_position(&ServerGroup::description));
        }
      });
}

asio::awaitable<http::Response> delete_group(http::Request& req, AppState& st) {
  co_return co_await delete_entry<ServerGroup>(req, st);
}

// ---- tags ------------------------------------------------------------------------------------------

asio::awaitable<http::Response> list_tags(http::Request& req, AppState& st) {
  co_return co_await list_entries<TagWithCount>(req, st, &list_tags_with_counts);
}

asio::awaitable<http::Response> create_tag(http::Request& req, AppState& st) {
  co_return co_await create_entry<Tag, CreateTag>(
      req, st, [](CreateTag& body) { return new_entry<Tag>(body, kDefaultTagColor); });
}

asio::awaitable<http::Response> get_tag(http::Request& req, AppState& st) {
  co_return co_await get_entry<Tag>(req, st, &tag_not_found);
}

asio::awaitable<http::Response> update_tag(http::Request& req, AppState& st) {
  co_return co_await update_entry<Tag, UpdateTag>(req, st, &tag_not_found,
                                                  [](UpdateTag& body, Tag& row, db::ColumnSet<Tag>& changed) {
                                                    replace_field(row, changed, &Tag::name, body.name);
                                                    replace_field(row, changed, &Tag::color, body.color);
                                                  });
}

asio::awaitable<http::Response> delete_tag(http::Request& req, AppState& st) {
  co_return co_await delete_entry<Tag>(req, st);
}

}  // namespace quorindale::servers
