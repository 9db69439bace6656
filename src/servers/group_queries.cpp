#include "servers/group_queries.hpp"

#include <unordered_set>
#include <utility>

#include "db/entity.hpp"
#include "entity/server_tag.hpp"

namespace quorindale::servers {

namespace asio = boost::asio;

namespace {

// Lock space of a server's tag set (db::lock_object).
constexpr std::int32_t kTagSetLockSpace = 0x54616753;

// A uuid[] parameter travels as text[]; the statements cast it.
std::vector<std::string> uuid_texts(const std::vector<Uuid>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.to_string());
  return out;
}

db::Params scope_params(const OrganizationScope& scope) {
  db::Params params;
  params.add(scope.all);
  params.add(uuid_texts(scope.ids));
  return params;
}

// The counts come from one outer join and one grouping, never a statement per group or tag.
constexpr std::string_view kListGroups = R"sql(
    SELECT sg.id, sg.name, sg.color, sg.description,
    COUNT(s.id) as server_count
    FROM server_groups sg
    LEFT JOIN servers s ON s.group_id = sg.id
    WHERE $1 OR sg.organization_id = ANY($2::uuid[])
    GROUP BY sg.id, sg.name, sg.color, sg.description
    ORDER BY sg.name
)sql";

constexpr std::string_view kListTags = R"sql(
    SELECT t.id, t.name, t.color,
    COUNT(st.server_id) as server_count
    FROM tags t
    LEFT JOIN server_tags st ON st.tag_id = t.id
    WHERE $1 OR t.organization_id = ANY($2::uuid[])
    GROUP BY t.id, t.name, t.color
    ORDER BY t.name
)sql";

}  // namespace

asio::awaitable<Result<std::vector<GroupWithCount>>> list_groups_with_counts(const db::Db& db,
                                                                            const OrganizationScope& scope) {
  auto params = scope_params(scope);
  co_return co_await db::fetch_all<GroupWithCount>(db, kListGroups, params);
}

asio::awaitable<Result<std::vector<TagWithCount>>> list_tags_with_counts(const db::Db& db,
                                                                        const OrganizationScope& scope) {
  auto params = scope_params(scope);
  co_return co_await db::fetch_all<TagWithCount>(db, kListTags, params);
}

asio::awaitable<Result<std::vector<entity::Tag>>> find_server_tags(const db::Db& db, Uuid server_id) {
  db::Filter<entity::ServerTag> links_filter;
  links_filter.eq(&entity::ServerTag::server_id, server_id);
  auto links = co_await db::select_all(db, links_filter);
  if (!links) co_return fail(links.error());
  if (links->empty()) co_return std::vector<entity::Tag>{};
  std::vector<Uuid> tag_ids;
  tag_ids.reserve(links->size());
  for (const auto& link : *links) tag_ids.push_back(link.tag_id);
  db::Filter<entity::Tag> tags_filter;
  tags_filter.in(&entity::Tag::id, tag_ids);
  co_return co_await db::select_all(db, tags_filter);
}

asio::awaitable<Result<TagsReplaced>> replace_server_tags(const db::Db& db, Uuid server_id, Uuid organization_id,
                                                          const std::vector<Uuid>& tag_ids) {
  std::vector<entity::ServerTag> links;
  links.reserve(tag_ids.size());
  for (const auto& id : tag_ids) links.push_back(entity::ServerTag{server_id, id});
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<TagsReplaced>> {
    // The lock order of db/pool.hpp: the named tags, the server's set, the server, the links.
    // Locked first, a tag cannot go while its links are written, and its delete never waits for
    // links that wait for it.
    if (!tag_ids.empty()) {
      db::Filter<entity::Tag> named;
      named.in(&entity::Tag::id, tag_ids).eq(&entity::Tag::organization_id, organization_id);
      auto tags = co_await db::lock_rows(tx, named);
      if (!tags) co_return fail(tags.error());
      std::unordered_set<Uuid> found;
      for (const auto& t : *tags) found.insert(t.id);
      for (const auto& id : tag_ids) {
        if (!found.count(id)) co_return TagsReplaced::tag_missing;
      }
    }
    auto locked = co_await db::lock_object(tx, kTagSetLockSpace, server_id);
    if (!locked) co_return fail(locked.error());
    db::Filter<entity::Server> the_server;
    the_server.eq(&entity::Server::id, server_id);
    auto server = co_await db::lock_rows(tx, the_server);
    if (!server) co_return fail(server.error());
    if (server->empty()) co_return TagsReplaced::server_missing;
    db::Filter<entity::ServerTag> of_server;
    of_server.eq(&entity::ServerTag::server_id, server_id);
    auto removed = co_await db::delete_where(tx, of_server);
    if (!removed) co_return fail(removed.error());
    // One statement for the whole set, in the order given (several for a list past the
    // statement's bound values, in the same transaction).
    auto inserted = co_await db::insert_many(tx, links);
    if (!inserted) co_return fail(inserted.error());
    co_return TagsReplaced::done;
  });
}

asio::awaitable<Result<std::uint64_t>> delete_server(const db::Db& db, Uuid server_id) {
  // The server's tag set lock before its row (db/pool.hpp): a replacement under way ends first.
  entity::Server key{};
  key.id = server_id;
  db::Params params;
  const std::string remove = "DELETE FROM \"servers\" WHERE " + db::detail::key_condition(key, params);
  const std::vector<db::Statement> statements{db::object_lock(kTagSetLockSpace, server_id),
                                              db::Statement{remove, std::move(params)}};
  auto done = co_await db::pipeline(db, statements);
  if (!done) co_return fail(done.error());
  co_return done->back().affected();
}

asio::awaitable<Result<entity::Server>> set_server_group_id(const db::Db& db, Uuid server_id,
                                                            std::optional<Uuid> group_id) {
  entity::Server row{};
  row.id = server_id;
  row.group_id = group_id;
  auto changed = db::columns(&entity::Server::group_id);
  co_return co_await db::update(db, row, changed);
}

}  // namespace quorindale::servers
