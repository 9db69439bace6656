/*
 * Prepares the accounts and the credential key at start-up and ends the process at shutdown. The
 * administrator step stops at the first condition that rules it out: existing users, no [auth]
 * section, an empty name or an empty hash. Unusable settings are logged rather than returned, so
 * they do not stop start-up.
 */
#include "app/bootstrap.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "db/entity.hpp"
#include "entity/user.hpp"
#include "app/logging.hpp"

namespace quorindale::bootstrap {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quorindale_server"); }

}  // namespace

boost::asio::awaitable<Result<void>> bootstrap_first_admin(const db::Db& db, const config::Config& config,
                                                           Clock clock) {
  // A reference parameter is not copied into the coroutine frame, so this keeps a handle of its
  // own across the suspensions. `config` is still read after the first one and must outlive the
  // coroutine.
  db::Db handle = db;
  auto users = co_await db::count<entity::User>(handle);
  if (!users) co_return fail(users.error());
  if (*users > 0) co_return Result<void>{};

  if (!config.auth) {
    log()->warn(
        "Users table is empty and no [auth] section in config. Server has no usable accounts; configure auth or "
        "seed manually.");
    co_return Result<void>{};
  }
  const config::AuthConfig& auth = *config.auth;
  std::string username = utf8::normalize_username(auth.admin_username);
  // Tested after normalizing, so a name of nothing but spaces counts as empty too.
  if (username.empty()) {
    log()->error("Bootstrap skipped: auth.admin_username is empty");
    co_return Result<void>{};
  }
  if (auth.admin_password_hash.empty()) {
    log()->error("Bootstrap skipped: auth.admin_password_hash is empty");
    co_return Result<void>{};
  }

  // One reading of the clock, so the password, creation and update times of the new row are equal.
  Timestamp now = clock();
  entity::User admin;
  admin.id = Uuid::random();
  admin.username = username;
  admin.email = std::nullopt;
  admin.display_name = std::string(kBootstrapDisplayName);
  // Nothing is hashed here: the configuration must already hold the hash, not the plain password.
  admin.password_hash = auth.admin_password_hash;
  admin.is_global_admin = true;
  admin.is_active = true;
  admin.must_reset_password = false;
  admin.password_changed_at = now;
  admin.last_login_at = std::nullopt;
  admin.token_version = 1;
  admin.totp_secret = std::nullopt;
  admin.totp_enabled = false;
  admin.created_at = now;
  admin.updated_at = now;
  auto inserted = co_await db::insert(handle, admin);
  if (inserted) {
    log()->info("Bootstrap: created initial global admin '{}' from config", username);
  } else {
    log()->error("Bootstrap admin insert failed: {}", inserted.error().message);
  }
  co_return Result<void>{};
}

std::optional<crypto::Key> derive_credential_key(std::string_view jwt_secret) {
  if (jwt_secret.empty()) {
    log()->error(
        "auth.jwt_secret is not configured: stored credentials (CrowdSec, SSH keys and the like) cannot be saved "
        "until it is set");
    return std::nullopt;
  }
  return crypto::derive_credential_key_material(jwt_secret);
}

std::optional<crypto::Key> derive_credential_key(const config::Config& config) {
  // A missing [auth] section is passed on as an empty secret, so both cases share one error path.
  return derive_credential_key(config.auth ? std::string_view(config.auth->jwt_secret) : std::string_view());
}

void end_process(int status) {
  // std::_Exit is not guaranteed to flush open streams, so this must come before it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace quorindale::bootstrap
