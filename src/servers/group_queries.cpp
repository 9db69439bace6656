#include "servers/group_queries.hpp"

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

asio::awaitable<Result<std::vector<Uuid>>> organization_tag_ids(const db::Db& db, Uuid organization_id,
                                                               const std::vector<Uuid>& tag_ids) {
  std::vector<Uuid> out;
  if (tag_ids.empty()) co_return out;
  db::Filter<entity::Tag> filter;
  filter.in(&entity::Tag::id, tag_ids).eq(&entity::Tag::organization_id, organization_id);
  auto tags = co_await db::select_all(db, filter);
  if (!tags) co_return fail(tags.error());
  out.reserve(tags->size());
  for (const auto& t : *tags) out.push_back(t.id);
  co_return out;
}

asio::awaitable<Result<void>> replace_server_tags(const db::Db& db, Uuid server_id,
                                                  const std::vector<Uuid>& tag_ids) {
  std::vector<entity::ServerTag> links;
  links.reserve(tag_ids.size());
  for (const auto& id : tag_ids) links.push_back(entity::ServerTag{server_id, id});
  co_return co_await db::transaction(db, [&](db::Tx& tx) -> asio::awaitable<Result<void>> {
    // Without the lock two replacements each delete what they see, insert their set and meet on
    // the primary key (or deadlock); under it they run one after another.
    auto locked = co_await db::lock_object(tx, kTagSetLockSpace, server_id);
    if (!locked) co_return fail(locked.error());
    db::Filter<entity::ServerTag> of_server;
    of_server.eq(&entity::ServerTag::server_id, server_id);
    auto removed = co_await db::delete_where(tx, of_server);
    if (!removed) co_return fail(removed.error());
    // One statement for the whole set, in the order given.
    auto inserted = co_await db::insert_many(tx, links);
    if (!inserted) co_return fail(inserted.error());
    co_return Result<void>{};
  });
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
