#pragma once
// The Cloudflare API v4 client: built for one operation (one API request of ours, or one DNS step
// of a clone job) from the configured token, dropped at its end. Every call goes through one
// request procedure: base URL + path (identifiers percent-encoded as single segments) + query,
// `Authorization: Bearer <token>`, an optional JSON body, and the answer body read as Cloudflare's
// envelope whatever the HTTP status; the envelope's `success` alone decides. Each operation has its
// own three messages (request failed, answer unreadable, Cloudflare error); an error's detail is the
// `message` texts of its `errors` joined with ", ". Nothing is retried and nothing is logged here, so
// the token never reaches a log.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <tl/expected.hpp>

#include "core/json.hpp"

namespace quorindale {
struct AppState;
}

namespace quorindale::cloudflare {

template <class T>
using Outcome = tl::expected<T, std::string>;

inline constexpr std::chrono::seconds kCloudflareTimeout{30};

// ---- Wire types -------------------------------------------------------------------------------

struct CfError {
  std::int64_t code = 0;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(CfError, (), (code, message))

struct CfPlan {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(CfPlan, (), (name))

struct CfZone {
  std::string id;
  std::string name;
  std::string status;
  bool paused = false;
  std::int64_t development_mode = 0;  // Cloudflare's number, unchanged
  CfPlan plan;
};
BOOST_DESCRIBE_STRUCT(CfZone, (), (id, name, status, paused, development_mode, plan))

struct CfDnsRecord {
  std::string id;
  std::string type_;  // key "type"
  std::string name;
  std::string content;
  bool proxied = false;  // absent: not proxied
  std::optional<std::uint32_t> ttl;
};
BOOST_DESCRIBE_STRUCT(CfDnsRecord, (), (id, type_, name, content, proxied, ttl))
QUORINDALE_JSON_DEFAULTS(CfDnsRecord, proxied)

struct CfResultInfo {
  std::uint32_t page = 0;
  std::uint32_t total_pages = 0;
};
BOOST_DESCRIBE_STRUCT(CfResultInfo, (), (page, total_pages))

// The answer to a call with one result, held as a plain JSON value (absent or null: none).
struct CfResponse {
  bool success = false;
  std::optional<boost::json::value> result;
  std::vector<CfError> errors;
};
BOOST_DESCRIBE_STRUCT(CfResponse, (), (success, result, errors))

// The answer to a listing call: `result` absent or null reads as an empty page.
template <class T>
struct CfListResponse {
  bool success = false;
  std::optional<std::vector<T>> result;
  std::optional<CfResultInfo> result_info;
  std::vector<CfError> errors;
};
BOOST_DESCRIBE_STRUCT(CfListResponse<CfZone>, (), (success, result, result_info, errors))
BOOST_DESCRIBE_STRUCT(CfListResponse<CfDnsRecord>, (), (success, result, result_info, errors))

// ---- The client -------------------------------------------------------------------------------

struct CloudflareClient {
  std::string base_url;  // ends in /client/v4; paths are appended to it
  std::string api_token;
  std::chrono::milliseconds timeout = kCloudflareTimeout;  // whole request, connect to last byte
};

// Sends nothing. `base_url` is the v4 API base (AppState::endpoints->cloudflare_api).
CloudflareClient new_cloudflare_client(std::string api_token, std::string base_url);

// The client of the configured account, or none when the configuration has no [cloudflare]
// section; the base URL is the state's Cloudflare endpoint.
std::optional<CloudflareClient> configured_cloudflare_client(const AppState& st);

// What the routes answer when that section is missing.
inline constexpr std::string_view kNotConfigured =
    "Cloudflare is not configured. Add [cloudflare] section to config.toml";

// One identifier as a single path segment ("a/b?c" -> "a%2Fb%3Fc").
std::string path_segment(std::string_view id);

// The `message` of each error, in order.
std::vector<std::string> collect_cf_error_messages(const std::vector<CfError>& errors);
// The `message` member of a GraphQL error object, when it is a string.
std::optional<std::string> graphql_error_message(const boost::json::value& error);
std::vector<std::string> collect_graphql_error_messages(const boost::json::array& errors);
// Texts joined with ", ".
std::string join_messages(const std::vector<std::string>& texts);

// ---- The request procedure ----------------------------------------------------------------------

// The three message prefixes of one operation, each ending in ": ".
struct CfMessages {
  std::string_view request_failed;
  std::string_view parse_failed;
  std::string_view api_error;
};

struct CfCall {
  std::string method = "GET";
  std::string path;  // below the base URL, identifiers already encoded by path_segment
  std::vector<std::pair<std::string, std::string>> query;  // form-encoded, in this order
  std::optional<std::string> body;                         // JSON text, sent as application/json
};

// Steps shared by every call: build the URL and request, send it, and return the answer body of
// any status; a transport failure is `request_failed` + the client's description.
boost::asio::awaitable<Outcome<std::string>> send_raw(const CloudflareClient& client, CfCall call,
                                                      std::string_view request_failed);

// The full procedure for a call answered with a `CfResponse`: its `result` on success.
boost::asio::awaitable<Outcome<std::optional<boost::json::value>>> request_one(const CloudflareClient& client,
                                                                               CfCall call, CfMessages messages);

// ---- Operations -------------------------------------------------------------------------------

// Every zone of the account, 50 per page, page after page until `total_pages` (or a page without
// `result_info`). A failure on any page is the whole answer.
// "Cloudflare API request failed: {}", "Failed to parse Cloudflare response: {}",
// "Cloudflare API error: {}".
boost::asio::awaitable<Outcome<std::vector<CfZone>>> list_zones(const CloudflareClient& client);

// The DNS records of one zone: the first page of 100 only (a zone with 150 records gives 100),
// only those of `type` when given. "Cloudflare DNS request failed: {}", "Failed to parse DNS response:
// {}", "Cloudflare DNS API error: {}".
boost::asio::awaitable<Outcome<std::vector<CfDnsRecord>>> list_dns_records(
    const CloudflareClient& client, std::string_view zone_id, std::optional<std::string> type = std::nullopt);

struct NewDnsRecord {
  std::string type_;
  std::string name;
  std::string content;
  bool proxied = false;
};

// POST /zones/{zone}/dns_records with type, name, content, proxied and ttl 1 (automatic).
// "Cloudflare DNS create failed: {}", "Failed to parse DNS create response: {}",
// "Cloudflare DNS create error: {}".
boost::asio::awaitable<Outcome<void>> create_dns_record(const CloudflareClient& client, std::string_view zone_id,
                                                        const NewDnsRecord& record);

// PATCH /zones/{zone}/dns_records/{record} with content and proxied.
// "Cloudflare DNS update failed: {}", "Failed to parse DNS update response: {}",
// "Cloudflare DNS update error: {}".
boost::asio::awaitable<Outcome<void>> update_dns_record(const CloudflareClient& client, std::string_view zone_id,
                                                        std::string_view record_id, std::string_view content,
                                                        bool proxied);

// The zone switches, each one PATCH or POST with its own messages ("Cloudflare purge ...",
// "... dev mode ...", "... security level ...", "... pause ...").
boost::asio::awaitable<Outcome<void>> purge_zone_cache(const CloudflareClient& client, std::string_view zone_id);
boost::asio::awaitable<Outcome<void>> set_development_mode(const CloudflareClient& client, std::string_view zone_id,
                                                           bool enabled);
// `level` is "under_attack" or "medium".
boost::asio::awaitable<Outcome<void>> set_security_level(const CloudflareClient& client, std::string_view zone_id,
                                                         std::string_view level);
boost::asio::awaitable<Outcome<void>> set_zone_paused(const CloudflareClient& client, std::string_view zone_id,
                                                      bool paused);

}  // namespace quorindale::cloudflare
