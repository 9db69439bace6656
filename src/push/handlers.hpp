#pragma once
// Where people are notified: the Web Push subscriptions of browsers (stored, listed and removed;
// the server sends no Web Push message) with the VAPID public key they need, and the device tokens
// of the mobile application. A subscription or token belongs to the user who registered it last,
// and only that user removes it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::push {

inline constexpr std::string_view kPushLogTarget = "quorindale_server::api::push";

struct SubscriptionKeys {
  std::string p256dh;
  std::string auth;
};
BOOST_DESCRIBE_STRUCT(SubscriptionKeys, (), (p256dh, auth))

struct SubscribeRequest {
  std::string endpoint;
  SubscriptionKeys keys;
  std::optional<std::string> user_agent;
  std::optional<Uuid> organization_id;
};
BOOST_DESCRIBE_STRUCT(SubscribeRequest, (), (endpoint, keys, user_agent, organization_id))

struct UnsubscribeByEndpointRequest {
  std::string endpoint;
};
BOOST_DESCRIBE_STRUCT(UnsubscribeByEndpointRequest, (), (endpoint))

struct PushSubscriptionListQuery {
  std::optional<Uuid> organization_id;
};
BOOST_DESCRIBE_STRUCT(PushSubscriptionListQuery, (), (organization_id))

struct RegisterPushTokenRequest {
  std::string token;
  std::optional<std::string> device_name;
  std::optional<std::string> platform;  // absent: "ios"
};
BOOST_DESCRIBE_STRUCT(RegisterPushTokenRequest, (), (token, device_name, platform))

struct UnregisterPushTokenRequest {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(UnregisterPushTokenRequest, (), (token))

struct TestPushRequest {
  std::optional<std::string> title;  // absent: "Quorindale Test"
  std::optional<std::string> body;   // absent: "Push notifications are working!"
};
BOOST_DESCRIBE_STRUCT(TestPushRequest, (), (title, body))

struct TestPushResponse {
  std::uint64_t sent_count = 0;
  std::uint64_t total_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(TestPushResponse, (), (sent_count, total_tokens))

struct VapidKeyResponse {
  std::string public_key;
};
BOOST_DESCRIBE_STRUCT(VapidKeyResponse, (), (public_key))

struct RegistrationResponse {
  Uuid id;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(RegistrationResponse, (), (id, message))

// A subscription as people see it: never its keys.
struct PushSubscriptionSummary {
  Uuid id;
  std::optional<Uuid> organization_id;
  std::optional<std::string> user_agent;
  std::string endpoint;
  Timestamp created_at;
};
BOOST_DESCRIBE_STRUCT(PushSubscriptionSummary, (), (id, organization_id, user_agent, endpoint, created_at))

struct PushSubscriptionListResponse {
  std::vector<PushSubscriptionSummary> subscriptions;
};
BOOST_DESCRIBE_STRUCT(PushSubscriptionListResponse, (), (subscriptions))

// GET /api/v1/push/vapid-key
boost::asio::awaitable<http::Response> get_vapid_key(http::Request& req, AppState& st);
// POST /api/v1/push/subscribe
boost::asio::awaitable<http::Response> subscribe_push(http::Request& req, AppState& st);
// POST /api/v1/push/unsubscribe
boost::asio::awaitable<http::Response> unsubscribe_push(http::Request& req, AppState& st);
// GET /api/v1/push/subscriptions?organization_id=
boost::asio::awaitable<http::Response> list_subscriptions(http::Request& req, AppState& st);
// GET /api/v1/push/subscriptions/:id
boost::asio::awaitable<http::Response> get_subscription(http::Request& req, AppState& st);
// DELETE /api/v1/push/subscriptions/:id
boost::asio::awaitable<http::Response> delete_subscription(http::Request& req, AppState& st);
// POST /api/v1/push/register
boost::asio::awaitable<http::Response> register_push_token(http::Request& req, AppState& st);
// POST /api/v1/push/unregister
boost::asio::awaitable<http::Response> unregister_push_token(http::Request& req, AppState& st);
// POST /api/v1/push/test: one notification to each of the caller's own enabled iOS devices.
boost::asio::awaitable<http::Response> send_test_push(http::Request& req, AppState& st);

}  // namespace quorindale::push
