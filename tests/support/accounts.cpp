/*
 * Creates users, organizations and memberships directly in a test database and logs a user in as
 * far as the two-factor step. The add functions run an INSERT and return the id the database
 * generated, which later calls take as their user or organization id. Users share one password,
 * and pending_login sends that same password, so it suits accounts made here.
 */
#include "support/accounts.hpp"

#include <stdexcept>

#include <boost/json.hpp>

#include "core/password.hpp"
#include "support/database.hpp"

namespace quorindale::test {

namespace {

const std::string& password_hash() {
  // Hashed on the first call and kept for the rest of the process, so adding many users costs one
  // hash; value() throws if hashing fails.
  static const std::string hash = password::hash_password(kTestUserPassword).value();
  return hash;
}

std::string first(const std::vector<std::optional<std::string>>& rows) {
  // No row and a NULL id both throw here, so a failed insert cannot pass an empty id on to later
  // statements.
  if (rows.empty() || !rows[0]) throw std::runtime_error("accounts: no id returned");
  return *rows[0];
}

std::string user_insert(const std::string& username, bool is_global_admin) {
  return "INSERT INTO users (id, username, password_hash, is_global_admin, is_active, token_version) "
         "VALUES (gen_random_uuid(), '" + username + "', '" + password_hash() + "', " +
         (is_global_admin ? "true" : "false") + ", true, 1) RETURNING id::text";
}

std::string membership_insert(const std::string& user_id, const std::string& organization_id, const std::string& role) {
  return "INSERT INTO user_organization_memberships (id, user_id, organization_id, role, created_at) "
         "VALUES (gen_random_uuid(), '" + user_id + "', '" + organization_id + "', '" + role + "', now()) RETURNING id::text";
}

}  // namespace

std::string add_user(const std::string& url, const std::string& username, bool is_global_admin) {
  return first(sql(url, user_insert(username, is_global_admin)));
}

// Same insert as above, but run on the session the caller already holds.
std::string add_user(SqlSession& db, const std::string& username, bool is_global_admin) {
  return first(db.column(user_insert(username, is_global_admin)));
}

std::string add_organization(const std::string& url, const std::string& name) {
  return first(sql(url, "INSERT INTO organizations (id, name, created_at) VALUES (gen_random_uuid(), '" + name +
                        "', now()) RETURNING id::text"));
}

std::string add_membership(const std::string& url, const std::string& user_id, const std::string& organization_id,
                           const std::string& role) {
  return first(sql(url, membership_insert(user_id, organization_id, role)));
}

std::string add_membership(SqlSession& db, const std::string& user_id, const std::string& organization_id,
                           const std::string& role) {
  return first(db.column(membership_insert(user_id, organization_id, role)));
}

std::string pending_login(std::uint16_t port, const std::string& username) {
  boost::json::object body{{"username", username}, {"password", kTestUserPassword}};
  auto reply = api_call(port, "POST", "/api/v1/auth/login", "", boost::json::serialize(body));
  auto answer = boost::json::parse(reply.body).as_object();
  // Only the presence of requires_2fa is tested, not its value: a 200 reply without that key, as
  // from a login that needs no second step, throws too.
  if (reply.status != 200 || !answer.contains("requires_2fa")) {
    throw std::runtime_error("pending_login: no pending token: " + reply.body);
  }
  return std::string(answer.at("token").as_string());
}

}  // namespace quorindale::test
