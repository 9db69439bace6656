#pragma once
// Users with organisation memberships and resource scopes, seeded by SQL beside a TestServer, and
// requests made with their tokens.
//
//   auto viewer = test::add_member(*server, "v", {{org, "viewer", {{"server", server_id}}}});
//   auto reply = test::call(server->port(), "PUT", "/api/v1/x", viewer, R"({"a":1})");
#include <string>
#include <utility>
#include <vector>

#include "support/grant.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {

// Creates the user with one membership per grant, in that order, and returns its access token.
// `global_admin` makes it a global administrator.
std::string add_member(TestServer& server, const std::string& username, const std::vector<Grant>& grants,
                       bool global_admin = false);

// One request with a bearer token (none when empty); a non-empty body goes as application/json.
HttpReply call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& token,
               std::string body = {});

}  // namespace quorindale::test
