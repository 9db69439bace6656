#pragma once
// Passkeys of the signed-in user: registration (start, finish), the list and deletion, and the
// challenge and verification of a passkey as a login's second factor. A ceremony spans two
// requests, linked by an in-memory entry under the user's id that the finish takes out.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "auth/webauthn.hpp"
#include "core/cache.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kPasskeysLogTarget = "quorindale_server::api::passkeys";

struct PendingRegistration {
  webauthn::RegistrationState state;
  std::string label;
};
struct PendingAuthentication {
  Uuid user_id;
  webauthn::AuthenticationState state;
};

inline constexpr std::size_t kCeremonyCacheCapacity = 1000;
inline constexpr std::chrono::seconds kCeremonyTtl{300};

struct PasskeyRegistrationCache : TtlCache<Uuid, std::shared_ptr<const PendingRegistration>> {
  using TtlCache::TtlCache;
};
struct PasskeyAuthenticationCache : TtlCache<Uuid, std::shared_ptr<const PendingAuthentication>> {
  using TtlCache::TtlCache;
};
std::shared_ptr<PasskeyRegistrationCache> build_passkey_registration_cache(PasskeyRegistrationCache::Now now = {});
std::shared_ptr<PasskeyAuthenticationCache> build_passkey_authentication_cache(
    PasskeyAuthenticationCache::Now now = {});

// The relying party of the [auth] section, or nothing (passkeys off), logging as start-up does:
// "Invalid webauthn_rp_origin: {}", "WebAuthn config error: {}", "WebAuthn/Passkeys enabled (rp_id={})".
std::shared_ptr<const webauthn::RelyingParty> build_webauthn_relying_party(const config::Config& config);

struct RegisterStartRequest {
  std::string label;
};
BOOST_DESCRIBE_STRUCT(RegisterStartRequest, (), (label))

struct RegisterFinishRequest {
  webauthn::RegisterPublicKeyCredential credential;
};
BOOST_DESCRIBE_STRUCT(RegisterFinishRequest, (), (credential))

struct AuthFinishRequest {
  webauthn::PublicKeyCredential credential;
};
BOOST_DESCRIBE_STRUCT(AuthFinishRequest, (), (credential))

// 500 "Database error", after "Database error in passkeys handler: {}" at error level.
http::Response map_passkeys_db_error(const Error& e);

// The user's passkeys in the order the rows come; the first row that does not decode fails the
// whole load (500 "Invalid passkey data: {}" or "Passkey deserialize: {}").
boost::asio::awaitable<tl::expected<std::vector<webauthn::Passkey>, http::Response>> load_user_passkeys(
    const db::Db& db, Uuid user_id);

// The request options for a login's passkey step; the ceremony waits in passkey_authentication_states.
boost::asio::awaitable<tl::expected<std::string, http::Response>> passkey_authentication_start(AppState& state,
                                                                                               Uuid user_id);

// Takes the user's pending ceremony, verifies the assertion, and checks that the passkey is still
// registered to that user with a counter that moved on; then stores the new counter.
boost::asio::awaitable<tl::expected<webauthn::AuthenticationResult, http::Response>> passkey_authentication_finish(
    AppState& state, Uuid user_id, const webauthn::PublicKeyCredential& credential);

// POST /api/v1/auth/passkey/register/start and /finish, GET /api/v1/auth/passkeys,
// DELETE /api/v1/auth/passkeys/:id.
boost::asio::awaitable<http::Response> passkey_register_start(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> passkey_register_finish(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> passkey_list(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> passkey_delete(http::Request& req, AppState& state);

}  // namespace quorindale::api
