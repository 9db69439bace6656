// The client of the active CrowdSec server, built once per version of its row.
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/secret_crypto.hpp"
#include "core/text.hpp"
#include "crowdsec/crowdsec.hpp"
#include "db/pool.hpp"
#include "crowdsec/route_queries.hpp"

namespace asio = boost::asio;

namespace quorindale::crowdsec {

namespace {
constexpr std::string_view kNotConfigured = "No CrowdSec server configured. Add one in the app to enable this feature.";
}

// credential_key may be null: lapi_client_from_server then uses the stored password as it stands
// instead of decrypting it.
CrowdSecRegistry::CrowdSecRegistry(db::Db db, std::shared_ptr<const crypto::Key> credential_key)
    : db_(std::move(db)), key_(std::move(credential_key)) {}

// Returns a copy taken under the shared lock, so the caller can go on using the entry after
// another request has stored or cleared the cache.
std::optional<CrowdSecRegistry::Cached> CrowdSecRegistry::cached() const {
  std::shared_lock lock(mutex_);
  return cached_;
}

void CrowdSecRegistry::store(Cached cached) {
  std::unique_lock lock(mutex_);
  cached_ = std::move(cached);
}

void CrowdSecRegistry::clear() {
  std::unique_lock lock(mutex_);
  cached_.reset();
}

std::string CrowdSecRegistryError::display() const {
  switch (kind) {
    case Kind::NotConfigured: return std::string(kNotConfigured);
    case Kind::Database: return "Database error: " + database_text;
    case Kind::Lapi: return lapi.display();
  }
  return {};
}

ErrorReply registry_error_into_response(CrowdSecRegistryError error) {
  switch (error.kind) {
    case CrowdSecRegistryError::Kind::NotConfigured: return {503, std::string(kNotConfigured)};
    case CrowdSecRegistryError::Kind::Database:
      logging::logger(kRegistryLogTarget)->error("Database error: {}", text::log_safe(error.database_text));
      return {500, "Database error"};
    case CrowdSecRegistryError::Kind::Lapi:
      // A disabled client gets the same 503 as a registry with no server configured. A status the
      // local API answered with becomes a 502 that quotes it, so a 403 from there reads "LAPI 403:
      // ..." and is not taken for a refusal by this application.
      if (error.lapi.kind == LapiError::Kind::Disabled) return {503, error.lapi.display()};
      if (error.lapi.kind == LapiError::Kind::Status) {
        return {502, "LAPI " + std::to_string(error.lapi.status) + ": " + error.lapi.text};
      }
      // Only logged here; the reply for a decode error still comes from lapi_error_into_response
      // below, as for the kinds not handled above.
      if (error.lapi.kind == LapiError::Kind::Decode) {
        logging::logger(kRegistryLogTarget)->warn("LAPI decode error: {}", error.lapi.text);
      }
      return lapi_error_into_response(std::move(error.lapi));
  }
  return {500, error.display()};
}

tl::expected<LapiClientPtr, LapiError> lapi_client_from_server(const entity::CrowdsecServer& server,
                                                               const crypto::Key* credential_key) {
  std::string password = server.machine_password;
  // A failed decryption is reported as a Decode error, so registry_error_into_response logs it as
  // a warning, and no client is built with a wrong password.
  if (credential_key) {
    auto plain = secret_crypto::decrypt_secret(server.machine_password, *credential_key);
    if (!plain) return tl::unexpected(LapiError::decode("decrypt password: " + plain.error().message));
    password = std::move(*plain);
  }
  return build_lapi_client(server.lapi_url, server.machine_id, std::move(password), server.verify_tls);
}

asio::awaitable<tl::expected<ActiveClient, CrowdSecRegistryError>> crowdsec_registry_get_client(
    CrowdSecRegistry& registry) {
  using Error = CrowdSecRegistryError;
  auto row = co_await crowdsec::find_crowdsec_server(registry.db());
  if (!row) co_return tl::unexpected(Error{Error::Kind::Database, row.error().message, {}});
  if (!*row) co_return tl::unexpected(Error{Error::Kind::NotConfigured, {}, {}});
  auto& server = **row;
  // The row is read on every call, and the cached client counts only while both id and updated_at
  // match it. Switching to another server, or an edit that moves updated_at, therefore leads to a
  // new client even without a call to crowdsec_registry_invalidate.
  if (auto cached = registry.cached(); cached && cached->server_id == server.id && cached->updated_at == server.updated_at) {
    co_return ActiveClient{cached->client, std::move(server)};
  }
  auto client = lapi_client_from_server(server, registry.credential_key().get());
  if (!client) co_return tl::unexpected(Error{Error::Kind::Lapi, {}, std::move(client.error())});
  // No lock is held between the lookup and this store, so two requests may each build a client and
  // the later store wins. An entry left for an older row fails the comparison on the next call and
  // is replaced. The store comes before the moves below, which empty client and server.
  registry.store({*client, server.id, server.updated_at});
  co_return ActiveClient{std::move(*client), std::move(server)};
}

// Needed only to force a rebuild while the row is unchanged: the next get_client finds no entry
// and builds anew. Callers that already hold a client keep theirs.
asio::awaitable<void> crowdsec_registry_invalidate(CrowdSecRegistry& registry) {
  registry.clear();
  co_return;
}

}  // namespace quorindale::crowdsec
