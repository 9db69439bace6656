/*
 * Registers, lists and removes browser push subscriptions and mobile device tokens, gives out the
 * public VAPID key and sends a test notification to the caller's own devices. A handler first
 * settles the caller and the input, then checks rights and settings, then runs its queries and
 * shapes the answer. Reading a subscription is governed by visible, removal by the Remover built
 * from the caller, and what either of them refuses is answered as not found. owner_id decides
 * which user, if any, a registration belongs to.
 */
#include "push/handlers.hpp"

#include <utility>

#include "alerting/apns.hpp"
#include "alerting/notifier.hpp"
#include "api/context.hpp"
#include "api/kit.hpp"
#include "state/config.hpp"
#include "core/client_text.hpp"
#include "core/text.hpp"
#include "http/extract.hpp"
#include "core/log.hpp"
#include "push/queries.hpp"

namespace quorindale::push {

namespace asio = boost::asio;
using entity::PushSubscription;

namespace {

// The database error's text goes to the log, never to the caller.
http::Response database_error(std::string_view what, const Error& e) {
  return api::database_failure(kPushLogTarget, what, e);
}

// Used for missing and for hidden subscriptions alike, so the answer does not tell a caller that a
// foreign one exists.
http::Response subscription_not_found() { return http::error(404, "Subscription not found"); }
constexpr std::string_view kNotConfigured = "Browser push notifications not configured";
constexpr std::string_view kDeleteFailed = "Failed to delete push subscription";

// A subscription is seen by global administrators and by members of its organisation (any role);
// one without organisation by global administrators only.
bool visible(const api::AuthContext& ctx, const PushSubscription& row) {
  if (ctx.is_global_admin) return true;
  // The organisation is tested before it is dereferenced. The row's user plays no part here:
  // someone who has left the organisation no longer sees a subscription registered under it.
  return row.organization_id && api::membership_in(ctx, *row.organization_id) != nullptr;
}

// The caller as the owner of what it registers: the administrative key is no user.
std::optional<Uuid> owner_id(const api::AuthContext& ctx) {
  // The administrative key's context must not lend its user_id to a row: what it registers is
  // stored without a user, and send_test_push finds no devices for it.
  if (api::is_legacy_api_key_context(ctx)) return std::nullopt;
  return ctx.user_id;
}

// Goes into the deletes by endpoint and by token, which therefore need no read beforehand;
// delete_subscription applies it through may_remove to a row it has already loaded.
Remover remover(const api::AuthContext& ctx) { return Remover{owner_id(ctx), ctx.is_global_admin}; }

// Takes the row apart by moving its texts, so it has to be the last use of the row. The owning
// user is left out of the answer.
PushSubscriptionSummary summary(PushSubscription&& row) {
  return PushSubscriptionSummary{row.id, row.organization_id, std::move(row.user_agent), std::move(row.endpoint),
                                 row.created_at};
}

// A failed delete is the database error, a count of 0 is `not_found`, and anything above is 204.
// Repeating a successful delete therefore answers 404.
http::Response removed_or_not_found(const Result<std::uint64_t>& deleted, std::string_view failure,
                                    http::Response (*not_found)()) {
  if (!deleted) return database_error(failure, deleted.error());
  if (*deleted == 0) return not_found();
  return http::empty(204);
}

}  // namespace

// ---- browser subscriptions ---------------------------------------------------------------------

asio::awaitable<http::Response> get_vapid_key(http::Request&, AppState& st) {
  const auto& browser_push = st.config->alerting.notifications.browser_push;
  // Missing settings are a 404 here, as the key itself is what was asked for; subscribe_push
  // answers the same text with 400.
  if (!browser_push) co_return http::error(404, std::string(kNotConfigured));
  VapidKeyResponse answer{browser_push->vapid_public_key};
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> subscribe_push(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<SubscribeRequest>(req);
  if (!in) co_return api::rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  // Only a global administrator stores a subscription without organisation or for one it is no
  // member of.
  if (!ctx.is_global_admin &&
      (!body.organization_id || api::membership_in(ctx, *body.organization_id) == nullptr))
    co_return http::error(403, "Forbidden");
  // Comes after the rights check, so a caller without rights gets 403 whether or not browser push
  // is configured.
  if (!st.config->alerting.notifications.browser_push) co_return http::error(400, std::string(kNotConfigured));

  // Positional, so the order must match the fields of NewSubscription. The organisation was
  // checked above, and the owner comes from the caller, never from the body.
  NewSubscription s{std::move(body.endpoint), std::move(body.keys.p256dh), std::move(body.keys.auth),
                    std::move(body.user_agent), body.organization_id, owner_id(ctx)};
  auto stored = co_await upsert_push_subscription(st.db, s);
  if (!stored) co_return database_error("Failed to create push subscription", stored.error());
  // There is one answer for the upsert: 201 with the row's id, with no sign of whether the row is
  // new.
  RegistrationResponse answer{stored->id, "Subscription registered successfully"};
  co_return http::json(201, json::write(answer));
}

asio::awaitable<http::Response> unsubscribe_push(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<UnsubscribeByEndpointRequest>(req);
  if (!in) co_return api::rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  // Another user's subscription of that endpoint is answered like none.
  std::string endpoint = std::move(body.endpoint);
  // The settings are not consulted, so a browser can still unsubscribe after browser push has been
  // switched off.
  const Remover who = remover(ctx);
  auto deleted = co_await delete_push_subscription_by_endpoint(st.db, endpoint, who);
  co_return removed_or_not_found(deleted, kDeleteFailed, &subscription_not_found);
}

asio::awaitable<http::Response> list_subscriptions(http::Request& req, AppState& st) {
  auto ctx = api::auth_context_from_request_parts(req);
  if (!ctx) co_return api::rejection(ctx.error());
  auto query = http::query<PushSubscriptionListQuery>(req.query);
  if (!query) co_return api::rejection(query.error());
  auto rows = co_await list_push_subscriptions(st.db, query->organization_id);
  if (!rows) co_return database_error("Failed to list push subscriptions", rows.error());
  PushSubscriptionListResponse answer;
  for (auto& row : *rows) {
    // Rows the caller may not see are dropped without a word: of five rows with three visible,
    // three are answered. Asking for a foreign organisation is thus not a 403.
    if (visible(*ctx, row)) answer.subscriptions.push_back(summary(std::move(row)));
  }
  co_return http::json(200, json::write(answer));
}

asio::awaitable<http::Response> get_subscription(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  auto row = co_await find_push_subscription_by_id(st.db, caller->id);
  if (!row) co_return database_error("Failed to get push subscription", row.error());
  // The empty result is tested first, because visible needs a row to look at.
  if (!*row || !visible(caller->ctx, **row)) co_return subscription_not_found();
  co_return http::json(200, json::write(summary(std::move(**row))));
}

asio::awaitable<http::Response> delete_subscription(http::Request& req, AppState& st) {
  auto caller = api::caller_and_id(req);
  if (!caller) co_return api::rejection(caller.error());
  // The row is read before the delete because both checks need it: its organisation for visible,
  // its user for may_remove.
  auto row = co_await find_push_subscription_by_id(st.db, caller->id);
  if (!row) co_return database_error("Database error", row.error());
  if (!*row) co_return subscription_not_found();
  // Seeing a subscription is not enough: only its own user removes it.
  if (!visible(caller->ctx, **row) || !may_remove(remover(caller->ctx), (*row)->user_id))
    co_return subscription_not_found();
  // Deletes by id alone, relying on the checks above. If another request removed the row in the
  // meantime, the count is 0 and the answer is 404.
  auto deleted = co_await delete_push_subscription(st.db, caller->id);
  co_return removed_or_not_found(deleted, kDeleteFailed, &subscription_not_found);
}

// ---- mobile device tokens ------------------------------------------------------------------------

asio::awaitable<http::Response> register_push_token(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<RegisterPushTokenRequest>(req);
  if (!in) co_return api::rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  if (body.token.empty()) co_return http::error(400, "Push token cannot be empty");

  // Registering from the device makes the token the caller's, whoever had it before.
  std::string platform = body.platform ? std::move(*body.platform) : std::string("ios");
  // `platform` is copied, not moved, since the log line and the answer still need it. Any text
  // given is stored, but send_test_push asks only for "ios" tokens.
  NewPushToken t{std::move(body.token), owner_id(ctx), std::move(body.device_name), platform};
  auto stored = co_await upsert_push_token(st.db, t);
  if (!stored) co_return database_error("Failed to register push token", stored.error());
  // The token itself is a credential of the device: only the row id is logged.
  logging::logger(kPushLogTarget)->info("Registered {} push token: {}", text::log_client(platform), stored->id.to_string());
  RegistrationResponse answer{stored->id, platform + " push token registered successfully"};
  co_return http::json(201, json::write(answer));
}

asio::awaitable<http::Response> unregister_push_token(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<UnregisterPushTokenRequest>(req);
  if (!in) co_return api::rejection(in.error());
  const auto& ctx = in->ctx;
  auto& body = in->body;
  // Another user's device is answered like an unknown token.
  std::string token = std::move(body.token);
  const Remover who = remover(ctx);
  auto deleted = co_await delete_push_token(st.db, token, who);
  // Spelled out instead of using removed_or_not_found because a successful removal is also logged
  // here.
  if (!deleted) co_return database_error("Failed to delete push token", deleted.error());
  if (*deleted == 0) co_return http::error(404, "Token not found");
  logging::logger(kPushLogTarget)->info("Unregistered push token");
  co_return http::empty(204);
}

// ---- the test notification ------------------------------------------------------------------------

asio::awaitable<http::Response> send_test_push(http::Request& req, AppState& st) {
  auto in = api::caller_and_body<TestPushRequest>(req);
  if (!in) co_return api::rejection(in.error());
  auto& body = in->body;
  // Only the caller's own devices: the administrative key is no user and has none.
  std::vector<entity::ExpoPushToken> tokens;
  // Without an owner the list stays empty and the request still runs on: with APNs configured it
  // ends as 200 with 0 sent of 0.
  if (auto owner = owner_id(in->ctx)) {
    std::optional<std::string> platform("ios");
    auto rows = co_await get_push_tokens(st.db, std::move(platform), owner);
    if (!rows) co_return database_error("Failed to get push tokens", rows.error());
    tokens = std::move(*rows);
  }
  const std::string title = body.title ? std::move(*body.title) : std::string("Quorindale Test");
  const std::string message = body.body ? std::move(*body.body) : std::string("Push notifications are working!");

  const auto& settings = st.config->alerting.notifications.apns;
  // Checked after the tokens are read but before they matter, so a server without APNs settings
  // answers 400 even to a caller without devices.
  if (!settings) co_return http::error(400, "APNs not configured on server");
  auto log = logging::logger(kPushLogTarget);
  std::string base = st.notifier ? st.notifier->endpoints.apns_base : std::string();
  // Built once for all tokens, so a faulty configuration gives a single 500 before anything is
  // sent.
  auto client = alerting::build_apns_client(*settings, std::move(base));
  if (!client) {
    log->error("Failed to create APNs client: {}", client.error());
    co_return http::error(500, "APNs configuration error: " + client.error());
  }

  // The total is fixed here and only the sent count grows: three tokens with one refused answer 2
  // of 3.
  TestPushResponse answer{0, tokens.size()};
  for (const auto& row : tokens) {
    auto sent = co_await alerting::send_apns_to_token(*client, row.token, title, message);
    if (!sent) {
      // Only a prefix of the token is logged, since the whole is a credential of the device.
      log->error("Failed to send APNs test to token {}: {}", text::log_safe(alerting::token_prefix(row.token)),
                 text::log_safe(sent.error().message));
      // One refused token does not stop the others. Sends run one after another, so the request
      // takes as long as all of them together.
      continue;
    }
    ++answer.sent_count;
    // The notification arrived; a failure to note that changes nothing for the caller.
    std::vector<Uuid> used{row.id};
    (void)co_await mark_push_tokens_used(st.db, used);
  }
  log->info("Sent test push to {}/{} tokens", answer.sent_count, answer.total_tokens);
  // The status is 200 even when no send succeeded; the caller has to compare the two counts.
  co_return http::json(200, json::write(answer));
}

}  // namespace quorindale::push
