/*
 * Seeds the database behind a running test server and sends that server HTTP requests. The
 * constructor inserts the two organisations first, because memberships and servers then refer to
 * them by id. Users, memberships, scopes and servers are written straight with SQL, while plans
 * and rules go through the API with the admin token and must be answered 201. State is read back
 * with SQL, past the API.
 */
#include "integration/firewall/world.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quorindale::test::firewall {

// The url initialiser reads from server, so server must stay declared before url in the struct.
World::World() : server(TestServer::start()), url(server->database_url()) {
  sql(url, std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'org-a'), ('" + kOrgB +
               "', 'org-b')");
}

std::string World::user(const std::string& name, const std::vector<std::pair<const char*, const char*>>& grants,
                        bool global_admin, const std::vector<std::pair<const char*, const char*>>& scopes) {
  auto id = sql(url, "INSERT INTO users (id, username, password_hash, is_global_admin) VALUES (gen_random_uuid(), '" +
                         name + "', 'x', " + (global_admin ? "true" : "false") + ") RETURNING id")
                .at(0)
                .value();
  for (const auto& [org, role] : grants) {
    auto m = sql(url, "INSERT INTO user_organization_memberships (id, user_id, organization_id, role) VALUES "
                      "(gen_random_uuid(), '" + id + "', '" + org + "', '" + role + "') RETURNING id")
                 .at(0)
                 .value();
    // The scopes repeat under each membership: two grants and one scope give two scope rows, and
    // without grants none is written.
    for (const auto& [type, resource] : scopes) {
      sql(url, "INSERT INTO user_resource_scopes (id, membership_id, scope_type, resource_id) VALUES "
               "(gen_random_uuid(), '" + m + "', '" + type + "', '" + resource + "')");
    }
  }
  return server->token_for(name);
}

std::string World::user_id(const std::string& name) {
  return column("SELECT id FROM users WHERE username = '" + name + "'");
}

std::string World::add_server(const std::string& host, const char* org, const std::string& plan) {
  // NULL must go in unquoted: an empty plan yields NULL, while p1 yields 'p1' with its quotes.
  const std::string p = plan.empty() ? "NULL" : "'" + plan + "'";
  return sql(url, "INSERT INTO servers (id, hostname, api_key, organization_id, firewall_plan_id) VALUES "
                  "(gen_random_uuid(), '" + host + "', 'key-" + host + "', '" + org + "', " + p + ") RETURNING id")
      .at(0)
      .value();
}

std::string World::add_plan(const std::string& name) {
  auto reply = call("POST", "/api/v1/firewall-plans", server->admin_token(), R"({"name":")" + name + "\"}");
  // EXPECT does not stop the function, so an error reply is reported with its body before the
  // lookup of id below throws.
  EXPECT_EQ(reply.status, 201) << reply.body;
  return std::string(boost::json::parse(reply.body).at("id").as_string());
}

std::string World::add_rule(const std::string& plan, const std::string& body) {
  auto reply = call("POST", "/api/v1/firewall-plans/" + plan + "/rules", server->admin_token(), body);
  EXPECT_EQ(reply.status, 201) << reply.body;
  return std::string(boost::json::parse(reply.body).at("id").as_string());
}

HttpReply World::call(const std::string& method, const std::string& target, const std::string& token,
                      std::string body) {
  HttpCall c{method, target, {}, std::move(body)};
  if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
  // Tests c.body because body has been moved from above. An empty token likewise sends no
  // Authorization header, which makes the call anonymous.
  if (!c.body.empty()) c.headers.emplace_back("Content-Type", "application/json");
  return http_request(server->port(), c);
}

std::string World::column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }

std::string World::status_of(const std::string& server_id) {
  return column("SELECT firewall_status FROM servers WHERE id = '" + server_id + "'");
}

}  // namespace quorindale::test::firewall
