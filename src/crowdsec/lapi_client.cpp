// The LAPI client: watcher login and bearer token, authenticated requests with one renewal after a
// 401, cached reads, and the decision changes.
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "core/fan_out.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "crowdsec/crowdsec.hpp"
#include "crowdsec/stepper.hpp"
#include "crowdsec/tables.hpp"
#include "http/message.hpp"
#include "http_client/client.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

namespace {

constexpr std::chrono::milliseconds kLapiTimeout{15000};
constexpr std::string_view kUserAgent = "quorindale-server/0.1.250";
constexpr auto kTokenMargin = std::chrono::seconds(300);
constexpr auto kDefaultTokenLife = std::chrono::minutes(50);
constexpr std::string_view kAlertsPrefix = "GET:/v1/alerts";
constexpr std::string_view kDecisionsPrefix = "GET:/v1/decisions";

auto log() { return logging::logger(kClientLogTarget); }

struct LoginBody {
  std::string machine_id;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(LoginBody, (), (machine_id, password))

struct LoginResponse {
  std::optional<std::int64_t> code;
  std::optional<std::string> expire;
  std::optional<std::string> token;
};
BOOST_DESCRIBE_STRUCT(LoginResponse, (), (code, expire, token))

std::string form_encode(std::string_view text) {
  std::string encoded = url::percent_encode(text), out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

std::string with_query(std::string url, const QueryPairs& pairs) {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    url += i ? '&' : '?';
    url += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
  }
  return url;
}

http_client::Request base_request(const LapiClient& client, std::string method, std::string url) {
  http_client::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = kLapiTimeout;
  req.verify_tls = client.verify_tls;
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  return req;
}

bool success(int status) { return status >= 200 && status < 300; }

LapiError decode_failure(const json::ReadError& e, std::string_view body) {
  return LapiError::decode(e.message() + " (body " + std::to_string(body.size()) + " bytes, near col " +
                           std::to_string(e.column) + ": \u2026" + lapi_body_excerpt(body, e.column) + "\u2026)");
}

template <class T>
tl::expected<T, LapiError> decode_body(std::string_view body) {
  if (body.empty()) {
    auto empty = json::read<T>("[]");
    if (!empty) return tl::unexpected(LapiError::decode("empty body: " + empty.error().message()));
    return std::move(*empty);
  }
  auto value = json::read<T>(body);
  if (!value) return tl::unexpected(decode_failure(value.error(), body));
  return std::move(*value);
}

asio::awaitable<void> invalidate_reads(LapiClient& client) {
  co_await crowdsec_cache_invalidate(client.cache, kDecisionsPrefix);
  co_await crowdsec_cache_invalidate(client.cache, kAlertsPrefix);
}

// The body of an answer to a change, as text for its error.
LapiError change_failure(const LapiAnswer& answer) {
  return LapiError::status_error(static_cast<std::uint16_t>(answer.status), utf8::decode_lossy(answer.body));
}

// Login under the held token lock.
asio::awaitable<tl::expected<LapiToken, LapiError>> lapi_login_exchange(LapiClient& client) {
  auto target = join_lapi_url(client.base_url, "/v1/watchers/login");
  auto body = json::write(LoginBody{client.machine_id, client.password});
  log()->debug("crowdsec lapi login request target={} machine_id={} machine_id_len={} password_len={}", target,
               client.machine_id, client.machine_id.size(), client.password.size());
  auto req = base_request(client, "POST", target);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.body = std::move(body);
  auto answer = co_await http_client::perform(std::move(req));
  if (!answer) co_return tl::unexpected(LapiError::http(answer.error().message));
  auto text = utf8::decode_lossy(answer->body);
  if (!success(answer->status)) {
    log()->debug("crowdsec lapi login response status={} body={}", answer->status, text);
    co_return tl::unexpected(LapiError::status_error(static_cast<std::uint16_t>(answer->status), std::move(text)));
  }
  log()->debug("crowdsec lapi login response status={}", answer->status);
  auto login = json::read<LoginResponse>(answer->body);
  if (!login) co_return tl::unexpected(LapiError::decode("login: " + login.error().message()));
  if (!login->token) co_return tl::unexpected(LapiError::decode("login: missing token"));
  std::optional<Timestamp> expires;
  if (login->expire) expires = parse_rfc3339(*login->expire);
  auto expires_at = expires ? *expires : now_utc() + kDefaultTokenLife;
  log()->debug("crowdsec lapi login ok code={} expire={}", login->code.value_or(0), format_rfc3339(expires_at));
  co_return LapiToken{std::move(*login->token), expires_at};
}

}  // namespace

std::string LapiError::display() const {
  switch (kind) {
    case Kind::Disabled: return "CrowdSec integration is disabled";
    case Kind::Http: return "HTTP error: " + text;
    case Kind::Status: {
      auto phrase = http::reason_phrase(status);
      return "LAPI returned " + std::to_string(status) + " " +
             (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase)) + ": " + text;
    }
    case Kind::Decode: return "Invalid LAPI response: " + text;
  }
  return text;
}

