#pragma once
// The world of the CrowdSec route tests: a served API on a fresh database with two organisations
// and a managed server in each, a viewer of the first organisation, a loopback stand-in for a
// CrowdSec local API, and helpers to register CrowdSec servers and seed their local copies.
#include <memory>
#include <string>

#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace quorindale::test::crowdsec_routes {

inline constexpr const char* kOrgA = "0a000000-0000-4000-8000-00000000000a";
inline constexpr const char* kOrgB = "0b000000-0000-4000-8000-00000000000b";
inline constexpr const char* kWebA = "5a000000-0000-4000-8000-0000000000a1";  // org A, "web-a", 10.0.0.1
inline constexpr const char* kWebB = "5b000000-0000-4000-8000-0000000000b1";  // org B, "web-b", 10.0.0.2
inline constexpr const char* kMissing = "5f000000-0000-4000-8000-0000000000ff";

struct World {
  std::unique_ptr<TestServer> server;
  std::string url;
  std::string admin;
  std::string viewer;  // viewer of organisation A
  FakeHttpServer lapi;

  explicit World(config::Config config = test_config(), TestServerOptions options = {});

  // Registers a CrowdSec server through the route (as the administrator) with the given extra
  // members; its local API is the fake, its watcher "quorindale" with password "pw", unless the
  // extra members name others. Returns its id.
  std::string add_crowdsec(const std::string& name, const std::string& extra = {});
  // The fake answers logins with a token valid for long.
  void accept_logins();

  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 std::string body = {});
  HttpReply admin_call(const std::string& method, const std::string& target, std::string body = {}) {
    return call(method, target, admin, std::move(body));
  }
  // The first column of the first row, "NULL" for NULL.
  std::string column(const std::string& statement);
  void exec(const std::string& statement) { sql(url, statement); }
};

}  // namespace quorindale::test::crowdsec_routes
