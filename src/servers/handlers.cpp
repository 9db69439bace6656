// GCC 12 pairs Asio's aligned coroutine-frame allocation with the sized delete of the frame and
// warns about a mismatch that is not there (the frame's own operator delete frees it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "servers/handlers.hpp"

#include <unordered_map>
#include <utility>

#include "api/context.hpp"
#include "auth/guards.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "monitoring/metric_json.hpp"
#include "db/error.hpp"
#include "monitoring/latest.hpp"
#include "servers/agent_keys.hpp"
#include "servers/queries.hpp"
#include "entity/disk_metric.hpp"
#include "entity/metric.hpp"
#include "entity/network_metric.hpp"
#include "entity/organization.hpp"
#include "entity/process_metric.hpp"
#include "entity/server_group.hpp"
#include "entity/server_tag.hpp"
#include "entity/tag.hpp"
#include "api/kit.hpp"
#include "http/client_address.hpp"
#include "http/extract.hpp"
#include "core/log.hpp"
#include "servers/group_queries.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::Server;

namespace {

// The answers of registration and of the key route; members in ascending key order.
struct RegisterAnswer {
  std::string hostname;
  Uuid server_id;
};
// RegisterAnswer has no writer of its own, so json::write can reach its members only through this
// description; a member added to the struct must be listed here too.
BOOST_DESCRIBE_STRUCT(RegisterAnswer, (), (hostname, server_id))

struct ApiKeyAnswer {
  std::string api_key;
};
BOOST_DESCRIBE_STRUCT(ApiKeyAnswer, (), (api_key))

}  // namespace

namespace {

// Sets the value in the row and marks its column in one step. update_server passes both parts to
// db::update, so a value assigned without its mark would not count as a change.
template <class M>
void set_column(ServerChange& change, M Server::*member, M value) {
  change.row.*member = std::move(value);
  change.columns.bits.set(db::column_position(member));
}

// Tells three cases of a body field apart. An absent ssh_host leaves the stored one, "ssh_host":
// null is present with an empty value and clears the column, and a given text replaces it.
template <class M>
void apply_patch(ServerChange& change, std::optional<M> Server::*member, const json::Patch<M>& patch) {
  if (patch.present) set_column(change, member, patch.value);
}

}  // namespace

// ---- registration ----------------------------------------------------------------------------------

asio::awaitable<Result<Server>> create_server(db::Db db, std::string hostname, std::string api_key,
                                              std::optional<Uuid> organization_id) {
  Uuid organization;
  // A given organisation id is used as it stands, without a lookup; only a registration that names
  // none pays for the extra select.
  if (organization_id) {
    organization = *organization_id;
  } else {
    db::Filter<entity::Organization> oldest;
    // Ascending creation time with select_one picks the organisation created first.
    oldest.order_by(&entity::Organization::created_at, db::Order::Asc);
    auto found = co_await db::select_one(db, oldest);
    // Two levels are checked: the outer result tells whether the select ran, the inner optional
    // whether it found a row.
    if (!found) co_return fail(found.error());
    // With no organisation at all there is nothing to own the server, so this becomes an error
    // like any database failure, and register_server answers it the same way.
    if (!*found) co_return fail(db::custom_error("No organization exists to attach the server to"));
    organization = (*found)->id;
  }
  // Value-initialised, so each column not assigned below goes into the insert with its default,
  // among them an empty group_id.
  Server row{};
  row.id = Uuid::random();
  row.hostname = std::move(hostname);
  row.api_key = std::move(api_key);
  row.organization_id = organization;
  row.billing_vat_applicable = true;
  row.created_at = now_utc();
  co_return co_await db::insert(db, row);
}

