#pragma once
// TOTP as a second factor for the signed-in user, with eight single-use recovery codes: setup
// (a fresh secret, stored encrypted, and its QR code), confirm (one code proves the authenticator,
// TOTP is enabled and the codes are handed out once), status, disable and regeneration; and the
// checks the login road uses to complete a pending login.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe.hpp>

#include "state/app_state.hpp"
#include "core/crypto.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "db/fwd.hpp"
#include "entity/user.hpp"
#include "http/message.hpp"

namespace quorindale::api {

inline constexpr std::string_view kTwoFactorLogTarget = "quorindale_server::api::two_factor";
inline constexpr std::size_t kRecoveryCodeCount = 8;

struct TotpSetupResponse {
  std::string secret;
  std::string qr_code_data_uri;
};
BOOST_DESCRIBE_STRUCT(TotpSetupResponse, (), (secret, qr_code_data_uri))

struct TotpConfirmRequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(TotpConfirmRequest, (), (code))

struct RecoveryCodesResponse {
  std::vector<std::string> codes;
};
BOOST_DESCRIBE_STRUCT(RecoveryCodesResponse, (), (codes))

struct TwoFactorStatusResponse {
  bool totp_enabled = false;
  std::uint64_t passkey_count = 0;
  std::uint64_t recovery_codes_remaining = 0;
};
BOOST_DESCRIBE_STRUCT(TwoFactorStatusResponse, (), (totp_enabled, passkey_count, recovery_codes_remaining))

struct DisableTotpRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(DisableTotpRequest, (), (password))

// 500 "Database error", after "Database error in 2FA handler: {}" at error level.
http::Response map_two_factor_db_error(const Error& e);

// The secret bytes of a stored totp_secret (decrypted with the key when there is one).
tl::expected<crypto::Bytes, http::Response> build_totp_for_user(const crypto::Key* credential_key,
                                                                std::string_view stored_secret);

// The time step that `code` matches now (current step or one on either side), or nothing.
tl::expected<std::optional<std::int64_t>, http::Response> verify_totp_code(const crypto::Key* credential_key,
                                                                           std::string_view stored_secret,
                                                                           std::string_view code);

// Accepts a matched step only when it is later than every step accepted before for the user, so a
// code seen by someone else cannot be used again within its window.
bool claim_totp_step(AppState& state, Uuid user_id, std::int64_t step);

// Replaces every recovery code of the user with eight new ones; gives them in shown form.
// Lock space of a user's set of recovery codes (db::lock_object), which the user's deletion takes too.
inline constexpr std::int32_t kRecoveryCodesLockSpace = 0x52436f64;

boost::asio::awaitable<tl::expected<std::vector<std::string>, http::Response>> generate_recovery_codes(
    const db::Db& db, Uuid user_id);

// True when `code` (hyphens removed, upper-cased) matches one unused code of the user, which is then
// marked used; false when none matches.
boost::asio::awaitable<tl::expected<bool, http::Response>> verify_recovery_code(const db::Db& db, Uuid user_id,
                                                                                std::string code);

// GET /api/v1/auth/2fa/status, POST /api/v1/auth/totp/setup and /confirm, DELETE /api/v1/auth/totp,
// POST /api/v1/auth/recovery-codes/regenerate.
boost::asio::awaitable<http::Response> two_factor_status(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> setup_totp(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> confirm_totp(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> disable_totp(http::Request& req, AppState& state);
boost::asio::awaitable<http::Response> regenerate_recovery_codes(http::Request& req, AppState& state);

}  // namespace quorindale::api
