/*
 * Builds the fixture by starting the server first, then seeding rows by direct SQL and adding the
 * viewer through a helper. CrowdSec servers are registered over HTTP instead, so tests exercise
 * the real route with the admin token.
 */
#include "routes_world.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/members.hpp"

namespace quorindale::test::crowdsec_routes {

// Members initialise in declaration order, so server must stay declared before url and admin,
// which read from it.
World::World(config::Config config, TestServerOptions options)
    : server(TestServer::start(std::move(config), std::move(options))), url(server->database_url()), admin(server->admin_token()) {
  exec(std::string("INSERT INTO organizations (id, name) VALUES ('") + kOrgA + "', 'a'), ('" + kOrgB + "', 'b')");
  exec(std::string("INSERT INTO servers (id, hostname, api_key, organization_id, ip_addresses) VALUES ('") + kWebA +
       "', 'web-a', 'ka', '" + kOrgA + "', '[\"10.0.0.1\"]'), ('" + kWebB + "', 'web-b', 'kb', '" + kOrgB +
       "', '[\"10.0.0.2\"]')");
  viewer = add_member(*server, "viewer", {{kOrgA, "viewer", {}}});
}

std::string World::add_crowdsec(const std::string& name, const std::string& extra) {
  std::string body = R"({"name":")" + name + "\"";
  // Each default is added only when its quoted key is absent from extra, so the body never names
  // it twice.
  if (extra.find("\"machine_password\"") == std::string::npos) body += R"(,"machine_password":"pw")";
  if (extra.find("\"machine_id\"") == std::string::npos) body += R"(,"machine_id":"quorindale")";
  if (extra.find("\"lapi_url\"") == std::string::npos) body += R"(,"lapi_url":")" + lapi.base_url() + "/\"";
  // extra is raw JSON members without braces or a leading comma, such as "enabled":false.
  if (!extra.empty()) body += "," + extra;
  body += "}";
  auto reply = admin_call("POST", "/api/v1/crowdsec/servers", body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // EXPECT_EQ does not stop the test, so a refused registration yields an empty id.
  if (reply.status != 200) return {};
  return std::string(boost::json::parse(reply.body).at("id").as_string());
}

void World::accept_logins() {
  lapi.on("POST", "/v1/watchers/login",
          FakeReply::json(R"({"code":200,"expire":"2099-01-01T00:00:00Z","token":"tok-1"})"));
}

HttpReply World::call(const std::string& method, const std::string& target, const std::string& token,
                      std::string body) {
  return test::call(server->port(), method, target, token, std::move(body));
}

// SQL NULL and the text 'NULL' give the same result here.
std::string World::column(const std::string& statement) { return sql(url, statement).at(0).value_or("NULL"); }

}  // namespace quorindale::test::crowdsec_routes
