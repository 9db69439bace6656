// The first administrator on a real database (created only on an empty users table, with the name
// normalised and the hash as written, and the start-up events), and the stored-credential key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/bootstrap.hpp"
#include "app/logging.hpp"
#include "core/secret_crypto.hpp"
#include "support/database.hpp"

namespace app_bootstrap_test {

namespace {

namespace asio = boost::asio;
namespace db = quorindale::db;
using quorindale::Result;
using quorindale::Timestamp;
using quorindale::test::sql;
using Lines = std::vector<std::string>;

constexpr std::string_view kHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0MTZi$MqZxr1758U1G636nz207Gon9n4aigE0bTj8T+eHqCh4";

quorindale::config::Config config_with_auth(std::string username, std::string hash, std::string secret = "s3cret") {
  quorindale::config::Config c;
  c.auth = quorindale::config::AuthConfig{};
  c.auth->admin_username = std::move(username);
  c.auth->admin_password_hash = std::move(hash);
  c.auth->jwt_secret = std::move(secret);
  return c;
}

class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = quorindale::test::fresh_database();
  }

  Result<void> run(const quorindale::config::Config& config, quorindale::Clock clock = quorindale::now_utc) {
    capture_->clear();
    return quorindale::test::run(
        [](std::string u, quorindale::config::Config c, quorindale::Clock clk) -> asio::awaitable<Result<void>> {
          auto pool = co_await db::connect_database(u, 2);
          if (!pool) co_return quorindale::fail(pool.error());
          co_return co_await quorindale::bootstrap::bootstrap_first_admin(*pool, c, clk);
        }(url_, config, std::move(clock)));
  }

  std::string count_users() { return *sql(url_, "SELECT count(*) FROM users")[0]; }

  std::string url_;
  quorindale::test::ScopedLogCapture capture_{"quorindale_server"};
};

TEST_F(Bootstrap, EmptyTableGetsTheAdministratorFromTheAuthSection) {
  // 2026-03-04T05:06:07.123456Z
  Timestamp t{std::chrono::microseconds(1772600767123456)};
  auto hash_with_spaces = " " + std::string(kHash) + " ";
  ASSERT_TRUE(run(config_with_auth("  Admin \t", hash_with_spaces), [t] { return t; }));
  EXPECT_EQ(capture_->messages(), Lines{"Bootstrap: created initial global admin 'admin' from config"});

  auto row = sql(url_,
                 "SELECT concat_ws('|', username, coalesce(email, '<null>'), display_name, '[' || password_hash || ']', "
                 "is_global_admin, is_active, must_reset_password, "
                 "to_char(password_changed_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), "
                 "coalesce(last_login_at::text, '<null>'), token_version, coalesce(totp_secret, '<null>'), totp_enabled, "
                 "created_at = password_changed_at AND updated_at = password_changed_at, "
                 "id::text ~ '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$') FROM users");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(*row[0], "admin|<null>|Bootstrap admin|[" + hash_with_spaces +
                         "]|t|t|f|2026-03-04 05:06:07.123456|<null>|1|<null>|f|t|t");

  // A second start finds a user and does nothing, whatever the section says now.
  ASSERT_TRUE(run(config_with_auth("other", std::string(kHash))));
  EXPECT_EQ(capture_->messages(), Lines{});
  EXPECT_EQ(count_users(), "1");
}

TEST_F(Bootstrap, AnyExistingUserPreventsTheInsert) {
  sql(url_,
      "INSERT INTO users (id, username, password_hash, is_global_admin, is_active, must_reset_password, "
      "token_version, totp_enabled, created_at, updated_at) VALUES (gen_random_uuid(), 'someone', 'x', false, false, "
      "false, 1, false, now(), now())");
  for (const auto& config : {config_with_auth("admin", std::string(kHash)), quorindale::config::Config{}}) {
    ASSERT_TRUE(run(config));
    EXPECT_EQ(capture_->messages(), Lines{});
  }
  EXPECT_EQ(count_users(), "1");
}

TEST_F(Bootstrap, MissingSettingsSkipTheAdministratorWithTheirEvent) {
  struct Case {
    quorindale::config::Config config;
    std::string event;
  } cases[] = {
      {quorindale::config::Config{},
       "Users table is empty and no [auth] section in config. Server has no usable accounts; configure auth or seed "
       "manually."},
      {config_with_auth("", std::string(kHash)), "Bootstrap skipped: auth.admin_username is empty"},
      {config_with_auth(" \t\xe2\x80\x83 ", std::string(kHash)), "Bootstrap skipped: auth.admin_username is empty"},
      {config_with_auth("admin", ""), "Bootstrap skipped: auth.admin_password_hash is empty"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(c.config));
    EXPECT_EQ(capture_->messages(), Lines{c.event});
    EXPECT_EQ(count_users(), "0");
  }
}

TEST_F(Bootstrap, FailedInsertIsLoggedAndStartUpGoesOn) {
  sql(url_, "ALTER TABLE users ADD CONSTRAINT no_admin_here CHECK (username <> 'admin')");
  ASSERT_TRUE(run(config_with_auth("admin", std::string(kHash))));
  auto lines = capture_->messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Bootstrap admin insert failed: ")) << lines[0];
  EXPECT_NE(lines[0].find("no_admin_here"), std::string::npos) << lines[0];
  EXPECT_EQ(count_users(), "0");

  // The next start tries again.
  sql(url_, "ALTER TABLE users DROP CONSTRAINT no_admin_here");
  ASSERT_TRUE(run(config_with_auth("admin", std::string(kHash))));
  EXPECT_EQ(count_users(), "1");
}

TEST_F(Bootstrap, FailureToCountUsersIsReturned) {
  sql(url_, "DROP TABLE users CASCADE");
  auto r = run(config_with_auth("admin", std::string(kHash)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(capture_->messages(), Lines{});
}

TEST_F(Bootstrap, CredentialKeyNeedsANonEmptySecretAndIsStableAcrossStarts) {
  capture_->clear();
  quorindale::config::Config no_auth;
  EXPECT_FALSE(quorindale::bootstrap::derive_credential_key(no_auth));
  EXPECT_FALSE(quorindale::bootstrap::derive_credential_key(config_with_auth("admin", std::string(kHash), "")));
  auto lines = capture_->messages();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("auth.jwt_secret is not configured"), std::string::npos) << l;
    EXPECT_NE(l.find("cannot be saved"), std::string::npos) << l;
  }
  // Without a key nothing new is stored.
  EXPECT_FALSE(quorindale::secret_crypto::encrypt_for_storage("ssh key", std::nullopt));

  capture_->clear();
  auto key = quorindale::bootstrap::derive_credential_key(config_with_auth("admin", "", "the secret"));
  ASSERT_TRUE(key);
  EXPECT_EQ(capture_->messages(), Lines{});
  auto stored = quorindale::secret_crypto::encrypt_for_storage("ssh key", key).value();
  // After a restart with the same secret the value decrypts; under another secret it does not.
  auto again = quorindale::bootstrap::derive_credential_key(config_with_auth("x", "", "the secret"));
  EXPECT_EQ(quorindale::secret_crypto::decrypt_secret(stored, *again).value(), "ssh key");
  auto other = quorindale::bootstrap::derive_credential_key(config_with_auth("x", "", "another secret"));
  EXPECT_FALSE(quorindale::secret_crypto::decrypt_secret(stored, *other));
}

}  // namespace

}  // namespace app_bootstrap_test
