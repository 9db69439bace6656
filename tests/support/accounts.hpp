#pragma once
// Accounts for tests, written straight into the database: users with a real Argon2id hash of one
// shared password, organisations and memberships (calls with a token: api_call in http_client.hpp).
//
//   auto alice = add_user(url, "alice");                  // its id, as text
//   auto org = add_organization(url, "Acme");
//   add_membership(url, alice, org, "admin");
//   auto reply = api_call(port, "PUT", "/api/v1/admin/users/" + bob, token, R"({"display_name":"B"})");
#include <cstdint>
#include <string>

#include "support/http_client.hpp"

namespace quorindale::test {

// The password of every user made by add_user.
inline constexpr const char* kTestUserPassword = "a sound test password";

// Inserts an active user with kTestUserPassword; returns its id.
std::string add_user(const std::string& url, const std::string& username, bool is_global_admin = false);
// Inserts an organisation; returns its id.
std::string add_organization(const std::string& url, const std::string& name);
// Inserts a membership with that role ("admin", "editor", "viewer"); returns its id.
std::string add_membership(const std::string& url, const std::string& user_id, const std::string& organization_id,
                           const std::string& role);

// The same two on a kept-open connection, for tests that make accounts round after round.
class SqlSession;
std::string add_user(SqlSession& db, const std::string& username, bool is_global_admin = false);
std::string add_membership(SqlSession& db, const std::string& user_id, const std::string& organization_id,
                           const std::string& role);

// A password login with kTestUserPassword that owes a second factor: its pending token. Throws
// when the login gives no pending token.
std::string pending_login(std::uint16_t port, const std::string& username);

}  // namespace quorindale::test