asio::awaitable<http::Response> register_server(http::Request& req, AppState& st) {
  // The body is parsed before the attempt is counted, so a malformed registration does not use up
  // the address's allowance.
  auto body = http::json_body<RegisterServer>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  std::string hostname = body->hostname;
  std::string api_key = std::move(body->api_key);
  std::optional<Uuid> organization_id = body->organization_id;
  // Counted per client address from its admission: parallel registrations cannot all pass before
  // any is counted. One that makes no server is given back.
  const std::string address = http::address_key(req.client_address());
  api::CountedAttempt registration(st.login_guards->registrations, address);
  if (!registration.admitted()) {
    logging::logger(kServersLogTarget)
        ->info("Registration refused: too many registrations from {}", text::log_client(req.client_address()));
    auto refused = http::error(429, "Too many registrations");
    // The wait is raised to at least 1, so a client is never told to retry at once: a count of 0
    // goes out as 1, a count of 42 as 42.
    refused.headers.set("Retry-After", std::to_string(std::max<std::int64_t>(1, registration.retry_after().count())));
    co_return refused;
  }
  // create_server takes its arguments by value and so keeps its own copies while it is suspended;
  // the local hostname stays intact for the log line below.
  auto created = co_await create_server(st.db, hostname, api_key, organization_id);
  if (!created) co_return database_failure(kServersLogTarget, "Database error", created.error());
  // Must come only after the insert has succeeded. The failure return above leaves the attempt
  // unkept, which is what gives it back to the address.
  registration.kept();
  logging::logger(kServersLogTarget)->info("Registered server {} with id {}", text::log_client(hostname), created->id.to_string());
  // The name and id come from the stored row, not from the request. The agent's key is not
  // repeated in the answer.
  RegisterAnswer answer{created->hostname, created->id};
  co_return http::json(200, json::write(answer));
}

// ---- group and tags of one server --------------------------------------------------------------

namespace {
// Moves the name and colour out of the row but only copies the id, so g.id can still be read
// afterwards; list_servers relies on this when it uses g.id as the key in the same call.
GroupSummary group_summary(entity::ServerGroup&& g) { return GroupSummary{g.id, std::move(g.name), std::move(g.color)}; }
}  // namespace

// An empty result stands for three cases alike: the server has no group, the group's row is gone,
// or the read failed. Callers that must tell a failure apart cannot use this.
asio::awaitable<std::optional<GroupSummary>> load_server_group(db::Db db, std::optional<Uuid> group_id) {
  if (!group_id) co_return std::nullopt;
  auto group = co_await db::find_by_key<entity::ServerGroup>(db, *group_id);
  if (!group || !*group) co_return std::nullopt;
  co_return group_summary(std::move(**group));
}

asio::awaitable<std::vector<TagSummary>> load_server_tags(db::Db db, Uuid server_id) {
  auto tags = co_await servers::find_server_tags(db, server_id);
  std::vector<TagSummary> out;
  // A failed read gives the same empty list as a server without tags, so the tags never turn a
  // server's answer into an error.
  if (!tags) co_return out;
  out.reserve(tags->size());
  for (auto& tag : *tags) out.push_back(TagSummary{tag.id, std::move(tag.name), std::move(tag.color)});
  co_return out;
}

// ---- list --------------------------------------------------------------------------------------------

