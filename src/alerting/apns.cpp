// The APNs sender: one HTTP/2 push per registered iOS device that may see the server, authenticated
// with an ES256 provider token; and the single test push of the push routes.
#include "alerting/apns.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "alerting/queries.hpp"
#include "alerting/senders.hpp"
#include "state/config.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "http_client/client.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;

// Pushes alert notifications to iOS devices through APNs and sends the single test push.
// ApnsSigner signs and caches the provider token; build_apns_client loads its key and wraps it in
// an ApnsClient, whose copies share one signer and so one cached token. Both the alert sender and
// send_apns_to_token get a bearer first, then build a JSON payload, then call post_apns for each
// device. The alert sender also writes back to the database which tokens were reached and which
// are to be disabled, after its push loop has ended.
struct ApnsSigner {
  std::shared_ptr<EVP_PKEY> key;
  std::string key_id, team_id;
  std::mutex mu;
  std::string token;
  Timestamp issued{};

  // Apple accepts a provider token for an hour and refuses one refreshed more often than every 20
  // minutes: one token serves 40 minutes.
  Result<std::string> bearer() {
    // Held through the signing as well, so that two callers who find the token expired cannot both
    // sign a new one; the second waits and gets the first one's token.
    std::lock_guard lock(mu);
    Timestamp now = now_utc();
    // A token issued at 12:00:00 is still returned at 12:39:59; a call at 12:40:00 signs a new
    // one. The string is copied out while the lock is held.
    if (!token.empty() && now - issued < std::chrono::minutes(40)) return token;
    auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string header = boost::json::serialize(boost::json::object{{"alg", "ES256"}, {"kid", key_id}});
    std::string claims = boost::json::serialize(boost::json::object{{"iss", team_id}, {"iat", iat}});
    // The signed input is the encoded header, a dot and the encoded claims. The same string starts
    // the finished token, so it must not change between signing and line assembly.
    std::string input = crypto::base64url_encode(crypto::as_bytes(header)) + "." +
                        crypto::base64url_encode(crypto::as_bytes(claims));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t der_len = 0;
    // This first EVP_DigestSign passes no output buffer, so it only reports the largest size the
    // DER signature may have. The second call writes the signature and lowers der_len to its true
    // length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return fail("could not sign the APNs provider token");
    }
    std::vector<unsigned char> der(der_len);
    if (EVP_DigestSign(ctx.get(), der.data(), &der_len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return fail("could not sign the APNs provider token");
    }
    // JWS wants r || s, 32 bytes each, not the DER sequence.
    const unsigned char* p = der.data();
    // d2i_ECDSA_SIG advances the pointer it is given, which is why p is a separate copy of
    // der.data().
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
    if (!sig) return fail("could not sign the APNs provider token");
    std::vector<std::uint8_t> raw(64);
    // BN_bn2binpad fills up to 32 bytes with leading zeros, so a number that happens to need 31
    // bytes still ends at the right offset and s starts at byte 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
    // The token and its time are stored after every step that can return a failure, so a failed
    // signing leaves the old pair in place and the next call tries again.
    token = input + "." + crypto::base64url_encode(raw);
    issued = now;
    return token;
  }
};

