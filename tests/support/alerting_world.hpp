#pragma once
// A test world for alerting: the in-process server on a fresh database, two organisations with a
// few servers, users with memberships, and a loopback webhook that records what it is sent.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {

inline constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
inline constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
inline constexpr const char* kGroupA = "9a000000-0000-4000-8000-00000000000a";

struct AlertingWorld {
  std::unique_ptr<TestServer> server;
  std::string url;
  FakeHttpServer hook;

  explicit AlertingWorld(TestServerOptions options = {});

  // Inserts a server and returns its id.
  std::string add_server(const std::string& host, const char* org, const char* group = nullptr);
  // A user with memberships (organisation, role, scopes of (type, id)); returns a bearer token.
  struct Grant {
    const char* org;
    const char* role;
    std::vector<std::pair<std::string, std::string>> scopes;
  };
  std::string user(const std::string& name, const std::vector<Grant>& grants, bool global_admin = false);
  // The id of a user made by `user`.
  std::string user_id(const std::string& name);

  // A rule row; `extra` holds further "column = value" SQL pairs as column and value lists.
  std::string add_rule(const std::string& columns, const std::string& values);
  // A webhook channel posting to `hook` at `path`, linked to `rule` when given.
  std::string add_webhook_channel(const std::string& name, const std::string& path, const char* org,
                                  const std::string& rule = {}, bool enabled = true);
  // A metrics row `age` old, stored as the agent's report is: with the server row's update. Yields
  // the row's id.
  std::string add_metric(const std::string& server, const std::string& columns, const std::string& values,
                  const std::string& age = "0 seconds");

  HttpReply call(const std::string& method, const std::string& target, const std::string& token, std::string body = {});
  std::string column(const std::string& statement) { return db->column(statement).at(0).value_or("NULL"); }

  // The connection of every statement above, kept open for the world.
  std::unique_ptr<SqlSession> db;
};

}  // namespace quorindale::test
