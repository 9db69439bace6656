/*
 * Seeds users straight into the database, past the server's API, and sends requests with their
 * tokens. Rows go in parent first, since each insert returns the id the next one refers to: user,
 * membership, then scopes.
 */
#include "support/members.hpp"

#include "support/database.hpp"

namespace quorindale::test {

std::string add_member(TestServer& server, const std::string& username, const std::vector<Grant>& grants,
                       bool global_admin) {
  const auto& url = server.database_url();
  SqlSession db(url);
  auto id = db.column("INSERT INTO users (id, username, password_hash, is_global_admin) VALUES (gen_random_uuid(), '" +
                      username + "', 'x', " + (global_admin ? "true" : "false") + ") RETURNING id")
                .at(0)
                .value();
  for (const auto& g : grants) {
    auto membership = db.column("INSERT INTO user_organization_memberships (id, user_id, organization_id, role) "
                                "VALUES (gen_random_uuid(), '" + id + "', '" + g.org + "', '" + g.role +
                                "') RETURNING id")
                          .at(0)
                          .value();
    // A grant with no scopes adds no rows here and leaves just the membership.
    for (const auto& [type, resource] : g.scopes) {
      db.column("INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
                "(gen_random_uuid(), '" + membership + "', '" + type + "', '" + resource + "')");
    }
  }
  // Asked for last, when the user's memberships and scopes are already in place.
  return server.token_for(username);
}

HttpReply call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
               std::string body) {
  HttpCall c{method, target, {}, std::move(body)};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  // `body` was moved into `c` above, so the emptiness test has to read `c.body`.
  if (!c.body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  return http_request(port, c);
}

}  // namespace quorindale::test
