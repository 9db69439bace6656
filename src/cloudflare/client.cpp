/*
 * Calls the Cloudflare REST API with a bearer token and turns each answer into a value or a single
 * error text. The public functions build a call from method, path, query and optional JSON body;
 * send_raw performs it, request_envelope parses and judges the answer, and thin layers above that
 * gather pages, hand out the result or drop it. The functions that send are coroutines taking the
 * client by reference and ids as views, so the caller must keep both alive until the awaited call
 * has finished.
 */
#include "cloudflare/client.hpp"

#include "state/app_state.hpp"
#include "state/config.hpp"
#include "state/endpoints.hpp"
#include "core/url.hpp"
#include "http_client/client.hpp"

namespace quorindale::cloudflare {

namespace asio = boost::asio;

namespace {

// Each set holds the error prefixes in the order of the stages that can fail: sending, parsing,
// and an answer that reports no success. The values are positional, so swapping two would still
// compile but mislabel errors.
constexpr CfMessages kZoneListing{"Cloudflare API request failed: ", "Failed to parse Cloudflare response: ",
                                  "Cloudflare API error: "};
constexpr CfMessages kDnsListing{"Cloudflare DNS request failed: ", "Failed to parse DNS response: ",
                                 "Cloudflare DNS API error: "};
constexpr CfMessages kDnsCreate{"Cloudflare DNS create failed: ", "Failed to parse DNS create response: ",
                                "Cloudflare DNS create error: "};
constexpr CfMessages kDnsUpdate{"Cloudflare DNS update failed: ", "Failed to parse DNS update response: ",
                                "Cloudflare DNS update error: "};
constexpr CfMessages kPurge{"Cloudflare purge request failed: ", "Failed to parse purge response: ",
                            "Cloudflare purge error: "};
constexpr CfMessages kDevMode{"Cloudflare dev mode request failed: ", "Failed to parse dev mode response: ",
                              "Cloudflare dev mode error: "};
constexpr CfMessages kSecurityLevel{"Cloudflare security level request failed: ",
                                    "Failed to parse security level response: ", "Cloudflare security level error: "};
constexpr CfMessages kPause{"Cloudflare pause request failed: ", "Failed to parse pause response: ",
                            "Cloudflare pause error: "};

// Sets only how many requests the zone listing takes, not how many zones it returns: 120 zones
// come in three pages.
constexpr std::uint32_t kZonesPerPage = 50;
constexpr std::uint32_t kRecordsPerPage = 100;

std::string with(std::string_view prefix, std::string_view detail) {
  std::string text(prefix);
  text.append(detail);
  return text;
}

// The id is encoded here, because send_raw joins the path to the base URL as it stands.
std::string zone_path(std::string_view zone_id) { return "/zones/" + path_segment(zone_id); }

// The request procedure for an envelope type: body read as E, `success` judged.
template <class E>
asio::awaitable<Outcome<E>> request_envelope(const CloudflareClient& client, CfCall call, CfMessages messages) {
  // Only a failed exchange ends here. send_raw does not look at the HTTP status, so an error
  // answer with a JSON body goes on to the parser and its own messages reach the caller.
  auto body = co_await send_raw(client, std::move(call), messages.request_failed);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  auto envelope = json::read<E>(*body);
  if (!envelope) co_return tl::unexpected(with(messages.parse_failed, envelope.error().message_with_path()));
  // With an empty error list the text is just the prefix, for example "Cloudflare API error: ".
  if (!envelope->success)
    co_return tl::unexpected(with(messages.api_error, join_messages(collect_cf_error_messages(envelope->errors))));
  co_return std::move(*envelope);
}

// Every page of a listing, one after another; `per_page` and `page` follow the given pairs.
template <class T>
asio::awaitable<Outcome<std::vector<T>>> list_all_pages(const CloudflareClient& client, std::string path,
                                                        std::vector<std::pair<std::string, std::string>> query,
                                                        std::uint32_t per_page, CfMessages messages) {
  // Grows over the pages; an error on a later page returns that error alone and discards what was
  // gathered.
  std::vector<T> all;
  for (std::uint32_t page = 1;; ++page) {
    // Path and query are copied for each page, since the call is moved away when sent and the next
    // page needs them again.
    CfCall call{"GET", path, query, std::nullopt};
    call.query.insert(call.query.begin(), {"per_page", std::to_string(per_page)});
    call.query.emplace_back("page", std::to_string(page));
    auto answer = co_await request_envelope<CfListResponse<T>>(client, std::move(call), messages);
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    // A page without a result adds nothing but does not end the loop; only the page count below
    // does.
    if (answer->result) {
      for (auto& item : *answer->result) all.push_back(std::move(item));
    }
    // Pages count from 1. With total_pages 3 the loop stops after page 3; with 0, or with no
    // paging details at all, it stops after the first request.
    if (!answer->result_info || page >= answer->result_info->total_pages) break;
  }
  co_return all;
}

// For calls where only success matters. The test is on the outcome, not on the optional inside it,
// so a successful answer with a null result still counts as done.
asio::awaitable<Outcome<void>> request_done(const CloudflareClient& client, CfCall call, CfMessages messages) {
  auto answer = co_await request_one(client, std::move(call), messages);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return Outcome<void>{};
}

// The default is the whole request: a PurgeBody written as it stands asks for everything in the
// zone's cache to be purged. Boost.Describe reports only the members named in the macro, so a new
// field in any of these body structs must be listed there too.
struct PurgeBody {
  bool purge_everything = true;
};
BOOST_DESCRIBE_STRUCT(PurgeBody, (), (purge_everything))

struct ValueBody {
  std::string value;
};
BOOST_DESCRIBE_STRUCT(ValueBody, (), (value))

struct PausedBody {
  bool paused = false;
};
BOOST_DESCRIBE_STRUCT(PausedBody, (), (paused))

struct CreateRecordBody {
  std::string type_;
  std::string name;
  std::string content;
  bool proxied = false;
  std::int64_t ttl = 1;  // automatic
};
BOOST_DESCRIBE_STRUCT(CreateRecordBody, (), (type_, name, content, proxied, ttl))

struct UpdateRecordBody {
  // Holds just the fields that change; as it is sent with PATCH, the record's name, type and ttl
  // are left alone.
  std::string content;
  bool proxied = false;
};
BOOST_DESCRIBE_STRUCT(UpdateRecordBody, (), (content, proxied))

}  // namespace

// Every client made here gets the same timeout, which send_raw then puts on each request.
CloudflareClient new_cloudflare_client(std::string api_token, std::string base_url) {
  return CloudflareClient{std::move(base_url), std::move(api_token), kCloudflareTimeout};
}

// Empty when there is no configuration or it has no Cloudflare section, so callers must test the
// result before use. Without an endpoint table the base URL falls back to the default in
// OutsideEndpoints.
std::optional<CloudflareClient> configured_cloudflare_client(const AppState& st) {
  if (!st.config || !st.config->cloudflare) return std::nullopt;
  std::string base = st.endpoints ? st.endpoints->cloudflare_api : OutsideEndpoints{}.cloudflare_api;
  return new_cloudflare_client(st.config->cloudflare->api_token, std::move(base));
}

std::string path_segment(std::string_view id) { return url::percent_encode(id); }

// Keeps one text per error, in order, even if a message is empty.
std::vector<std::string> collect_cf_error_messages(const std::vector<CfError>& errors) {
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const auto& e : errors) texts.push_back(e.message);
  return texts;
}

