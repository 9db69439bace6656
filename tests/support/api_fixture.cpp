/*
 * Seeds users and their rights by direct SQL, then calls the API with their tokens. ApiWorld owns
 * the running server, reads the database URL and administrator's token from it, and opens a single
 * SQL session on first need for the test's own statements. expect_route_cases sends a table of
 * calls through the world, in order, and compares the answers.
 */
#include "support/api_fixture.hpp"

#include <gtest/gtest.h>

#include "support/database.hpp"

namespace quorindale::test {

std::string seed_user(TestServer& server, const std::string& name, const std::vector<Grant>& grants) {
  const auto& url = server.database_url();
  auto id = sql(url, "INSERT INTO users (id, username, password_hash) VALUES (gen_random_uuid(), '" + name +
                         "', 'x') RETURNING id")
                .at(0)
                .value();
  // Each INSERT hands back the id that the next level refers to: user, then membership, then
  // scope.
  for (const auto& g : grants) {
    auto m = sql(url, "INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                      "(gen_random_uuid(), '" + id + "', '" + g.org + "', '" + g.role + "') RETURNING id")
                 .at(0)
                 .value();
    for (const auto& [type, resource] : g.scopes) {
      sql(url, "INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
               "(gen_random_uuid(), '" + m + "', '" + type + "', '" + resource + "')");
    }
  }
  return server.token_for(name);
}

// The url and admin initialisers read `server`, so it must stay declared before them.
ApiWorld::ApiWorld(config::Config config, TestServerOptions options)
    : server(TestServer::start(std::move(config), std::move(options))), url(server->database_url()), admin(server->admin_token()) {}

void expect_route_cases(ApiWorld& world, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    auto reply = world.call(c.method, c.target, c.token, c.body);
    // EXPECT, not ASSERT: a failed case is reported and the remaining ones still run.
    EXPECT_EQ(reply.status, c.status) << c.who << ": " << c.method << " " << c.target << ": " << reply.body;
    if (c.text) {
      EXPECT_EQ(reply.body, *c.text) << c.who << ": " << c.method << " " << c.target;
    }
  }
}

// Defined here because the header only forward-declares SqlSession, and unique_ptr needs the
// complete type to delete it.
ApiWorld::~ApiWorld() = default;

SqlSession& ApiWorld::session() {
  if (!session_) session_ = std::make_unique<SqlSession>(url);
  return *session_;
}

std::string ApiWorld::column(const std::string& statement) { return session().column(statement).at(0).value_or("NULL"); }

void ApiWorld::exec(const std::string& statement) { session().column(statement); }

}  // namespace quorindale::test
