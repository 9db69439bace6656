// The server started from a terminal (an interactive shell, tmux, `docker run -t`) never waits on
// it: an encrypted key fails at once, as it does without a terminal, and SIGTERM still ends the
// process within its drain.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace ssh_terminal_test {

namespace bj = boost::json;
using namespace std::chrono_literals;

// A PEM private key protected by a pass phrase, made by ssh-keygen.
std::string encrypted_pem_key(const std::string& dir) {
  const std::string path = dir + "/locked_key";
  const std::string command = "ssh-keygen -q -t rsa -b 2048 -m PEM -N 'a pass phrase' -f " + path + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return read_file(path);
}

TEST(ServerOnATerminal, EncryptedKeyFailsAtOnceAndSigtermStillEnds) {
  auto sshd = Sshd::start();
  const std::string db = fresh_database();
  const std::string dir = temp_dir();
  const unsigned short port = free_port();
  const auto auth = test_config().auth.value();
  write_file(dir + "/config.toml",
             "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n[database]\nurl = \"" + db +
                 "\"\n[auth]\njwt_secret = \"" + auth.jwt_secret + "\"\nadmin_username = \"" + auth.admin_username +
                 "\"\nadmin_password_hash = \"" + auth.admin_password_hash + "\"\n[ssh]\ntimeout_seconds = 5\n");
  const std::string key_text = encrypted_pem_key(dir);
  ASSERT_NE(key_text.find("ENCRYPTED"), std::string::npos) << key_text;

  ChildProcess process({QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, {"NO_COLOR=1"}, dir, false,
                       /*on_terminal=*/true);
  ASSERT_TRUE(process.wait_for_output("Starting server on", 60s)) << process.out() << process.err();
  ASSERT_TRUE(wait_until_serving(port)) << process.out() << process.err();
  auto call = [&](const std::string& method, const std::string& target, const std::string& token,
                  std::string body, std::chrono::seconds limit) {
    HttpCall c{method, target, {{"Content-Type", "application/json"}}, std::move(body)};
    if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(port, c, "127.0.0.1", limit);
  };
  bj::object login;
  login["username"] = kTestAdminUsername;
  login["password"] = kTestAdminPassword;
  auto logged_in = call("POST", "/api/v1/auth/login", "", bj::serialize(login), 60s);
  ASSERT_EQ(logged_in.status, 200) << logged_in.body;
  const auto token = json_at(logged_in.body, {"token"});

  bj::object key;
  key["name"] = "locked";
  key["private_key"] = key_text;
  // An upload is refused now; a key stored before that (here as a legacy plain value) is still
  // there to be used.
  auto refused = call("POST", "/api/v1/ssh-keys", token, bj::serialize(key), 60s);
  ASSERT_EQ(refused.status, 400) << refused.body;
  const std::string key_id =
      sql(db, "INSERT INTO ssh_keys (id, user_id, name, ssh_private_key, ssh_key_fingerprint, ssh_key_format, "
              "created_at, updated_at) SELECT gen_random_uuid(), id, 'locked', $key$" + key_text +
                  "$key$, 'f', 'rsa', now(), now() FROM users WHERE username = '" + kTestAdminUsername + "' RETURNING id")
          .at(0)
          .value();
  sql(db, std::string("INSERT INTO organizations (id, name) VALUES ('") + kSshOrg + "', 'org')");
  const std::string server_id =
      sql(db, "INSERT INTO servers (id, hostname, api_key, organization_id, ssh_host, ssh_port, ssh_username, "
              "ssh_key_id) VALUES (gen_random_uuid(), 'web', 'key-web', '" + std::string(kSshOrg) +
                  "', '127.0.0.1', " + std::to_string(sshd->port()) + ", '" + sshd->user() + "', '" +
                  key_id + "') RETURNING id")
          .at(0)
          .value();

  // The test answers (a wait on the terminal would outlast the client's limit); twice, so that no
  // first answer came from a prompt that was merely given up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto tested = call("POST", "/api/v1/servers/" + server_id + "/ssh-key/test", token, "", 10s);
    ASSERT_EQ(tested.status, 200) << tested.body;
    EXPECT_EQ(json_at(tested.body, {"success"}), "false") << tested.body;
    EXPECT_NE(tested.body.find("Unable to extract the private key"), std::string::npos) << tested.body;
  }

  process.signal(SIGTERM);
  // The drain is 20 s at most; nothing holds the process past it.
  auto status = process.wait(40s);
  ASSERT_TRUE(status.has_value()) << process.out() << process.err();
  EXPECT_EQ(*status, 0) << process.out() << process.err();
  EXPECT_NE(process.out().find("Server stopped"), std::string::npos) << process.out();
}

}  // namespace ssh_terminal_test
}  // namespace quorindale::test