// Works on untyped JSON, so each step is checked: a value that is no object, lacks "message" or
// holds a non-string there gives nothing instead of throwing.
std::optional<std::string> graphql_error_message(const boost::json::value& error) {
  const auto* obj = error.if_object();
  if (!obj) return std::nullopt;
  const auto* message = obj->if_contains("message");
  if (!message || !message->is_string()) return std::nullopt;
  return std::string(message->get_string());
}

// Entries without a usable message are skipped, so the list can be shorter than the input, and
// even empty when there were errors.
std::vector<std::string> collect_graphql_error_messages(const boost::json::array& errors) {
  std::vector<std::string> texts;
  for (const auto& e : errors) {
    if (auto text = graphql_error_message(e)) texts.push_back(std::move(*text));
  }
  return texts;
}

// The separator goes before every text but the first: "a" and "b" give "a, b", and an empty list
// gives an empty string.
std::string join_messages(const std::vector<std::string>& texts) {
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += ", ";
    joined += texts[i];
  }
  return joined;
}

// Returns the body text unparsed. The caller supplies the prefix for a failed exchange, so the
// same transport error reads differently for each operation.
asio::awaitable<Outcome<std::string>> send_raw(const CloudflareClient& client, CfCall call,
                                               std::string_view request_failed) {
  http_client::Request req;
  req.method = std::move(call.method);
  req.url = client.base_url + call.path;
  for (std::size_t i = 0; i < call.query.size(); ++i) {
    // The first pair opens the query and later ones extend it: per_page 50 and page 2 become
    // "?per_page=50&page=2". An empty query leaves the URL without a question mark.
    req.url += i ? '&' : '?';
    req.url += url::percent_encode(call.query[i].first) + "=" + url::percent_encode(call.query[i].second);
  }
  req.timeout = client.timeout;
  req.headers.emplace_back("Authorization", "Bearer " + client.api_token);
  // The content type is sent only along with a body, so the GET listings carry neither.
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*call.body);
  }
  auto pending = http_client::perform(std::move(req));
  auto reply = co_await std::move(pending);
  if (!reply) co_return tl::unexpected(with(request_failed, reply.error().message));
  co_return std::move(reply->body);
}

