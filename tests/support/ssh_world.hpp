#pragma once
// A test server and a real sshd together, for the features that act on managed servers over SSH:
// one organisation, users with roles in it, servers reached at the sshd with a key stored through
// the API and assigned to them.
//
//   SshWorld w;
//   auto server = w.add_server("web-1");                 // ssh to the sshd, the admin's key assigned
//   auto reply = w.call("POST", "/api/v1/servers/" + server + "/ssh-key/test", w.admin);
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/sshd.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {

inline constexpr const char* kSshOrg = "0c000000-0000-4000-8000-00000000000c";
inline constexpr const char* kOtherOrg = "0d000000-0000-4000-8000-00000000000d";

struct SshWorld {
  std::unique_ptr<Sshd> sshd;
  std::unique_ptr<TestServer> server;
  std::string url;
  std::string admin;        // token of the global administrator "admin"
  std::string admin_key;    // id of the admin's stored copy of the sshd user key

  explicit SshWorld(config::Config config = test_config(), TestServerOptions options = {});

  // A user with one membership in `org` with `role` ("viewer", "editor", "admin"); its token.
  std::string user(const std::string& name, const std::string& role, const std::string& org = kSshOrg);
  std::string user_id(const std::string& name);
  // A server of `org` reached over SSH at the sshd as its user, with `key` assigned (none when empty).
  std::string add_server(const std::string& hostname, const std::string& org = kSshOrg, std::string key = "default");

  HttpReply call(const std::string& method, const std::string& target, const std::string& token,
                 std::string body = {});
  std::string column(const std::string& statement);
  // Waits until the statement's first column reads `expected` (background jobs); returns the last value.
  std::string wait_for(const std::string& statement, const std::string& expected, int seconds = 30);
};

// Whether the capture saw exactly this message.
bool logged(const ScopedLogCapture& capture, const std::string& message);
// Whether the capture sees exactly this message within `limit` (polled every 50 ms).
bool logged_within(const ScopedLogCapture& capture, const std::string& message, std::chrono::milliseconds limit);

// Text of a JSON member of a reply body ("command.status").
std::string json_at(const std::string& body, const std::vector<std::string>& path);

}  // namespace quorindale::test