ErrorReply lapi_error_into_response(LapiError error) {
  switch (error.kind) {
    case LapiError::Kind::Disabled: return {503, "CrowdSec disabled"};
    case LapiError::Kind::Http: return {502, "LAPI HTTP error: " + error.text};
    case LapiError::Kind::Status:
      return {error.status == 404 ? 404 : 502, "LAPI " + std::to_string(error.status) + ": " + error.text};
    case LapiError::Kind::Decode: return {502, "LAPI decode error: " + error.text};
  }
  return {502, error.text};
}

std::string lapi_body_excerpt(std::string_view body, std::size_t column) {
  std::size_t c = column == 0 ? 0 : column - 1;
  c = std::min(c, body.size());
  std::size_t start = c < 120 ? 0 : c - 120;
  std::size_t end = std::min(c + 120, body.size());
  return utf8::decode_lossy(body.substr(start, end - start));
}

tl::expected<LapiClientPtr, LapiError> build_lapi_client(std::string base_url, std::string machine_id,
                                                         std::string password, bool verify_tls) {
  if (!verify_tls) log()->warn("CrowdSec LAPI TLS verification disabled for {} \u2014 vulnerable to MITM", base_url);
  auto client = std::make_shared<LapiClient>();
  client->base_url = std::move(base_url);
  client->machine_id = std::move(machine_id);
  client->password = std::move(password);
  client->verify_tls = verify_tls;
  return client;
}

asio::awaitable<tl::expected<std::string, LapiError>> lapi_token(LapiClient& client) {
  auto lock_holder = client.token_lock;  // the lock outlives a client released meanwhile
  auto permit = co_await lock_holder->acquire();
  if (client.token && now_utc() + kTokenMargin < client.token->expires_at) co_return client.token->token;
  auto fresh = co_await lapi_login_exchange(client);
  if (!fresh) co_return tl::unexpected(std::move(fresh.error()));
  client.token = std::move(*fresh);
  co_return client.token->token;
}

asio::awaitable<void> lapi_invalidate_token(LapiClient& client) {
  auto lock_holder = client.token_lock;
  auto permit = co_await lock_holder->acquire();
  client.token.reset();
}

asio::awaitable<tl::expected<void, LapiError>> lapi_test_login(LapiClient& client) {
  co_await lapi_invalidate_token(client);
  auto token = co_await lapi_token(client);
  if (!token) co_return tl::unexpected(std::move(token.error()));
  co_return tl::expected<void, LapiError>{};
}

std::string join_lapi_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::string lapi_cache_key(std::string_view method, std::string_view path, const QueryPairs& pairs) {
  std::string key = std::string(method) + ":" + std::string(path);
  if (pairs.empty()) return key;
  std::vector<std::string> written;
  for (const auto& [k, v] : pairs) written.push_back(k + "=" + v);
  std::stable_sort(written.begin(), written.end());
  key += '?';
  for (std::size_t i = 0; i < written.size(); ++i) key += (i ? "&" : "") + written[i];
  return key;
}

asio::awaitable<tl::expected<LapiAnswer, LapiError>> lapi_send(LapiClient& client, std::string method,
                                                               std::string path, QueryPairs pairs,
                                                               std::optional<std::string> json_body) {
  auto url = with_query(join_lapi_url(client.base_url, path), pairs);
  auto send = [&](const std::string& token) -> asio::awaitable<tl::expected<LapiAnswer, LapiError>> {
    auto req = base_request(client, method, url);
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (json_body) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = *json_body;
    }
    auto answer = co_await http_client::perform(std::move(req));
    if (!answer) co_return tl::unexpected(LapiError::http(answer.error().message));
    co_return LapiAnswer{answer->status, std::move(answer->body)};
  };
  auto token = co_await lapi_token(client);
  if (!token) co_return tl::unexpected(std::move(token.error()));
  auto answer = co_await send(*token);
  if (!answer || answer->status != 401) co_return answer;
  log()->warn("crowdsec lapi 401, refreshing token");
  co_await lapi_invalidate_token(client);
  auto renewed = co_await lapi_token(client);
  if (!renewed) co_return tl::unexpected(std::move(renewed.error()));
  co_return co_await send(*renewed);
}

