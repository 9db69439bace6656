#pragma once
// Start-up steps that turn the [auth] section into what the running server needs: a first global
// administrator when the users table is empty, and the key that protects stored credentials.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "state/config.hpp"
#include "core/crypto.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"

namespace quorindale::bootstrap {

inline constexpr std::string_view kBootstrapDisplayName = "Bootstrap admin";

// Counts the users; on an empty table creates the administrator from `auth.admin_username`
// (trimmed, lower-cased) and `auth.admin_password_hash` (as written), logging what it did or why
// it did not (target quorindale_server). Only a failure to count the users is returned; a failed
// insert is logged and start-up goes on (it is tried again at the next start).
boost::asio::awaitable<Result<void>> bootstrap_first_admin(const db::Db& db, const config::Config& config,
                                                           Clock clock = now_utc);

// The stored-credential key: HKDF-SHA256 of the bytes of `auth.jwt_secret`. Absent, with one
// ERROR event, when there is no [auth] section or its secret is empty.
std::optional<crypto::Key> derive_credential_key(const config::Config& config);
std::optional<crypto::Key> derive_credential_key(std::string_view jwt_secret);

// Ends the process with `status` once the server has stopped, with standard output and error
// flushed, without exit handlers or static destructors: blocking work that cannot be cancelled (SSH
// sessions, outbound requests) may still be running on the blocking pool, and the libraries' exit
// handlers (libssh's clean-up, OpenSSL's) would free the state that this work is using.
[[noreturn]] void end_process(int status);

}  // namespace quorindale::bootstrap
