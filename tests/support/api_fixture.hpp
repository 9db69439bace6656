#pragma once
// Seeding people and calling the API as them, for integration tests of the user routes.
//
//   auto token = test::seed_user(*server, "ed", {{org_a, "editor", {{"server_group", group}}}});
//   auto reply = test::api_call(server->port(), "PUT", "/api/v1/servers/" + id + "/tags", token, body);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/grant.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {

class SqlSession;

// Stores a user with one membership per grant, in that order, and returns its access token.
std::string seed_user(TestServer& server, const std::string& name, const std::vector<Grant>& grants);

// A served API on its own fresh database, with the first administrator's token at hand.
struct ApiWorld {
  std::unique_ptr<TestServer> server;
  std::string url;
  std::string admin;

  explicit ApiWorld(config::Config config = test_config(), TestServerOptions options = {});
  ~ApiWorld();
  std::string user(const std::string& name, const std::vector<Grant>& grants) {
    return seed_user(*server, name, grants);
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 std::string body = {}) {
    return api_call(server->port(), method, target, token, std::move(body));
  }
  // The first column of the first row; "NULL" for SQL NULL.
  std::string column(const std::string& statement);
  // Runs a statement of the test's own (set-up, a change behind the server's back).
  void exec(const std::string& statement);

 private:
  // column() and exec() share one connection, opened on first use: a connection of its own for
  // each statement costs far more than the statement, and on a loaded machine many times more.
  std::unique_ptr<SqlSession> session_;
  SqlSession& session();
};

// One call of a table of cases: who calls, what, and the status (and body, when given) expected.
struct RouteCase {
  std::string who;
  std::string token;
  std::string method;
  std::string target;
  std::string body;
  int status = 200;
  std::optional<std::string> text = std::nullopt;  // none: the body is not checked
};
// Makes every call in order and checks each answer, naming the case on a failure.
void expect_route_cases(ApiWorld& world, const std::vector<RouteCase>& cases);

}  // namespace quorindale::test