namespace {

// The body of a GET answered 2xx, or the error.
asio::awaitable<tl::expected<std::string, LapiError>> lapi_get(LapiClient& client, std::string path, QueryPairs pairs) {
  std::string method = "GET";
  std::optional<std::string> no_body;
  auto answer = co_await lapi_send(client, std::move(method), std::move(path), std::move(pairs), std::move(no_body));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (!success(answer->status)) {
    co_return tl::unexpected(
        LapiError::status_error(static_cast<std::uint16_t>(answer->status), utf8::decode_lossy(answer->body)));
  }
  co_return std::move(answer->body);
}

}  // namespace

asio::awaitable<tl::expected<std::string, LapiError>> lapi_get_cached(LapiClient& client, std::string path,
                                                                      QueryPairs pairs, std::chrono::nanoseconds ttl) {
  auto key = lapi_cache_key("GET", path, pairs);
  if (auto hit = co_await crowdsec_cache_get(client.cache, key, ttl)) co_return std::move(*hit);
  auto body = co_await lapi_get(client, std::move(path), std::move(pairs));
  if (!body) co_return tl::unexpected(std::move(body.error()));
  co_await crowdsec_cache_put(client.cache, std::move(key), *body);
  co_return std::move(*body);
}

tl::expected<std::vector<Alert>, LapiError> decode_lapi_alert_list(std::string_view body) {
  // The local API answers null, not [], when nothing matches.
  if (is_json_null(body)) return std::vector<Alert>{};
  return decode_body<std::vector<Alert>>(body);
}

tl::expected<Alert, LapiError> decode_lapi_alert(std::string_view body) { return decode_body<Alert>(body); }

namespace {

// The decisions of the alerts, alert after alert.
std::vector<Decision> decisions_of(std::vector<Alert> alerts) {
  std::vector<Decision> decisions;
  for (auto& alert : alerts) {
    for (auto& d : alert.decisions) decisions.push_back(std::move(d));
  }
  return decisions;
}

}  // namespace

asio::awaitable<tl::expected<std::vector<Decision>, LapiError>> lapi_list_decisions(LapiClient& client,
                                                                                    QueryPairs filters) {
  static constexpr std::string_view kKept[] = {"scope", "value", "since", "until", "limit", "origin",
                                               "scenarios_containing"};
  QueryPairs pairs{{"has_active_decision", "true"}};
  for (auto& pair : filters) {
    if (std::find(std::begin(kKept), std::end(kKept), pair.first) != std::end(kKept)) pairs.push_back(std::move(pair));
  }
  std::string path = "/v1/alerts";
  auto body = co_await lapi_get_cached(client, std::move(path), std::move(pairs), std::chrono::seconds(15));
  if (!body) co_return tl::unexpected(std::move(body.error()));
  auto alerts = decode_lapi_alert_list(*body);
  if (!alerts) co_return tl::unexpected(std::move(alerts.error()));
  co_return decisions_of(std::move(*alerts));
}

namespace {

asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> read_alert_list(LapiClient& client, QueryPairs pairs,
                                                                             std::chrono::nanoseconds ttl) {
  std::string path = "/v1/alerts";
  auto body = co_await lapi_get_cached(client, std::move(path), std::move(pairs), ttl);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  co_return decode_lapi_alert_list(*body);
}

}  // namespace

asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> lapi_list_alerts(LapiClient& client, QueryPairs pairs) {
  co_return co_await read_alert_list(client, std::move(pairs), std::chrono::seconds(30));
}