// Two layers of absence: the outcome holds an error if the call failed, while an empty optional
// means it succeeded without a result.
asio::awaitable<Outcome<std::optional<boost::json::value>>> request_one(const CloudflareClient& client, CfCall call,
                                                                        CfMessages messages) {
  auto answer = co_await request_envelope<CfResponse>(client, std::move(call), messages);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return std::move(answer->result);
}

asio::awaitable<Outcome<std::vector<CfZone>>> list_zones(const CloudflareClient& client) {
  std::string path = "/zones";
  std::vector<std::pair<std::string, std::string>> query;
  co_return co_await list_all_pages<CfZone>(client, std::move(path), std::move(query), kZonesPerPage, kZoneListing);
}

asio::awaitable<Outcome<std::vector<CfDnsRecord>>> list_dns_records(const CloudflareClient& client,
                                                                    std::string_view zone_id,
                                                                    std::optional<std::string> type) {
  // One page, the first, of at most kRecordsPerPage records: the request names no page.
  CfCall call{"GET", zone_path(zone_id) + "/dns_records", {{"per_page", std::to_string(kRecordsPerPage)}}, std::nullopt};
  // Without a type, records of all types are listed; the filter is applied by the server, before
  // the page limit counts.
  if (type) call.query.emplace_back("type", std::move(*type));
  auto answer = co_await request_envelope<CfListResponse<CfDnsRecord>>(client, std::move(call), kDnsListing);
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  // A missing result becomes an empty list, so callers see "no records" and not an error.
  co_return answer->result ? std::move(*answer->result) : std::vector<CfDnsRecord>{};
}

asio::awaitable<Outcome<void>> create_dns_record(const CloudflareClient& client, std::string_view zone_id,
                                                 const NewDnsRecord& record) {
  // The ttl is fixed at 1 here, so the given record has no say in it.
  CreateRecordBody body{record.type_, record.name, record.content, record.proxied, 1};
  CfCall call{"POST", zone_path(zone_id) + "/dns_records", {}, json::write(body)};
  co_return co_await request_done(client, std::move(call), kDnsCreate);
}

asio::awaitable<Outcome<void>> update_dns_record(const CloudflareClient& client, std::string_view zone_id,
                                                 std::string_view record_id, std::string_view content, bool proxied) {
  UpdateRecordBody body{std::string(content), proxied};
  // Both ids go into the path and each is encoded on its own, which keeps the slashes between them
  // as separators.
  CfCall call{"PATCH", zone_path(zone_id) + "/dns_records/" + path_segment(record_id), {}, json::write(body)};
  co_return co_await request_done(client, std::move(call), kDnsUpdate);
}

asio::awaitable<Outcome<void>> purge_zone_cache(const CloudflareClient& client, std::string_view zone_id) {
  CfCall call{"POST", zone_path(zone_id) + "/purge_cache", {}, json::write(PurgeBody{})};
  co_return co_await request_done(client, std::move(call), kPurge);
}

asio::awaitable<Outcome<void>> set_development_mode(const CloudflareClient& client, std::string_view zone_id,
                                                    bool enabled) {
  // The setting takes the words "on" and "off", not a JSON boolean.
  CfCall call{"PATCH", zone_path(zone_id) + "/settings/development_mode", {},
              json::write(ValueBody{enabled ? "on" : "off"})};
  co_return co_await request_done(client, std::move(call), kDevMode);
}

asio::awaitable<Outcome<void>> set_security_level(const CloudflareClient& client, std::string_view zone_id,
                                                  std::string_view level) {
  // The level is passed on unchecked; a value the API refuses comes back as a security level
  // error.
  CfCall call{"PATCH", zone_path(zone_id) + "/settings/security_level", {}, json::write(ValueBody{std::string(level)})};
  co_return co_await request_done(client, std::move(call), kSecurityLevel);
}

asio::awaitable<Outcome<void>> set_zone_paused(const CloudflareClient& client, std::string_view zone_id, bool paused) {
  // Pausing is a property of the zone itself, so the PATCH goes to the zone's own path and not
  // below /settings, and the value is a real boolean.
  CfCall call{"PATCH", zone_path(zone_id), {}, json::write(PausedBody{paused})};
  co_return co_await request_done(client, std::move(call), kPause);
}

}  // namespace quorindale::cloudflare