asio::awaitable<http::Response> list_servers(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto query = http::query<ServerListQuery>(req.query);
  if (!query) co_return rejection(query.error());

  std::optional<Uuid> organization_id = query->organization_id;
  auto selected = co_await db::list_all_servers(st.db, organization_id);
  if (!selected) co_return database_failure(kServersLogTarget, "Database error", selected.error());

  // Visibility is decided in memory: the select reads every server of the filter.
  std::vector<Server> visible;
  visible.reserve(selected->size());
  for (auto& s : *selected) {
    // The access check reads the fields of s before the move; an element that has been moved from
    // is not used again.
    if (can_access_server(*ctx, s.organization_id, s.id, s.group_id)) visible.push_back(std::move(s));
  }
  // The answer is the same as the loop below would build from nothing, and it spares the selects
  // that would otherwise run with an empty id list.
  if (visible.empty()) co_return http::json(200, "[]");

  std::vector<Uuid> server_ids;
  std::vector<Uuid> group_ids;
  server_ids.reserve(visible.size());
  for (const auto& s : visible) {
    server_ids.push_back(s.id);
    // Servers that share a group add its id more than once; that is harmless, as the ids only feed
    // an IN filter and the rows are then keyed by id.
    if (s.group_id) group_ids.push_back(*s.group_id);
  }

  // Groups, tags and figures are secondary: a failed load leaves them out of the items.
  std::unordered_map<Uuid, GroupSummary> groups;
  if (!group_ids.empty()) {
    db::Filter<entity::ServerGroup> group_filter;
    group_filter.in(&entity::ServerGroup::id, group_ids);
    auto rows = co_await db::select_all(st.db, group_filter);
    if (rows) {
      for (auto& g : *rows) groups.insert_or_assign(g.id, group_summary(std::move(g)));
    }
  }

  // The tags are joined in memory from two selects, first the links of all visible servers, then
  // the tags they name, so the number of statements does not grow with the number of servers.
  std::unordered_map<Uuid, std::vector<TagSummary>> tag_lists;
  db::Filter<entity::ServerTag> link_filter;
  link_filter.in(&entity::ServerTag::server_id, server_ids);
  auto links = co_await db::select_all(st.db, link_filter);
  if (links && !links->empty()) {
    std::vector<Uuid> tag_ids;
    tag_ids.reserve(links->size());
    for (const auto& link : *links) tag_ids.push_back(link.tag_id);
    db::Filter<entity::Tag> tag_filter;
    tag_filter.in(&entity::Tag::id, tag_ids);
    auto rows = co_await db::select_all(st.db, tag_filter);
    std::unordered_map<Uuid, TagSummary> tags;
    if (rows) {
      for (auto& t : *rows) tags.insert_or_assign(t.id, TagSummary{t.id, std::move(t.name), std::move(t.color)});
    }
    // Walks the links, not the tags, because one tag can belong to several servers. Links (A, t1),
    // (B, t1), (A, t2) give A the list t1, t2 and B the list t1.
    for (const auto& link : *links) {
      auto it = tags.find(link.tag_id);
      // Copied, not moved, since a later link may need the same tag. A link whose tag was not
      // loaded is skipped.
      if (it != tags.end()) tag_lists[link.server_id].push_back(it->second);
    }
  }

  std::unordered_map<Uuid, db::ServerCpuMemory> figures;
  auto figure_rows = co_await db::get_latest_cpu_memory_for_servers(st.db, server_ids);
  if (figure_rows) {
    for (auto& f : *figure_rows) figures.insert_or_assign(f.server_id, f);
  }

  std::string body = "[";
  // Cleared only when an item is written, so servers skipped by the filters leave no stray comma:
  // with the second of three filtered out the body is [a,c].
  bool first = true;
  for (auto& s : visible) {
    // The group and tag filters are applied here, after loading. A server without a group compares
    // unequal to a requested group and is skipped.
    if (query->group_id && s.group_id != query->group_id) continue;
    std::vector<TagSummary> tags;
    if (auto it = tag_lists.find(s.id); it != tag_lists.end()) tags = std::move(it->second);
    if (query->tag_id) {
      // The filter looks at the loaded tags, so a server whose tags could not be loaded does not
      // match a requested tag.
      bool tagged = false;
      for (const auto& t : tags) tagged = tagged || t.id == *query->tag_id;
      if (!tagged) continue;
    }
    std::optional<GroupSummary> group;
    if (s.group_id) {
      // Copied, because other servers in the list may be in the same group.
      if (auto it = groups.find(*s.group_id); it != groups.end()) group = it->second;
    }
    // Taken before s is moved into the item, as the figures are looked up by id afterwards.
    Uuid id = s.id;
    auto item = build_server_item(std::move(s), std::move(group), std::move(tags));
    if (auto it = figures.find(id); it != figures.end()) {
      item.cpu_percent = it->second.cpu_percent;
      item.memory_percent = it->second.memory_percent;
    }
    if (!first) body += ',';
    first = false;
    json::write(body, item);
  }
  body += ']';
  co_return http::json(200, std::move(body));
}

// ---- detail ---------------------------------------------------------------------------------------

