/*
 * Decides who may see or change notification channels and alert rules, and builds the JSON that
 * shows them. The channel checks need only the loaded row and give back a refusal or nullopt. The
 * rule checks are coroutines, because a rule bound to a server is judged by that server's
 * organization and group, read from the database. Masking works on copies, so the entity passed in
 * keeps its real values.
 */
#include "alerting/access.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "alerting/handlers.hpp"
#include "api/kit.hpp"
#include "core/json.hpp"
#include "db/entity.hpp"
#include "entity/server.hpp"

namespace quorindale::api {

namespace asio = boost::asio;

// An outsider gets 404 rather than 403, so the answer does not reveal that the channel exists. A
// channel without an organization is readable by global admins only.
std::optional<http::Response> channel_read_refusal(const AuthContext& ctx, const entity::NotificationChannel& c) {
  if (ctx.is_global_admin) return std::nullopt;
  if (c.organization_id && membership_in(ctx, *c.organization_id)) return std::nullopt;
  return not_found("Channel not found");
}

std::optional<http::Response> channel_edit_refusal(const AuthContext& ctx, const entity::NotificationChannel& c) {
  if (ctx.is_global_admin) return std::nullopt;
  if (!c.organization_id) return not_found("Channel not found");
  const Membership* m = membership_in(ctx, *c.organization_id);
  if (!m) return not_found("Channel not found");
  // 403 comes only after membership is established: a member may already read the channel, so
  // nothing is revealed.
  if (!role_at_least(m->role, Role::editor)) return http::error(403, "Edit not allowed");
  return std::nullopt;
}

bool may_edit_channel(const AuthContext& ctx, const entity::NotificationChannel& c) {
  return !channel_edit_refusal(ctx, c).has_value();
}

boost::json::value shown_config(const boost::json::value& v, bool masked) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const boost::json::value*>> entries;
    for (const auto& kv : v.as_object()) entries.emplace_back(std::string(kv.key()), &kv.value());
    // The output object keeps insertion order, so sorting first fixes the key order at each level.
    // Masked, {"b":1,"a":true} becomes {"a":true,"b":"****"}.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    boost::json::object out;
    for (const auto& [k, child] : entries) out[k] = shown_config(*child, masked);
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& child : v.as_array()) out.push_back(shown_config(child, masked));
    return out;
  }
  // Which members of a configuration are secrets is not known (any key is kept), so every text and
  // every number is: a chat id or a PIN is a number.
  if (masked && (v.is_string() || v.is_number())) return boost::json::value(kSecretMask);
  return v;
}

std::string serialize_channel(const entity::NotificationChannel& c, bool masked) {
  entity::NotificationChannel shown = c;
  shown.config = shown_config(c.config, masked);
  return json::write(shown);
}

asio::awaitable<tl::expected<ServerOrgGroup, http::Response>> find_server_org_and_group(const db::Db& db,
                                                                                     const Uuid& server_id) {
  auto server = co_await db::find_by_key<entity::Server>(db, server_id);
  // The outer result is empty when the query failed, the inner one when no row matched; the outer
  // must be tested first.
  if (!server) co_return tl::unexpected(database_failure(kAlertsLogTarget, "Database error", server.error()));
  if (!*server) co_return tl::unexpected(not_found("Server not found"));
  co_return ServerOrgGroup{(*server)->organization_id, (*server)->group_id};
}

namespace {
// Requires rule.server_id to be set. A missing server and a database failure both become nullopt,
// which the callers treat as no access.
asio::awaitable<std::optional<ServerOrgGroup>> rule_server(const db::Db& db, const entity::AlertRule& rule) {
  auto found = co_await find_server_org_and_group(db, *rule.server_id);
  if (!found) co_return std::nullopt;
  co_return *found;
}
}  // namespace

asio::awaitable<bool> can_view_alert_rule(const db::Db& db, const AuthContext& ctx, const entity::AlertRule& rule) {
  if (ctx.is_global_admin) co_return true;
  // The server takes precedence: when it is set, the rule's own organization_id is not consulted.
  if (rule.server_id) {
    auto s = co_await rule_server(db, rule);
    co_return s && can_access_server(ctx, s->organization_id, *rule.server_id, s->group_id);
  }
  if (rule.organization_id) co_return membership_in(ctx, *rule.organization_id) != nullptr;
  co_return false;
}

asio::awaitable<bool> can_edit_alert_rule(const db::Db& db, const AuthContext& ctx, const entity::AlertRule& rule) {
  if (ctx.is_global_admin) co_return true;
  std::optional<Uuid> organization;
  if (rule.server_id) {
    auto s = co_await rule_server(db, rule);
    // Editing needs access to the server itself as well as the editor role in its organization,
    // checked below.
    if (!s || !can_access_server(ctx, s->organization_id, *rule.server_id, s->group_id)) co_return false;
    organization = s->organization_id;
  } else {
    organization = rule.organization_id;
  }
  if (!organization) co_return false;
  const Membership* m = membership_in(ctx, *organization);
  co_return m && role_at_least(m->role, Role::editor);
}

std::string serialize_rule(const entity::AlertRule& rule, bool masked) {
  // A rule without a webhook is written as it is, since a mask would suggest that one is set.
  if (!masked || !rule.webhook_url) return json::write(rule);
  entity::AlertRule shown = rule;
  shown.webhook_url = std::string(kSecretMask);
  return json::write(shown);
}

}  // namespace quorindale::api
