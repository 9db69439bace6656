// Notification channels: create, read, update, list, delete and test; and the links between rules
// and channels.
#include <unordered_map>

#include <boost/describe.hpp>

#include "alerting/access.hpp"
#include "alerting/handlers.hpp"
#include "alerting/notifier.hpp"
#include "alerting/queries.hpp"
#include "api/kit.hpp"
#include "state/config.hpp"
#include "core/json.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "entity/alert_rule_channel.hpp"
#include "http/extract.hpp"

namespace quorindale::api {

namespace asio = boost::asio;
using entity::NotificationChannel;

// Serves the HTTP routes for notification channels and for the links between alert rules and
// channels. A handler reads the caller and input from the request, loads the row, checks the
// caller's rights on it, then writes and answers; each step that fails returns its response at
// once. load_channel and linked_rule hold the shared lookup with its 404 and 500 answers, and
// validate_channel_config guards both create and update. Rows can vanish between the check and the
// write, so the write results are checked for missing rows again.
struct CreateNotificationChannel {
  std::string name;
  std::string channel_type;
  // Kept as raw JSON because its shape depends on channel_type; validate_channel_config checks it
  // before it is stored.
  boost::json::value config;
  // Without an organization, only a global admin may create the channel.
  std::optional<Uuid> organization_id;
  bool enabled = true;
};
BOOST_DESCRIBE_STRUCT(CreateNotificationChannel, (), (name, channel_type, config, organization_id, enabled))
QUORINDALE_JSON_DEFAULTS(CreateNotificationChannel, enabled)

struct UpdateNotificationChannel {
  // An absent field leaves its column as it is. There is no channel_type here: the type is fixed
  // at creation, and a new config is checked against the stored type.
  std::optional<std::string> name;
  std::optional<boost::json::value> config;
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(UpdateNotificationChannel, (), (name, config, enabled))

struct OrganizationQuery {
  // When absent, the list spans all organizations and is narrowed by the caller's read rights
  // alone.
  std::optional<Uuid> organization_id;
};
BOOST_DESCRIBE_STRUCT(OrganizationQuery, (), (organization_id))

struct LinkChannelsRequest {
  // The complete new set of links for the rule, not an addition to it. Its order decides which bad
  // channel is reported first.
  std::vector<Uuid> channel_ids;
};
BOOST_DESCRIBE_STRUCT(LinkChannelsRequest, (), (channel_ids))

struct RuleChannelsResponse {
  Uuid rule_id;
  std::vector<Uuid> channel_ids;
};
BOOST_DESCRIBE_STRUCT(RuleChannelsResponse, (), (rule_id, channel_ids))

struct TestChannelResponse {
  // Carries the outcome of the test, since the HTTP status is 200 whether or not the notification
  // could be sent.
  bool success = false;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(TestChannelResponse, (), (success, message))

namespace {

// A new type must also be added to validate_channel_config, which refuses types it does not know,
// and to the message in create_channel, which spells the list out.
constexpr std::string_view kTypes[] = {"webhook", "email", "pushover", "browser_push", "mobile_push"};

// False for a value that is not an object, so callers can use as_object() after it without a check
// of their own.
bool has_key(const boost::json::value& v, std::string_view key) {
  return v.is_object() && v.as_object().contains(key);
}
bool has_string(const boost::json::value& v, std::string_view key) {
  // at() throws on a missing key; has_key runs first and stops the evaluation before that.
  return has_key(v, key) && v.as_object().at(key).is_string();
}

// Returns nothing when the config will do, else the 400 response to send. It checks that the field
// the type needs is there, and for most types its JSON kind; extra fields are let through.
std::optional<http::Response> validate_channel_config(const std::string& type, const boost::json::value& config) {
  if (type == "email") {
    if (has_key(config, "recipients") && config.as_object().at("recipients").is_array() &&
        !config.as_object().at("recipients").as_array().empty())
      return std::nullopt;
    return http::error(400, "Email config must include non-empty 'recipients' array");
  }
  if (type == "webhook") {
    if (has_string(config, "url")) return std::nullopt;
    return http::error(400, "Webhook config must include 'url' field");
  }
  if (type == "pushover") {
    if (has_string(config, "user_key")) return std::nullopt;
    return http::error(400, "Pushover config must include 'user_key' field");
  }
  if (type == "browser_push") {
    if (has_key(config, "subscription_id")) return std::nullopt;
    return http::error(400, "Browser push config must include 'subscription_id' field");
  }
  // Needs no config: the push sender finds its devices in the database and ignores the channel's
  // config.
  if (type == "mobile_push") return std::nullopt;
  // Creation has already refused unknown types by its own list, so this answers an update of a
  // stored channel whose type is not among those above.
  return http::error(400, "Unknown channel type: " + type);
}

// The stored channel, or the answer: 500 after logging, or 404.
asio::awaitable<tl::expected<NotificationChannel, http::Response>> load_channel(AppState& st, const Uuid& id) {
  // The result is two layers deep: an outer error is a database failure, while an empty inner
  // value means that the query worked and found no row.
  auto found = co_await db::find_by_key<NotificationChannel>(st.db, id);
  if (!found) co_return tl::unexpected(database_failure(kChannelsLogTarget, "Failed to get channel", found.error()));
  if (!*found) co_return tl::unexpected(not_found("Channel not found"));
  co_return std::move(**found);
}

}  // namespace

asio::awaitable<http::Response> create_channel(http::Request& req, AppState& st) {
  auto in = caller_and_body<CreateNotificationChannel>(req);
  if (!in) co_return rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  // A caller who is not a global admin needs at least the editor role in the organization named in
  // the body. The order of the tests matters: each makes sure that the value the next one
  // dereferences exists.
  if (!ctx.is_global_admin &&
      (!body.organization_id || !role_in(ctx, *body.organization_id) ||
       !role_at_least(*role_in(ctx, *body.organization_id), Role::editor))) {
    co_return http::error(403, "Forbidden");
  }
  if (std::find(std::begin(kTypes), std::end(kTypes), body.channel_type) == std::end(kTypes)) {
    co_return http::error(400, "Invalid channel type: " + body.channel_type +
                                   ". Must be one of: webhook, email, pushover, browser_push, mobile_push");
  }
  // Runs before body.config is moved into the row, and before anything is written.
  if (auto bad = validate_channel_config(body.channel_type, body.config)) co_return std::move(*bad);
  NotificationChannel row{};
  row.id = Uuid::random();
  row.organization_id = body.organization_id;
  row.name = std::move(body.name);
  row.channel_type = std::move(body.channel_type);
  row.config = std::move(body.config);
  row.enabled = body.enabled;
  row.created_at = now_utc();
  auto stored = co_await db::insert(st.db, row);
  if (!stored) co_return database_failure(kChannelsLogTarget, "Failed to create channel", stored.error());
  // The answer is built from the row the insert returned, not from the request. The second
  // argument is false because the caller has just passed the editor check; reads pass true for
  // callers who may not edit.
  co_return http::json(201, serialize_channel(*stored, false));
}

asio::awaitable<http::Response> get_channel(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto channel = co_await load_channel(st, caller->id);
  if (!channel) co_return std::move(channel.error());
  // Loading comes first, because the read right depends on the channel's own data. A missing
  // channel is thus a 404 before rights are considered.
  if (auto refused = channel_read_refusal(caller->ctx, *channel)) co_return std::move(*refused);
  co_return http::json(200, serialize_channel(*channel, !may_edit_channel(caller->ctx, *channel)));
}

// Parses the body, loads the channel, checks the edit right and validates the new config, in that
// order, so that a caller without the right learns nothing from config errors.
asio::awaitable<http::Response> update_channel(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<UpdateNotificationChannel>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto channel = co_await load_channel(st, caller->id);
  if (!channel) co_return std::move(channel.error());
  if (auto refused = channel_edit_refusal(caller->ctx, *channel)) co_return std::move(*refused);
  if (body->config) {
    if (auto bad = validate_channel_config(channel->channel_type, *body->config)) co_return std::move(*bad);
  }
  // Gathers the columns that the body gave a value for and goes to the update together with the
  // changed row.
  db::ColumnSet<NotificationChannel> changed;
  set_if_given(*channel, changed, &NotificationChannel::name, body->name);
  set_if_given(*channel, changed, &NotificationChannel::config, body->config);
  set_if_given(*channel, changed, &NotificationChannel::enabled, body->enabled);
  auto stored = co_await db::update(st.db, *channel, changed);
  if (!stored) {
    // The channel existed when it was loaded; not found at this point means that another request
    // deleted it in between, which is answered like a channel that was missing from the start.
    if (db::is_not_found(stored.error())) co_return not_found("Channel not found");
    co_return database_failure(kChannelsLogTarget, "Failed to update channel", stored.error());
  }
  co_return http::json(200, serialize_channel(*stored, false));
}

asio::awaitable<http::Response> list_channels(http::Request& req, AppState& st) {
  auto ctx = auth_context_from_request_parts(req);
  if (!ctx) co_return rejection(ctx.error());
  auto query = http::query<OrganizationQuery>(req.query);
  if (!query) co_return rejection(query.error());
  db::Filter<NotificationChannel> f;
  // The organization in the query is not checked against the caller here. The read check on each
  // row below is what keeps foreign channels out, so it must stay even when this filter is set.
  if (query->organization_id) f.eq(&NotificationChannel::organization_id, *query->organization_id);
  f.order_by(&NotificationChannel::name);
  auto rows = co_await db::select_all(st.db, f);
  if (!rows) co_return database_failure(kChannelsLogTarget, "Failed to list channels", rows.error());
  // Assembled by hand because serialize_channel already returns JSON text. With no visible channel
  // the result is {"channels":[]} and still a 200.
  std::string body = "{\"channels\":[";
  bool first = true;
  for (const auto& c : *rows) {
    if (channel_read_refusal(*ctx, c)) continue;
    // The comma depends on whether a row was written, not on its position: with three rows of
    // which the first is hidden, the second must come without a leading comma.
    if (!first) body += ',';
    first = false;
    body += serialize_channel(c, !may_edit_channel(*ctx, c));
  }
  body += "]}";
  co_return http::json(200, std::move(body));
}

asio::awaitable<http::Response> delete_channel(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto channel = co_await load_channel(st, caller->id);
  if (!channel) co_return std::move(channel.error());
  if (auto refused = channel_edit_refusal(caller->ctx, *channel)) co_return std::move(*refused);
  auto deleted = co_await db::delete_by_key(st.db, *channel);
  if (!deleted) co_return database_failure(kChannelsLogTarget, "Failed to delete channel", deleted.error());
  // Zero deleted rows means that another request removed the channel after it was loaded.
  if (*deleted == 0) co_return not_found("Channel not found");
  co_return http::empty(204);
}

asio::awaitable<http::Response> test_channel(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto channel = co_await load_channel(st, caller->id);
  if (!channel) co_return std::move(channel.error());
  const auto& ctx = caller->ctx;
  // The same rule as for creating a channel: a channel without an organization can be tested by
  // global admins alone.
  if (!ctx.is_global_admin && (!channel->organization_id || !role_in(ctx, *channel->organization_id) ||
                               !role_at_least(*role_in(ctx, *channel->organization_id), Role::editor))) {
    co_return http::error(403, "Edit not allowed");
  }
  // A notifier of this test, its senders built from the settings as they are now.
  auto notifier = alerting::fresh_notifier(*st.notifier, st.config->alerting.notifications);
  auto notification = alerting::test_notification();
  auto sent = co_await alerting::send_to_channel(*notifier, *channel, notification);
  TestChannelResponse answer;
  // A failed delivery is a normal answer of this route: the reason goes into the message for the
  // caller to read, and no error status is set.
  answer.success = sent.has_value();
  answer.message = sent ? "Test notification sent successfully" : "Failed to send test notification: " + sent.error().display();
  co_return http::json(200, json::write(answer));
}

// ---- links -----------------------------------------------------------------------------------------

namespace {

// The rule of the path when the caller may see it (and edit it, when asked).
asio::awaitable<tl::expected<entity::AlertRule, http::Response>> linked_rule(AppState& st, const AuthContext& ctx,
                                                                           const Uuid& id, bool edit) {
  auto rule = co_await db::find_by_key<entity::AlertRule>(st.db, id);
  if (!rule) co_return tl::unexpected(database_failure(kChannelsLogTarget, "Failed to get rule", rule.error()));
  if (!*rule) co_return tl::unexpected(not_found("Rule not found"));
  // A rule the caller may not see gets the same 404 as one that does not exist, so the answer does
  // not reveal it. Once it is visible, lacking the edit right is an open 403.
  if (!co_await can_view_alert_rule(st.db, ctx, **rule)) co_return tl::unexpected(not_found("Rule not found"));
  if (edit && !co_await can_edit_alert_rule(st.db, ctx, **rule)) co_return tl::unexpected(http::error(403, "Edit not allowed"));
  co_return std::move(**rule);
}

// The ids of the channels linked to a rule, empty if there are none. The query sets no order, so
// callers must not rely on one.
asio::awaitable<Result<std::vector<Uuid>>> link_ids(AppState& st, const Uuid& rule_id) {
  db::Filter<entity::AlertRuleChannel> f;
  f.eq(&entity::AlertRuleChannel::rule_id, rule_id);
  auto rows = co_await db::select_all(st.db, f);
  if (!rows) co_return fail(rows.error());
  std::vector<Uuid> ids;
  for (const auto& r : *rows) ids.push_back(r.channel_id);
  co_return ids;
}

}  // namespace

asio::awaitable<http::Response> get_rule_channels_handler(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto rule = co_await linked_rule(st, caller->ctx, caller->id, false);
  if (!rule) co_return std::move(rule.error());
  auto ids = co_await link_ids(st, caller->id);
  if (!ids) co_return database_failure(kChannelsLogTarget, "Failed to get rule channels", ids.error());
  co_return http::json(200, json::write(RuleChannelsResponse{caller->id, std::move(*ids)}));
}

// Replaces the channels of a rule. All listed channels are checked before the single write, so a
// refused list leaves the existing links untouched.
asio::awaitable<http::Response> set_rule_channels(http::Request& req, AppState& st) {
  auto caller = caller_and_id(req);
  if (!caller) co_return rejection(caller.error());
  auto body = http::json_body<LinkChannelsRequest>(req.header("content-type"), req.body);
  if (!body) co_return rejection(body.error());
  auto rule = co_await linked_rule(st, caller->ctx, caller->id, true);
  if (!rule) co_return std::move(rule.error());
  // The channels in one read, then checked in the list's order: the first that fails answers.
  std::unordered_map<Uuid, NotificationChannel> named;
  // An empty list skips the read and the checks and goes straight to the replacement, with no
  // channel ids.
  if (!body->channel_ids.empty()) {
    db::Filter<NotificationChannel> f;
    f.in(&NotificationChannel::id, body->channel_ids);
    auto channels = co_await db::select_all(st.db, f);
    if (!channels) co_return database_failure(kChannelsLogTarget, "Failed to get channel", channels.error());
    for (auto& c : *channels) {
      // Copied before the row is moved from, so that the key does not depend on what the move
      // leaves behind.
      const Uuid id = c.id;
      named.emplace(id, std::move(c));
    }
  }
  // Walks the request's list and not the rows read, because a missing channel has no row. For a
  // list A, X, B with X unknown and B not editable, the answer is the 400 for X.
  for (const auto& id : body->channel_ids) {
    auto it = named.find(id);
    if (it == named.end()) co_return http::error(400, "Channel " + id.to_string() + " not found");
    // Linking sends the channel alerts with text the caller chose: it takes the right to edit the
    // channel, not only to see it.
    if (!may_edit_channel(caller->ctx, it->second))
      co_return http::error(403, "Channel " + id.to_string() + " is out of your scope");
  }
  auto replaced = co_await alerting::queries::replace_rule_channels(st.db, caller->id, body->channel_ids);
  if (!replaced) co_return database_failure(kChannelsLogTarget, "Failed to set rule channels", replaced.error());
  // Lost to a delete: what the other request left is the answer.
  if (replaced->how == alerting::queries::LinksWritten::channel_missing)
    co_return http::error(400, "Channel " + replaced->missing.to_string() + " not found");
  if (replaced->how == alerting::queries::LinksWritten::rule_missing) co_return not_found("Rule not found");
  // Echoes the requested ids without reading the links again; the list is moved because nothing
  // needs it after this.
  co_return http::json(200, json::write(RuleChannelsResponse{caller->id, std::move(body->channel_ids)}));
}

namespace {
struct LinkPath {
  AuthContext ctx;
  Uuid rule_id;
  Uuid channel_id;
};
// Reads the caller and both ids before any database access. The rule id comes first, so if both
// are malformed its error is the one answered.
http::Extracted<LinkPath> read_link_path(const http::Request& req) {
  auto caller = caller_and_id(req, "rule_id");
  if (!caller) return tl::unexpected(caller.error());
  auto channel = http::path_param<Uuid>(req.params, "channel_id");
  if (!channel) return tl::unexpected(channel.error());
  return LinkPath{std::move(caller->ctx), caller->id, *channel};
}
}  // namespace

asio::awaitable<http::Response> link_channel(http::Request& req, AppState& st) {
  auto path = read_link_path(req);
  if (!path) co_return rejection(path.error());
  // The rule is checked before the channel, so a caller who may not edit the rule gets that answer
  // whether or not the channel exists.
  auto rule = co_await linked_rule(st, path->ctx, path->rule_id, true);
  if (!rule) co_return std::move(rule.error());
  auto channel = co_await db::find_by_key<NotificationChannel>(st.db, path->channel_id);
  if (!channel) co_return database_failure(kChannelsLogTarget, "Failed to get channel", channel.error());
  if (!*channel) co_return not_found("Channel not found");
  if (auto refused = channel_edit_refusal(path->ctx, **channel)) co_return std::move(*refused);
  // An existing link is answered as a new one.
  auto linked = co_await alerting::queries::add_rule_channel(st.db, path->rule_id, path->channel_id);
  if (!linked) co_return database_failure(kChannelsLogTarget, "Failed to link channel", linked.error());
  // Both rows were there a moment ago; these two results cover a delete that came between the
  // checks and the write.
  if (linked->how == alerting::queries::LinksWritten::channel_missing) co_return not_found("Channel not found");
  if (linked->how == alerting::queries::LinksWritten::rule_missing) co_return not_found("Rule not found");
  co_return http::empty(201);
}

// Needs the right to edit the rule. The channel itself is not loaded, so its id matters only as
// part of the link to remove.
asio::awaitable<http::Response> unlink_channel(http::Request& req, AppState& st) {
  auto path = read_link_path(req);
  if (!path) co_return rejection(path.error());
  auto rule = co_await linked_rule(st, path->ctx, path->rule_id, true);
  if (!rule) co_return std::move(rule.error());
  auto removed = co_await alerting::queries::remove_rule_channel(st.db, path->rule_id, path->channel_id);
  if (!removed) co_return database_failure(kChannelsLogTarget, "Failed to unlink channel", removed.error());
  if (removed->how == alerting::queries::LinksWritten::rule_missing) co_return not_found("Rule not found");
  // A link that was not there is a 404 with its own text, so removing the same link twice succeeds
  // once.
  if (removed->how == alerting::queries::LinksWritten::link_missing) co_return not_found("Link not found");
  co_return http::empty(204);
}

}  // namespace quorindale::api