namespace {

// The local API (1.4) answers a list in pages of 100 of its own store, each page a query of its
// own over the filters evaluated afresh. A request for more than one page is unsafe: with "limit"
// 0 it counts the matches first and pages until it has that many, with a larger limit it pages
// until it has the limit, and when fewer match by the time it pages (a ban ended, a "since" bound
// moved past an alert, fewer matched than the limit) it pages on for ever, holding a core of the
// local API long after the client gave up. "limit" 0 over a large list also costs it time that
// grows with the square of the list (each page an offset into the whole), past the client's
// time-out at a few ten thousand alerts. So a list is read one page per request (limit 100), each
// a window of start times, as the PageStepper (crowdsec/stepper.hpp) says.

// A duration for the local API, to the microsecond (negative: after its now).
std::string duration_text(std::chrono::microseconds d) { return std::to_string(d.count()) + "us"; }

// One window's page of the alerts of `fixed`, never from the cache or into it.
asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> read_page(LapiClient& client, const QueryPairs& fixed,
                                                                       PageAsk ask) {
  QueryPairs pairs = fixed;
  pairs.emplace_back("limit", std::to_string(kLapiPage));
  if (ask.since) pairs.emplace_back("since", duration_text(*ask.since));
  if (ask.until) pairs.emplace_back("until", duration_text(*ask.until));
  if (ask.created_before) pairs.emplace_back("created_before", duration_text(*ask.created_before));
  if (ask.ascending) pairs.emplace_back("sort", "ASC");
  std::string path = "/v1/alerts";
  auto body = co_await lapi_get(client, std::move(path), std::move(pairs));
  if (!body) co_return tl::unexpected(std::move(body.error()));
  co_return decode_lapi_alert_list(*body);
}

// How far a read got, for the error that ends it: the list was not read whole.
std::string read_in_part(const PageStepper& stepper) {
  std::string text = "list read in part: " + std::to_string(stepper.pages()) + " pages, " +
                     std::to_string(stepper.alerts()) + " alerts, " + std::to_string(stepper.requests()) + " requests";
  if (stepper.reached()) text += ", down to the alerts started at " + format_rfc3339(*stepper.reached());
  return text;
}

LapiError page_failure(LapiError error, const PageStepper& stepper) {
  if (stepper.pages() == 0) return error;
  error.text += " (" + read_in_part(stepper) + ", before this page failed)";
  return error;
}

using PageAnswer = tl::expected<std::vector<Alert>, LapiError>;

// Windows asked for side by side, each answer in its window's place.
asio::awaitable<std::vector<PageAnswer>> read_pages(LapiClient& client, const QueryPairs& fixed,
                                                    std::vector<PageAsk> asks) {
  auto answers = std::make_shared<std::vector<PageAnswer>>(asks.size(), tl::unexpected(LapiError::http("not read")));
  if (asks.size() == 1) {
    (*answers)[0] = co_await read_page(client, fixed, asks[0]);
    co_return std::move(*answers);
  }
  std::vector<core::Job> jobs;
  // The call waits for every job, so the client and the filters outlive them.
  for (std::size_t i = 0; i < asks.size(); ++i) {
    jobs.push_back([&client, &fixed, answers, i, ask = asks[i]]() -> asio::awaitable<void> {
      (*answers)[i] = co_await read_page(client, fixed, ask);
    });
  }
  auto failed = [answers](std::size_t i, const std::string& what) {
    (*answers)[i] = tl::unexpected(LapiError::http(what));
  };
  co_await core::run_each_bounded(std::move(jobs), asks.size(), failed);
  co_return std::move(*answers);
}

PageEntries entries_of(const std::vector<Alert>& page) {
  PageEntries entries;
  entries.reserve(page.size());
  for (const auto& a : page) entries.push_back({a.id, parse_remote_time(a.start_at), parse_remote_time(a.created_at)});
  return entries;
}

// The alerts of `fixed` started within `floor` of the local API's now (all: none), merged by id;
// the read stops early once `enough` alerts are in, and fails once `deadline` has passed. Exact,
// within the bound of requests PageStepper states, or failed. Only the pages kept are held.
asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> read_by_windows(
    LapiClient& client, QueryPairs fixed, const ReadLimits& limits, std::size_t enough,
    std::optional<std::chrono::microseconds> floor) {
  PageStepper stepper(enough, floor);
  AlertMerge merged;
  // Answers the stepper holds for later, by the number of their request (at most kMostHeld).
  std::unordered_map<std::size_t, std::vector<Alert>> held;
  for (auto asks = stepper.next(now_utc()); !asks.empty(); asks = stepper.next(now_utc())) {
    if (limits.deadline && now_utc() >= *limits.deadline) {
      co_return tl::unexpected(LapiError::decode("the read passed its " + std::to_string(limits.allowed.count()) +
                                                 " s (" + read_in_part(stepper) + "); the next cycle reads again"));
    }
    auto answers = co_await read_pages(client, fixed, std::move(asks));
    // The first window is the one the read needs; one further down that failed is only lost.
    if (!answers[0]) co_return tl::unexpected(page_failure(std::move(answers[0].error()), stepper));
    std::vector<std::optional<PageEntries>> pages;
    for (const auto& a : answers) pages.push_back(a ? std::optional(entries_of(*a)) : std::nullopt);
    const auto kept = stepper.take(pages, now_utc());
    const std::size_t first = stepper.requests() - kept.size();
    for (const auto number : stepper.holding()) {
      if (number >= first) held.emplace(number, std::move(*answers[number - first]));
    }
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (kept[k]) merged.add(std::move(*answers[k]));
    }
    for (const auto number : stepper.kept_late()) {
      if (auto it = held.find(number); it != held.end()) merged.add(std::move(it->second));
    }
    std::erase_if(held, [&](const auto& entry) {
      const auto& still = stepper.holding();
      return std::find(still.begin(), still.end(), entry.first) == still.end();
    });
  }
  for (const auto& id : stepper.untimed()) {
    log()->warn("crowdsec lapi alert {} without a readable start_at, read with its page",
                id ? std::to_string(*id) : std::string("without an id"));
  }
  if (const auto& failure = stepper.failure()) {
    co_return tl::unexpected(LapiError::decode(*failure + " (" + read_in_part(stepper) + ")"));
  }
  co_return std::move(merged).take();
}

}  // namespace