asio::awaitable<http::Response> get_server(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  // On failure the error is already the finished response, so it is handed back as it is.
  auto server = co_await visible_server(st.db, caller->ctx, caller->id, LookupFailure::logged);
  if (!server) co_return std::move(server.error());

  // These two loaders swallow their failures: without group or tags the answer still goes out,
  // unlike the reads of metrics below.
  auto group = co_await load_server_group(st.db, server->group_id);
  auto tags = co_await load_server_tags(st.db, server->id);

  // One bad row in any of these reads fails the whole answer.
  auto metric = co_await db::get_latest_metric(st.db, caller->id);
  if (!metric) co_return database_failure(kServersLogTarget, "Database error", metric.error());
  auto disks = co_await db::get_latest_disk_metrics(st.db, caller->id);
  if (!disks) co_return database_failure(kServersLogTarget, "Database error", disks.error());
  auto networks = co_await db::get_latest_network_metrics(st.db, caller->id);
  if (!networks) co_return database_failure(kServersLogTarget, "Database error", networks.error());
  auto processes = co_await db::get_latest_process_metrics(st.db, caller->id);
  if (!processes) co_return database_failure(kServersLogTarget, "Database error", processes.error());

  auto item = build_server_item(std::move(*server), std::move(group), std::move(tags));
  std::string body = "{\"server\":";
  // The writer works on the same string that is appended to directly, so the order of the
  // statements below is the order of the JSON text.
  json::Writer out(body);
  json::write(body, item);
  body += ",\"latest_metrics\":";
  // A server that has no metric yet is no error; the field is written as null.
  if (*metric) {
    serialize_metric_point(**metric, out);
  } else {
    out.null();
  }
  body += ",\"disks\":[";
  for (std::size_t i = 0; i < disks->size(); ++i) {
    if (i) body += ',';
    serialize_disk_metric((*disks)[i], out);
  }
  body += "],\"networks\":[";
  for (std::size_t i = 0; i < networks->size(); ++i) {
    if (i) body += ',';
    serialize_network_metric((*networks)[i], out);
  }
  body += ']';
  // Nothing is appended between the closing bracket and this call, so a field written there has to
  // bring its own comma and key.
  serialize_processes_field(*processes, out);
  body += '}';
  co_return http::json(200, std::move(body));
}

// ---- update ---------------------------------------------------------------------------------------

ServerChange server_change(Server stored, const UpdateServer& update) {
  // Starts from the stored row with no column marked; whatever the body leaves out stays unmarked.
  ServerChange change{std::move(stored), {}};
  // The host name cannot be cleared: null leaves it as it is.
  if (update.hostname.has_value()) set_column(change, &Server::hostname, *update.hostname);
  // A null group takes the server out of its group; update_server checks a named group before it
  // calls this.
  apply_patch(change, &Server::group_id, update.group_id);
  // Written out instead of using apply_patch because the value is converted to the column's type.
  // For a null, port stays empty and the column is cleared.
  if (update.ssh_port.present) {
    std::optional<std::int16_t> port;
    if (update.ssh_port.value) port = static_cast<std::int16_t>(*update.ssh_port.value);
    set_column(change, &Server::ssh_port, port);
  }
  apply_patch(change, &Server::ssh_host, update.ssh_host);
  apply_patch(change, &Server::ssh_username, update.ssh_username);
  apply_patch(change, &Server::kopia_hostname, update.kopia_hostname);
  apply_patch(change, &Server::backup_enabled, update.backup_enabled);
  if (update.firewall_plan_id.present) {
    // A new (or the same, or no) plan has not been applied yet.
    apply_patch(change, &Server::firewall_plan_id, update.firewall_plan_id);
    set_column(change, &Server::firewall_status, std::optional<std::string>("pending"));
  }
  return change;
}

