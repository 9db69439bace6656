#pragma once
// Who may see and change channels, rules and events, and the JSON forms the routes answer.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "api/context.hpp"
#include "db/entity.hpp"
#include "db/pool.hpp"
#include "entity/alert_rule.hpp"
#include "entity/notification_channel.hpp"
#include "http/message.hpp"

namespace quorindale::api {

// Channel rules: nullopt allows; otherwise the answer to give.
std::optional<http::Response> channel_read_refusal(const AuthContext& ctx, const entity::NotificationChannel& c);
std::optional<http::Response> channel_edit_refusal(const AuthContext& ctx, const entity::NotificationChannel& c);
bool may_edit_channel(const AuthContext& ctx, const entity::NotificationChannel& c);
// What a masked secret shows in its place: a fixed text, nothing of the secret, not its length.
inline constexpr std::string_view kSecretMask = "****";
// The channel's config with object keys in ascending byte order; when `masked`, every text and
// number in it replaced by kSecretMask (the structure, booleans and nulls stay).
boost::json::value shown_config(const boost::json::value& config, bool masked);
std::string serialize_channel(const entity::NotificationChannel& c, bool masked);

struct ServerOrgGroup {
  Uuid organization_id;
  std::optional<Uuid> group_id;
};
// 404 "Server not found", or 500 "Database error" after logging.
boost::asio::awaitable<tl::expected<ServerOrgGroup, http::Response>> find_server_org_and_group(const db::Db& db,
                                                                                            const Uuid& server_id);
boost::asio::awaitable<bool> can_view_alert_rule(const db::Db& db, const AuthContext& ctx, const entity::AlertRule& rule);
boost::asio::awaitable<bool> can_edit_alert_rule(const db::Db& db, const AuthContext& ctx, const entity::AlertRule& rule);
// The rule's JSON object; its webhook address masked when `masked`.
std::string serialize_rule(const entity::AlertRule& rule, bool masked);

// An update body's field: when given, it replaces the column and the column is written.
template <class E, class M, class V>
void set_if_given(E& row, db::ColumnSet<E>& changed, M E::*member, const std::optional<V>& value) {
  if (!value) return;
  row.*member = *value;
  changed.bits.set(db::column_position(member));
}

}  // namespace quorindale::api