namespace {

// The reason APNs gives in its answer body ({"reason":"BadDeviceToken"}), else the body itself.
std::string apns_reason(const std::string& body) {
  boost::system::error_code ec;
  // Parsing with an error code does not throw on malformed text, so a body that is not JSON falls
  // through to the last return and is shown as it came.
  auto doc = boost::json::parse(body, ec);
  if (!ec && doc.is_object()) {
    if (const auto* reason = doc.as_object().if_contains("reason"); reason && reason->is_string())
      return std::string(reason->as_string());
  }
  return body;
}

// A header value in the debug form the log shows: Some("...") for visible ASCII, else None.
std::string apns_id_text(const http_client::Response& r) {
  auto id = r.header("apns-id");
  if (!id) return "None";
  std::string out = "Some(\"";
  for (char c : *id) {
    // One unprintable byte turns the whole value into None. Bytes from 0x80 up fail whichever way
    // char is signed: as negative numbers under the first test, or as large ones under the second.
    if ((c < 0x20 || c > 0x7e) && c != '\t') return "None";
    // Quotes and backslashes get a backslash before them, so an id of a"b is shown as
    // Some("a\"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

// Counts characters by their first byte and takes the UTF-8 continuation bytes along, so the cut
// does not split a character. A text of 25 two-byte characters gives 20 characters in 40 bytes; a
// shorter text comes back whole.
std::string token_prefix(std::string_view device_token) {
  std::size_t end = 0;
  for (int chars = 0; end < device_token.size() && chars < 20; ++chars) {
    ++end;
    // Continuation bytes belong to the character before them.
    while (end < device_token.size() && (static_cast<unsigned char>(device_token[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(device_token.substr(0, end));
}

tl::expected<ApnsClient, std::string> build_apns_client(const config::ApnsConfig& settings, std::string base_url) {
  std::ifstream file(settings.key_path, std::ios::binary);
  // errno is read straight after the failed open, before another library call can overwrite it.
  if (!file) return tl::unexpected("Failed to open APNs key file: " + text::os_error_text(errno));
  std::stringstream pem;
  pem << file.rdbuf();
  std::string pem_text = pem.str();
  // The BIO reads pem_text in place without a copy. pem_text is declared before it and therefore
  // outlives it.
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), BIO_free_all);
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // An unreadable key and a readable key of another kind, such as RSA, get the same error. ES256
  // needs an elliptic curve key, so the mismatch is reported here instead of at the first push.
  if (!raw || EVP_PKEY_base_id(raw) != EVP_PKEY_EC) {
    if (raw) EVP_PKEY_free(raw);
    return tl::unexpected(std::string("Failed to create APNs client: the key file holds no EC private key"));
  }
  auto signer = std::make_shared<ApnsSigner>();
  // The shared pointer takes ownership of raw here; from now on nothing else may free it.
  signer->key = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  signer->key_id = settings.key_id;
  signer->team_id = settings.team_id;
  // A base_url given by the caller wins over the environment setting. Without one, exactly
  // "sandbox" selects the sandbox host and any other value the production host.
  if (base_url.empty()) {
    base_url = settings.environment == "sandbox" ? "https://api.sandbox.push.apple.com" : "https://api.push.apple.com";
  }
  return ApnsClient{std::move(signer), std::move(base_url), settings.bundle_id};
}

Result<std::string> apns_bearer(const ApnsClient& client) { return client.signer->bearer(); }

// The client, bearer and device token are taken by reference or view and read when the coroutine
// runs, so the caller must keep them alive until it is awaited. Both callers await it in the same
// expression.
asio::awaitable<Result<http_client::Response>> post_apns(const ApnsClient& client, const std::string& bearer,
                                                         std::string_view device_token, std::string payload,
                                                         std::chrono::milliseconds timeout) {
  http_client::Request req;
  req.method = "POST";
  // Registered tokens are whatever a phone (or anyone) sent: never let one reach another path.
  req.url = client.base_url + "/3/device/" + url::percent_encode(device_token);
  // APNs speaks HTTP/2 and does not take the request over HTTP/1.1.
  req.http2 = true;
  req.timeout = timeout;
  req.headers = {{"authorization", "bearer " + bearer}, {"apns-topic", client.topic}, {"apns-priority", "10"},
                 {"content-type", "application/json"}};
  req.body = std::move(payload);
  co_return co_await http_client::perform(std::move(req));
}

std::string apns_test_payload(std::string_view title, std::string_view body) {
  boost::json::object alert;
  alert["title"] = title;
  alert["body"] = body;
  boost::json::object aps;
  aps["alert"] = std::move(alert);
  aps["badge"] = 1;
  aps["sound"] = "default";
  aps["mutable-content"] = 0;
  boost::json::object top;
  top["aps"] = std::move(aps);
  return boost::json::serialize(top);
}

asio::awaitable<Result<void>> send_apns_to_token(const ApnsClient& client, std::string_view device_token,
                                                 std::string_view title, std::string_view body) {
  auto log = logging::logger(kApnsLogTarget);
  const std::string shown = token_prefix(device_token);
  log->info("Sending APNs notification to {} with topic {}", text::log_safe(shown), text::log_safe(client.topic));
  // The token is obtained before any connection is opened, so a signing failure is reported as
  // such and not as a network error.
  auto bearer = apns_bearer(client);
  if (!bearer) co_return fail("APNs error: Error creating a signature: " + bearer.error().message);
  std::string payload = apns_test_payload(title, body);
  auto r = co_await post_apns(client, *bearer, device_token, std::move(payload), kApnsTestTimeout);
  if (!r) {
    // The time-out gets its own text, with the limit in seconds: 20 gives "timed out after 20 s".
    // Other transport errors carry the client's message.
    if (r.error().kind == Error::Kind::Timeout) {
      co_return fail("APNs error: The request timed out after " + std::to_string(kApnsTestTimeout.count()) + " s");
    }
    co_return fail("APNs error: Error connecting to APNs: " + r.error().message);
  }
  if (r->status != 200) {
    co_return fail("APNs error: Notification was not accepted by APNs (reason: " + apns_reason(r->body) + ")");
  }
  log->info("APNs response: code={}, apns_id={}", r->status, text::log_safe(apns_id_text(*r)));
  co_return Result<void>{};
}

// Builds the alert's JSON: the text and presentation go under "aps", which iOS interprets, while
// the two ids sit beside it as custom data for the app.
std::string apns_payload(const AlertNotification& n) {
  boost::json::object alert;
  alert["title"] = format_notification_title(n);
  alert["body"] = n.server_name + "\n" + format_metric_label(n) + ": " + format_value_text(n) + " (threshold: " +
                  format_threshold_text(n) + ")";
  boost::json::object aps;
  aps["alert"] = std::move(alert);
  // A payload without a badge leaves the number on the app icon as it is, so a resolved alert does
  // not set it to 1 again.
  if (!n.resolved) aps["badge"] = 1;
  aps["sound"] = n.severity == "critical" ? "critical.caf" : "default";
  aps["mutable-content"] = 1;
  boost::json::object top;
  top["aps"] = std::move(aps);
  top["rule_id"] = n.rule_id.to_string();
  top["server_id"] = n.server_id.to_string();
  return boost::json::serialize(top);
}

// Reads the key once, when the sender is made, so a bad key file is a configuration error before
// any alert is sent.
tl::expected<ChannelSender, NotifierError> make_apns_sender(db::Db db, const config::ApnsConfig& settings,
                                                            std::string base_url) {
  auto client = build_apns_client(settings, std::move(base_url));
  if (!client) return tl::unexpected(NotifierError{NotifierError::Kind::Configuration, std::move(client.error())});

  ChannelSender s;
  s.channel_type = "mobile_push";
  // The coroutine reaches db and apns through the closure, so the ChannelSender must outlive each
  // send it has started.
  s.send = [db, apns = std::move(*client)](
               const AlertNotification& n, const boost::json::value&) -> asio::awaitable<SendResult> {
    auto log = logging::logger(kApnsLogTarget);
    // Only the devices of people who may see the server.
    std::optional<Uuid> server;
    std::optional<Uuid> organization;
    // A nil server id is handed to the query as no server at all, not as an id to look up.
    if (!n.server_id.is_nil()) server = n.server_id;
    auto rows = co_await queries::find_push_tokens_for_server(db, server, organization);
    if (!rows) co_return send_failure(NotifierError::Kind::Send, "Failed to get tokens: " + rows.error().message);
    if (rows->empty()) {
      log->info("No iOS push tokens registered");
      // Having nobody to notify counts as a success, so it is not retried as a failed delivery
      // would be.
      co_return SendResult{};
    }
    // One bearer serves the whole batch; if it cannot be signed, no device is tried.
    auto bearer = apns_bearer(apns);
    if (!bearer) co_return send_failure(NotifierError::Kind::Send, bearer.error().message);
    const std::string payload = apns_payload(n);
    std::vector<Uuid> reached;
    std::vector<std::string> to_disable;
    for (const auto& row : *rows) {
      auto r = co_await post_apns(apns, *bearer, row.token, payload, kNotifierHttpTimeout);
      if (!r) {
        log->error("Failed to send APNs notification: {}", r.error().message);
        // A transport error says nothing about the token, so the device is neither marked as used
        // nor queued for disabling, and the loop goes on to the next one.
        continue;
      }
      if (r->status == 200) {
        reached.push_back(row.id);
        continue;
      }
      std::string reason = r->body;
      log->error("Failed to send APNs notification: ResponseError {{ status: {}, reason: {} }}", r->status,
                 text::log_safe(reason));
      log->warn("APNs returned non-200 status: {} for token {}", r->status,
                text::log_safe(token_prefix(row.token)));
      // Besides the two statuses, the reason names are looked for in the raw body, whatever the
      // status. A 503 whose body names none of them leaves the token enabled for the next alert.
      bool invalid = r->status == 400 || r->status == 410 || reason.find("BadDeviceToken") != std::string::npos ||
                     reason.find("Unregistered") != std::string::npos ||
                     reason.find("DeviceTokenNotForTopic") != std::string::npos;
      if (invalid) to_disable.push_back(row.token);
    }
    if (!reached.empty()) {
      auto used = co_await queries::mark_push_tokens_used(db, reached);
      // The pushes have already gone out, so a failed bookkeeping write is logged and does not
      // change the result; the same holds for disabling below.
      if (!used) log->warn("Failed to update token last_used_at: {}", used.error().message);
    }
    for (const auto& token : to_disable) {
      auto off = co_await queries::disable_push_token(db, token);
      if (!off) log->warn("Failed to disable invalid token: {}", off.error().message);
    }
    // With three devices, one answering 200, one 410 and one unreachable, this logs 1/3, one token
    // has been disabled, and the send is a success.
    log->info("Sent APNs notification to {}/{} tokens", reached.size(), rows->size());
    // Every push failing is a failed delivery, to be retried; some devices reached is a delivery.
    if (reached.empty()) {
      co_return send_failure(NotifierError::Kind::Send,
                             "APNs delivery failed for all " + std::to_string(rows->size()) + " devices");
    }
    co_return SendResult{};
  };
  return s;
}

}  // namespace quorindale::alerting