asio::awaitable<http::Response> update_server(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  // The body is read before any lookup: a malformed body is refused even for an unknown server.
  auto body = http::json_body<UpdateServer>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());

  auto server = co_await visible_server(st.db, caller->ctx, caller->id, LookupFailure::logged);
  // Visibility is settled before the role, so a caller who cannot see the server gets the lookup's
  // answer and not the 403 below.
  if (!server) co_return std::move(server.error());
  if (!has_role_at_least(caller->ctx, server->organization_id, Role::editor))
    co_return http::error(403, "Edit not allowed");

  // A group is only ever one of the server's own organisation: linking another organisation's group
  // would put the server under that organisation's group scopes and names.
  std::optional<entity::ServerGroup> new_group;
  // Runs only for a group actually named; an absent or null group_id needs no check.
  if (body->group_id.has_value()) {
    const Uuid group_id = *body->group_id.value;
    auto group = co_await db::find_by_key<entity::ServerGroup>(st.db, group_id);
    if (!group) co_return database_failure(kServersLogTarget, "Database error", group.error());
    // A group of another organisation gets the same answer as one that does not exist, so the
    // caller does not learn that it does.
    if (!*group || (*group)->organization_id != server->organization_id)
      co_return http::error(400, "Group not found");
    // Kept for two later uses: to recognise a group that vanished before the write, and to fill
    // the answer without a second read.
    new_group = std::move(**group);
  }

  // The server is moved from here on; the code below uses the stored row or caller->id instead.
  auto change = server_change(std::move(*server), *body);
  auto stored = co_await db::update(st.db, change.row, change.columns);
  if (!stored) {
    // Lost to a delete: the server, or the group just checked, went meanwhile.
    if (db::is_not_found(stored.error())) co_return not_found("Server not found");
    // Without a group in the body the same refusal cannot be about one, and it falls through to
    // the general database failure.
    if (stored.error().refusal == Error::Refusal::Missing && new_group) co_return http::error(400, "Group not found");
    co_return database_failure(kServersLogTarget, "Database error", stored.error());
  }
  // Done only once the write has succeeded, so a refused update leaves the cached entries alone.
  remove_agent_key_entries(*st.agent_key_cache, caller->id);

  // The group just checked is the one the row now names; read it again only otherwise.
  std::optional<GroupSummary> group;
  if (new_group && stored->group_id == new_group->id) {
    group = group_summary(std::move(*new_group));
  } else {
    // Covers a body that left the group out, where the row still has its earlier one, and a
    // cleared group, for which no statement is run.
    group = co_await load_server_group(st.db, stored->group_id);
  }
  auto tags = co_await load_server_tags(st.db, stored->id);
  logging::logger(kServersLogTarget)->info("Updated server {}", caller->id.to_string());
  auto item = build_server_item(std::move(*stored), std::move(group), std::move(tags));
  co_return http::json(200, json::write(item));
}

// ---- deletion --------------------------------------------------------------------------------------

asio::awaitable<http::Response> delete_server(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto server = co_await visible_server(st.db, caller->ctx, caller->id, LookupFailure::logged);
  if (!server) co_return std::move(server.error());
  if (!has_role_at_least(caller->ctx, server->organization_id, Role::admin))
    co_return http::error(403, "Admin role required to delete");

  // Rows that refer to the server follow the schema's foreign-key rules within this statement.
  auto deleted = co_await servers::delete_server(st.db, server->id);
  // The number of removed rows is not looked at: if a parallel request deleted the server after
  // the lookup above, the count is 0 and the answer is still 204.
  if (!deleted) co_return database_failure(kServersLogTarget, "Database error", deleted.error());
  remove_agent_key_entries(*st.agent_key_cache, caller->id);
  logging::logger(kServersLogTarget)->info("Deleted server {} by {}", caller->id.to_string(),
                                            text::log_client(caller->ctx.username));
  co_return http::empty(204);
}

// ---- agent key --------------------------------------------------------------------------------------

asio::awaitable<http::Response> get_server_api_key(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  // The whole row is loaded, key included, before the role is known; the key leaves this function
  // only past the editor check.
  auto server = co_await visible_server(st.db, caller->ctx, caller->id, LookupFailure::logged);
  if (!server) co_return std::move(server.error());
  // The key lets its holder report as the server and verify its commands: not for viewers.
  if (!has_role_at_least(caller->ctx, server->organization_id, Role::editor))
    co_return http::error(403, "Editor role required");
  ApiKeyAnswer answer{std::move(server->api_key)};
  co_return http::json(200, json::write(answer));
}

}  // namespace quorindale::api