void AlertMerge::add(std::vector<Alert> alerts) {
  for (auto& a : alerts) {
    if (!a.id) {
      alerts_.push_back(std::move(a));
      continue;
    }
    auto [at, fresh] = index_.try_emplace(*a.id, alerts_.size());
    if (fresh) {
      alerts_.push_back(std::move(a));
    } else {
      alerts_[at->second] = std::move(a);
    }
  }
}

asio::awaitable<tl::expected<std::vector<Alert>, LapiError>> lapi_list_recent_alerts(LapiClient& client,
                                                                                      std::chrono::minutes since,
                                                                                      ReadLimits limits) {
  auto alerts = co_await read_by_windows(client, {}, limits, kLapiAlertsBound, since);
  if (!alerts) co_return tl::unexpected(std::move(alerts.error()));
  // The newest first (the local API numbers its alerts as it stores them), the bound kept.
  std::stable_sort(alerts->begin(), alerts->end(),
                   [](const Alert& a, const Alert& b) { return a.id.value_or(0) > b.id.value_or(0); });
  if (alerts->size() > kLapiAlertsBound) alerts->resize(kLapiAlertsBound);
  co_return std::move(*alerts);
}

asio::awaitable<tl::expected<std::vector<Decision>, LapiError>> lapi_list_active_decisions(LapiClient& client,
                                                                                          ReadLimits limits) {
  // Every alert that carries an active decision, without the bound of the alert list, and as the
  // local API holds them now (never an earlier answer from the cache): the table holds every active
  // ban the local API holds.
  QueryPairs fixed{{"has_active_decision", "true"}};
  auto alerts = co_await read_by_windows(client, std::move(fixed), limits, std::numeric_limits<std::size_t>::max(),
                                         std::nullopt);
  if (!alerts) co_return tl::unexpected(std::move(alerts.error()));
  co_return decisions_of(std::move(*alerts));
}

asio::awaitable<tl::expected<Alert, LapiError>> lapi_get_alert(LapiClient& client, std::int64_t id) {
  std::string path = "/v1/alerts/" + std::to_string(id);
  QueryPairs none;
  auto body = co_await lapi_get_cached(client, std::move(path), std::move(none), std::chrono::seconds(60));
  if (!body) co_return tl::unexpected(std::move(body.error()));
  co_return decode_lapi_alert(*body);
}

