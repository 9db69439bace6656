// The in-process test server that the API tests stand on: it serves the router on a free port,
// shares its state with the test, and stops cleanly.
#include <gtest/gtest.h>
#include <string>

#include "auth/jwt.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace app_test_server_test {

TEST(TestServer, ServesTheRouterAndIssuesTokensForTheFirstAdmin) {
  auto server = TestServer::start();
  auto reply = http_get(server->port(), "/api/v1/health");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"status\""), std::string::npos);

  auto claims = api::decode_jwt_claims(server->admin_token(), kTestJwtSecret);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->username, kTestAdminUsername);
  EXPECT_TRUE(claims->is_global_admin);
}

}  // namespace app_test_server_test
}  // namespace quorindale::test
