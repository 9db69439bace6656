// The APNs sender: one HTTP/2 push per registered iOS device that may see the server, authenticated
// with an ES256 provider token.
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "alerting/queries.hpp"
#include "alerting/senders.hpp"
#include "app/config.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http_client/client.hpp"

namespace quorindale::alerting {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kApnsLogTarget = "quorindale_server::alerting::notifier::apns";

struct ApnsSigner {
  std::shared_ptr<EVP_PKEY> key;
  std::string key_id, team_id;
  std::mutex mu;
  std::string token;
  Timestamp issued{};

  // Apple accepts a provider token for an hour and refuses one refreshed more often than every 20
  // minutes: one token serves 40 minutes.
  Result<std::string> bearer() {
    std::lock_guard lock(mu);
    Timestamp now = now_utc();
    if (!token.empty() && now - issued < std::chrono::minutes(40)) return token;
    auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string header = boost::json::serialize(boost::json::object{{"alg", "ES256"}, {"kid", key_id}});
    std::string claims = boost::json::serialize(boost::json::object{{"iss", team_id}, {"iat", iat}});
    std::string input = crypto::base64url_encode(crypto::as_bytes(header)) + "." +
                        crypto::base64url_encode(crypto::as_bytes(claims));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t der_len = 0;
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
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)), ECDSA_SIG_free);
    if (!sig) return fail("could not sign the APNs provider token");
    std::vector<std::uint8_t> raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
    token = input + "." + crypto::base64url_encode(raw);
    issued = now;
    return token;
  }
};

}  // namespace

std::string apns_payload(const AlertNotification& n) {
  boost::json::object alert;
  alert["title"] = format_notification_title(n);
  alert["body"] = n.server_name + "\n" + format_metric_label(n) + ": " + format_value_text(n) + " (threshold: " +
                  format_threshold_text(n) + ")";
  boost::json::object aps;
  aps["alert"] = std::move(alert);
  if (!n.resolved) aps["badge"] = 1;
  aps["sound"] = n.severity == "critical" ? "critical.caf" : "default";
  aps["mutable-content"] = 1;
  boost::json::object top;
  top["aps"] = std::move(aps);
  top["rule_id"] = n.rule_id.to_string();
  top["server_id"] = n.server_id.to_string();
  return boost::json::serialize(top);
}

tl::expected<ChannelSender, NotifierError> make_apns_sender(db::Db db, const config::ApnsConfig& settings,
                                                            std::string base_url) {
  std::ifstream file(settings.key_path, std::ios::binary);
  if (!file) {
    return tl::unexpected(NotifierError{NotifierError::Kind::Configuration,
                                        "Failed to open APNs key file: " + text::os_error_text(errno)});
  }
  std::stringstream pem;
  pem << file.rdbuf();
  std::string pem_text = pem.str();
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size())), BIO_free_all);
  EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!raw || EVP_PKEY_base_id(raw) != EVP_PKEY_EC) {
    if (raw) EVP_PKEY_free(raw);
    return tl::unexpected(NotifierError{NotifierError::Kind::Configuration,
                                        "Failed to create APNs client: the key file holds no EC private key"});
  }
  auto signer = std::make_shared<ApnsSigner>();
  signer->key = std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free);
  signer->key_id = settings.key_id;
  signer->team_id = settings.team_id;
  if (base_url.empty()) {
    base_url = settings.environment == "sandbox" ? "https://api.sandbox.push.apple.com" : "https://api.push.apple.com";
  }

  ChannelSender s;
  s.channel_type = "mobile_push";
  s.send = [db, signer, base = std::move(base_url), topic = settings.bundle_id](
               const AlertNotification& n, const boost::json::value&) -> asio::awaitable<SendResult> {
    auto log = logging::logger(kApnsLogTarget);
    // Only the devices of people who may see the server.
    std::optional<Uuid> server;
    std::optional<Uuid> organization;
    if (!n.server_id.is_nil()) server = n.server_id;
    auto rows = co_await queries::find_push_tokens_for_server(db, server, organization);
    if (!rows) co_return send_failure(NotifierError::Kind::Send, "Failed to get tokens: " + rows.error().message);
    if (rows->empty()) {
      log->info("No iOS push tokens registered");
      co_return SendResult{};
    }
    auto bearer = signer->bearer();
    if (!bearer) co_return send_failure(NotifierError::Kind::Send, bearer.error().message);
    const std::string payload = apns_payload(n);
    std::vector<Uuid> reached;
    std::vector<std::string> to_disable;
    for (const auto& row : *rows) {
      http_client::Request req;
      req.method = "POST";
      req.url = base + "/3/device/" + row.token;
      req.http2 = true;
      req.timeout = kNotifierHttpTimeout;
      req.headers = {{"authorization", "bearer " + *bearer}, {"apns-topic", topic}, {"apns-priority", "10"},
                     {"content-type", "application/json"}};
      req.body = payload;
      auto r = co_await http_client::perform(std::move(req));
      if (!r) {
        log->error("Failed to send APNs notification: {}", r.error().message);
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
                text::log_safe(row.token.substr(0, std::min<std::size_t>(20, row.token.size()))));
      bool invalid = r->status == 400 || r->status == 410 || reason.find("BadDeviceToken") != std::string::npos ||
                     reason.find("Unregistered") != std::string::npos ||
                     reason.find("DeviceTokenNotForTopic") != std::string::npos;
      if (invalid) to_disable.push_back(row.token);
    }
    if (!reached.empty()) {
      auto used = co_await queries::mark_push_tokens_used(db, reached);
      if (!used) log->warn("Failed to update token last_used_at: {}", used.error().message);
    }
    for (const auto& token : to_disable) {
      auto off = co_await queries::disable_push_token(db, token);
      if (!off) log->warn("Failed to disable invalid token: {}", off.error().message);
    }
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