asio::awaitable<tl::expected<void, LapiError>> lapi_add_decision(LapiClient& client, AddDecisionRequest request) {
  // Source and decision must describe one address or one range: a request naming both is refused
  // rather than half of it silently dropped.
  if (request.ip && request.range) {
    co_return tl::unexpected(LapiError::decode("add_decision: give either ip or range, not both"));
  }
  if (!request.ip && !request.range) co_return tl::unexpected(LapiError::decode("add_decision: ip or range required"));
  const std::string scope = request.ip ? "Ip" : "Range";
  const std::string value = request.ip ? *request.ip : *request.range;
  const std::string duration = request.duration.value_or("4h");
  const std::string type = request.type.value_or("ban");
  const std::string reason = request.reason.value_or("manual");
  const std::string now = format_rfc3339_offset(now_utc());

  boost::json::object decision{{"duration", duration}, {"origin", "quorindale"}, {"scenario", reason},
                               {"scope", scope},       {"simulated", false},     {"type", type},
                               {"value", value}};
  boost::json::object source{{"scope", scope}, {"value", value}};
  // The local API refuses an alert without capacity, leakspeed and simulated: a manual alert has
  // no bucket behind it, so the bucket members are zero and it is never simulated.
  boost::json::object alert;
  alert["capacity"] = 0;
  alert["created_at"] = now;
  alert["decisions"] = boost::json::array{decision};
  alert["events"] = boost::json::array{};
  alert["events_count"] = 1;
  alert["leakspeed"] = "0";
  alert["machine_id"] = "quorindale";
  alert["message"] = reason;
  alert["scenario"] = "manual '" + type + "' from Quorindale";
  alert["scenario_hash"] = "";
  alert["scenario_version"] = "";
  alert["simulated"] = false;
  alert["source"] = source;
  alert["start_at"] = now;
  alert["stop_at"] = now;
  std::string body;
  json::Writer(body).json(boost::json::array{alert});

  std::string method = "POST", path = "/v1/alerts";
  QueryPairs none;
  std::optional<std::string> json_body = std::move(body);
  auto answer = co_await lapi_send(client, std::move(method), std::move(path), std::move(none), std::move(json_body));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (!success(answer->status)) co_return tl::unexpected(change_failure(*answer));
  co_await invalidate_reads(client);
  co_return tl::expected<void, LapiError>{};
}

asio::awaitable<tl::expected<void, LapiError>> lapi_delete_decision(LapiClient& client, std::int64_t id) {
  std::string method = "DELETE", path = "/v1/decisions/" + std::to_string(id);
  QueryPairs none;
  std::optional<std::string> no_body;
  auto answer = co_await lapi_send(client, std::move(method), std::move(path), std::move(none), std::move(no_body));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (!success(answer->status)) co_return tl::unexpected(change_failure(*answer));
  co_await invalidate_reads(client);
  co_return tl::expected<void, LapiError>{};
}

asio::awaitable<tl::expected<std::uint64_t, LapiError>> lapi_delete_decisions(LapiClient& client, QueryPairs filters) {
  std::string method = "DELETE", path = "/v1/decisions";
  std::optional<std::string> no_body;
  auto answer = co_await lapi_send(client, std::move(method), std::move(path), std::move(filters), std::move(no_body));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  if (!success(answer->status)) co_return tl::unexpected(change_failure(*answer));
  auto count = deleted_count(utf8::decode_lossy(answer->body));
  co_await invalidate_reads(client);
  co_return count;
}

std::uint64_t deleted_count(std::string_view answer) {
  // Read key by key, since a tree of the object would keep one of two "nbDeleted" and the answer
  // that repeats it says no count; other keys are skipped whatever they hold.
  std::optional<boost::json::value> found;
  {
    json::Reader r(answer);
    constexpr std::string_view kExpected = "struct DelResp";
    std::size_t values = 0;
    auto one_value = [&](json::Reader& in) {
      boost::json::value v;
      if (!in.read_json(v)) return false;
      if (++values == 1) found = std::move(v);
      return true;
    };
    bool read = r.peek() == '['
                    ? r.read_seq(kExpected, one_value)
                    : r.read_map(kExpected, [&](json::Reader& in, std::string&& key) {
                        return key == "nbDeleted" ? one_value(in) : in.skip();
                      });
    if (!read || !r.finish(json::Trailing::Reject) || values > 1) return 0;
  }
  if (!found) return 0;
  const boost::json::value* count = &*found;
  if (count->is_uint64()) return count->as_uint64();
  if (count->is_int64()) return count->as_int64() >= 0 ? static_cast<std::uint64_t>(count->as_int64()) : 0;
  if (count->is_string()) {
    std::string_view text(count->as_string());
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return n;
  }
  return 0;
}

}  // namespace quorindale::crowdsec
