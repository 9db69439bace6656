#pragma once
// The world of the firewall tests: a server on a fresh database with two organisations, their
// servers, users of every role, and calls as any of them.
#include <memory>
#include <string>
#include <vector>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test::firewall {

inline constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
inline constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
inline constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

struct World {
  std::unique_ptr<TestServer> server;
  std::string url;

  World();

  // A user with one membership per (organisation, role) pair; returns the user's token.
  std::string user(const std::string& name, const std::vector<std::pair<const char*, const char*>>& grants,
                   bool global_admin = false, const std::vector<std::pair<const char*, const char*>>& scopes = {});
  std::string user_id(const std::string& name);
  // A server of the organisation, on the plan when one is given; returns its id.
  std::string add_server(const std::string& host, const char* org, const std::string& plan = {});
  // A plan made through the route as the global administrator; returns its id.
  std::string add_plan(const std::string& name);
  std::string add_rule(const std::string& plan, const std::string& body);

  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 std::string body = {});
  // The first column of the first row, "NULL" for NULL.
  std::string column(const std::string& statement);
  std::string status_of(const std::string& server_id);
};

}  // namespace quorindale::test::firewall
