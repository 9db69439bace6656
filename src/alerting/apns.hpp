#pragma once
// The APNs client: the provider-token signer made from the configured key, the APNs host and the
// topic. The alert sender and the test notification of the push routes both push through it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/result.hpp"
#include "http_client/client.hpp"

namespace quorindale::config {
struct ApnsConfig;
}

namespace quorindale::alerting {

inline constexpr std::string_view kApnsLogTarget = "quorindale_server::alerting::notifier::apns";

struct ApnsSigner;

struct ApnsClient {
  std::shared_ptr<ApnsSigner> signer;
  std::string base_url;  // "https://api.push.apple.com", the sandbox host, or a test's fake
  std::string topic;     // the configured bundle id
};

// Reads the signing key of the settings. `base_url` empty: the production or sandbox host, as the
// settings choose. The error is "Failed to open APNs key file: {}" or "Failed to create APNs
// client: {}".
tl::expected<ApnsClient, std::string> build_apns_client(const config::ApnsConfig& settings, std::string base_url);

// The provider token for the authorization header, renewed when it has grown old.
Result<std::string> apns_bearer(const ApnsClient& client);

// One push of `payload` to one device: APNs's answer, whatever its status, or the failure to reach
// it. The device token is one path segment, percent-encoded, whatever it holds.
boost::asio::awaitable<Result<http_client::Response>> post_apns(const ApnsClient& client, const std::string& bearer,
                                                                std::string_view device_token, std::string payload,
                                                                std::chrono::milliseconds timeout);

// The alert of the test notification: `title` and `body`, badge 1, the default sound.
std::string apns_test_payload(std::string_view title, std::string_view body);

// How long one push of a test notification may take.
inline constexpr std::chrono::seconds kApnsTestTimeout{20};

// Sends the test notification to one device. Only status 200 is a success; the failure is
// "APNs error: " and what went wrong. Logs the send and APNs's answer, never a failure.
boost::asio::awaitable<Result<void>> send_apns_to_token(const ApnsClient& client, std::string_view device_token,
                                                        std::string_view title, std::string_view body);

// At most the first 20 characters of a device token, for the log.
std::string token_prefix(std::string_view device_token);

}  // namespace quorindale::alerting
