/*
 * Builds authenticated requests to a Kopia server, sends them and reads the JSON answers into
 * records. The plain reads all run through `get_record`, which fetches the body and parses it; the
 * snapshot list adds a second step that picks the reading by the shape of the value, and the
 * trigger sends its own POST. Failures travel as ready text in the `Outcome`, and those of
 * transport and parsing are logged where they arise, so callers need not log them again.
 */
#include "kopia/client.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/secret_crypto.hpp"
#include "core/url.hpp"
#include "http_client/client.hpp"

namespace quorindale::kopia {

namespace asio = boost::asio;

namespace {

// What a failed read of an answer body says: the kind of failure, not the reader's detail.
constexpr std::string_view kDecodeFailure = "error decoding response body";

// Every request of this client starts here, which is what gives each one the time limit and the
// credentials. The caller adds a body and its content type where needed.
http_client::Request request_for(const KopiaClient& client, std::string method, std::string url) {
  http_client::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.timeout = kKopiaTimeout;
  req.headers.emplace_back("Authorization", basic_authorization(client.username, client.password));
  return req;
}

// One GET of base URL + path; the body as text, or the logged transport failure.
asio::awaitable<Outcome<std::string>> get_body(const KopiaClient& client, const std::string& path_and_query) {
  auto pending = http_client::perform(request_for(client, "GET", client.base_url + path_and_query));
  auto reply = co_await std::move(pending);
  if (!reply) {
    logging::logger(kKopiaLogTarget)->error("Kopia HTTP request failed: {}", reply.error().message);
    co_return tl::unexpected("Kopia request failed: " + reply.error().message);
  }
  co_return std::move(reply->body);
}

// Logs the failure and returns its text. The `void` outcome serves only to carry the error, which
// `get_record` moves into an outcome of its own type.
Outcome<void> parse_failure() {
  logging::logger(kKopiaLogTarget)->error("Failed to parse Kopia response: {}", kDecodeFailure);
  return tl::unexpected("Failed to parse Kopia response: " + std::string(kDecodeFailure));
}

template <class T>
asio::awaitable<Outcome<T>> get_record(const KopiaClient& client, const std::string& path) {
  auto body = co_await get_body(client, path);
  // Already logged by `get_body`, so it is passed on as it is.
  if (!body) co_return tl::unexpected(std::move(body.error()));
  auto record = json::read<T>(*body);
  // The parser's own detail is dropped here: both the log and the caller get the fixed text.
  if (!record) co_return tl::unexpected(parse_failure().error());
  co_return std::move(*record);
}

}  // namespace

KopiaClient new_kopia_client(std::string_view url, std::string username, std::string password) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // The API paths begin with a slash, so the base must end without one: "base//" becomes "base",
  // and the status URL "base/api/v1/repo/status". A URL of slashes alone becomes empty.
  return KopiaClient{std::string(url), std::move(username), std::move(password)};
}

Outcome<KopiaClient> kopia_client_for_server(const entity::KopiaServer& row,
                                             const std::shared_ptr<const crypto::Key>& credential_key) {
  std::string password = row.password;
  // Without a key the stored value is used as the password unchanged.
  if (credential_key) {
    auto plain = secret_crypto::decrypt_secret(row.password, *credential_key);
    if (!plain) return tl::unexpected("decrypt: " + plain.error().message);
    password = std::move(*plain);
  }
  return new_kopia_client(row.url, row.username, std::move(password));
}

std::string basic_authorization(std::string_view username, std::string_view password) {
  std::string pair;
  pair.reserve(username.size() + 1 + password.size());
  pair.append(username).append(":").append(password);
  // The encoder takes bytes, so the text is viewed as such without a copy; `pair` must outlive the
  // span. User "a" with password "b" gives "a:b" and so "Basic YTpi".
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pair.data());
  return "Basic " + crypto::base64_encode(std::span<const std::uint8_t>(bytes, pair.size()));
}

asio::awaitable<Outcome<KopiaStatusResponse>> get_status(const KopiaClient& client) {
  const std::string path = "/api/v1/repo/status";
  co_return co_await get_record<KopiaStatusResponse>(client, path);
}

asio::awaitable<Outcome<KopiaSourcesResponse>> list_sources(const KopiaClient& client) {
  const std::string path = "/api/v1/sources";
  co_return co_await get_record<KopiaSourcesResponse>(client, path);
}

asio::awaitable<Outcome<KopiaTaskListResponse>> list_tasks(const KopiaClient& client) {
  const std::string path = "/api/v1/tasks";
  co_return co_await get_record<KopiaTaskListResponse>(client, path);
}

asio::awaitable<Outcome<KopiaSnapshotsResponse>> list_snapshots(const KopiaClient& client,
                                                                const KopiaSource& source) {
  // The values are encoded one by one, before they are joined: a "&" inside a path would otherwise
  // end the parameter early.
  const std::string query = "/api/v1/snapshots?host=" + url::percent_encode(source.host) +
                      "&userName=" + url::percent_encode(source.user_name) + "&path=" + url::percent_encode(source.path);
  // Read as a plain value first: its shape decides how it is read, and a repeated key keeps its
  // last value instead of failing the answer.
  auto value = co_await get_record<AnyJson>(client, query);
  // Transport and parse failures were logged on the way here; the shape errors below are returned
  // without a log entry.
  if (!value) co_return tl::unexpected(std::move(value.error()));
  const boost::json::value& v = value->value;
  // A bare array is wrapped, so callers see the same record for both shapes.
  if (v.is_array()) {
    auto list = json::from_value<std::vector<KopiaSnapshot>>(v);
    if (!list) co_return tl::unexpected("Failed to parse snapshots array: " + list.error().message_with_path());
    co_return KopiaSnapshotsResponse{std::move(*list)};
  }
  // The key is checked first, so that an object without "snapshots" falls through to the empty
  // list at the end instead of being read as the record.
  if (v.is_object() && v.get_object().contains("snapshots")) {
    auto whole = json::from_value<KopiaSnapshotsResponse>(v);
    if (!whole) co_return tl::unexpected("Failed to parse snapshots response: " + whole.error().message_with_path());
    co_return std::move(*whole);
  }
  co_return KopiaSnapshotsResponse{std::vector<KopiaSnapshot>{}};
}

asio::awaitable<Outcome<AnyJson>> trigger_snapshot(const KopiaClient& client, const KopiaSource& source) {
  // Does not go through `get_record`, which sends GET requests only and logs other texts.
  auto req = request_for(client, "POST", client.base_url + "/api/v1/sources/upload");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = json::write(source);  // {"host":..,"userName":..,"path":..}
  auto pending = http_client::perform(std::move(req));
  auto reply = co_await std::move(pending);
  auto log = logging::logger(kKopiaLogTarget);
  if (!reply) {
    log->error("Kopia trigger snapshot failed: {}", reply.error().message);
    co_return tl::unexpected("Kopia request failed: " + reply.error().message);
  }
  // Any JSON value is accepted, but an empty body is not JSON and ends as a parse failure,
  // although the request did reach the server.
  auto value = json::read<AnyJson>(reply->body);
  if (!value) {
    log->error("Failed to parse Kopia trigger response: {}", kDecodeFailure);
    co_return tl::unexpected("Failed to parse Kopia response: " + std::string(kDecodeFailure));
  }
  co_return std::move(*value);
}

}  // namespace quorindale::kopia
