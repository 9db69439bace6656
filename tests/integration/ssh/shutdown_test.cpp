// The server process stopped by SIGTERM while SSH work, a live log stream and an outbound request
// are still under way: it exits with status 0, run after run.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "support/database.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace ssh_shutdown_test {

namespace bj = boost::json;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct ProcessWorld {
  std::unique_ptr<Sshd> sshd = Sshd::start();
  std::string db = fresh_database();
  std::string dir = temp_dir();
  unsigned short port = free_port();
  FakeHttpServer hook;
  std::atomic<bool> release_hook{false};
  std::string started = sshd->dir() + "/apt-started";

  ProcessWorld() {
    const auto auth = test_config().auth.value();
    write_file(dir + "/config.toml",
               "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n[database]\nurl = \"" + db +
                   "\"\n[auth]\njwt_secret = \"" + auth.jwt_secret + "\"\nadmin_username = \"" + auth.admin_username +
                   "\"\nadmin_password_hash = \"" + auth.admin_password_hash + "\"\n");
    // The webhook answers only once the test lets it: the request is in flight at the stop.
    hook.on("POST", "/slow", [this](const RecordedRequest&) {
      wait_until([this] { return release_hook.load(); }, 120s);
      return FakeReply::text("ok");
    });
    // The agent update's package step runs for a long time.
    sshd->add_program("apt-get", "echo x >> '" + started + "'; sleep 60");
    std::filesystem::create_directories(sshd->root_dir() + "/var/log");
    std::ofstream(sshd->root_dir() + "/var/log/app.log") << "line\n";
  }
  ~ProcessWorld() { release_hook = true; }

  HttpReply call(const std::string& method, const std::string& target, const std::string& token, std::string body = {}) {
    HttpCall c{method, target, {{"Content-Type", "application/json"}}, std::move(body)};
    if (!token.empty()) c.headers.emplace_back("Authorization", "Bearer " + token);
    return http_request(port, c, "127.0.0.1", 60s);
  }
};

TEST(ServerShutdown, SigtermWithSshWorkLogStreamsAndOutboundRequestsExitsZero) {
  ProcessWorld w;
  std::string server_id, channel_id;
  for (int run = 0; run < 3; ++run) {
    ChildProcess process({QUORINDALE_SERVER_BINARY, w.dir + "/config.toml"}, {"NO_COLOR=1"}, w.dir);
    ASSERT_TRUE(process.wait_for_output("Starting server on", 60s)) << process.out() << process.err();
    ASSERT_TRUE(wait_until_serving(w.port)) << process.out() << process.err();
    bj::object login;
    login["username"] = kTestAdminUsername;
    login["password"] = kTestAdminPassword;
    auto logged_in = w.call("POST", "/api/v1/auth/login", "", bj::serialize(login));
    ASSERT_EQ(logged_in.status, 200) << logged_in.body;
    const auto token = json_at(logged_in.body, {"token"});
    if (run == 0) {
      bj::object key;
      key["name"] = "sshd key";
      key["private_key"] = w.sshd->private_key();
      auto stored = w.call("POST", "/api/v1/ssh-keys", token, bj::serialize(key));
      ASSERT_EQ(stored.status, 200) << stored.body;
      sql(w.db, std::string("INSERT INTO organizations (id, name) VALUES ('") + kSshOrg + "', 'org')");
      server_id = sql(w.db, "INSERT INTO servers (id, hostname, api_key, organization_id, ssh_host, ssh_port, "
                            "ssh_username, ssh_key_id) VALUES (gen_random_uuid(), 'web', 'key-web', '" +
                                std::string(kSshOrg) + "', '127.0.0.1', " + std::to_string(w.sshd->port()) + ", '" +
                                w.sshd->user() + "', '" + json_at(stored.body, {"id"}) + "') RETURNING id")
                      .at(0)
                      .value();
      channel_id = sql(w.db, "INSERT INTO notification_channels (id, name, channel_type, config, enabled, created_at) "
                             "VALUES (gen_random_uuid(), 'slow', 'webhook', '{\"url\":\"" +
                                 w.hook.base_url() + "/slow\"}', TRUE, now()) RETURNING id")
                       .at(0)
                       .value();
    }
    // SSH work: an agent update whose remote command is still running.
    std::filesystem::remove(w.started);
    auto update = w.call("POST", "/api/v1/servers/" + server_id + "/update", token, "{}");
    ASSERT_EQ(update.status, 200) << update.body;
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(w.started); }, 30s)) << run;
    // A live log stream.
    WsClient stream;
    ASSERT_FALSE(stream.open(w.port, "/api/v1/servers/" + server_id + "/logs/stream?path=/var/log/app.log&token=" + token));
    ASSERT_EQ(stream.receive(), "line\n");
    // An outbound request that has not been answered yet.
    const auto before = w.hook.requests().size();
    std::thread outbound([&] {
      try {
        w.call("POST", "/api/v1/channels/" + channel_id + "/test", token);
      } catch (const std::exception&) {
        // The stop closes the connection before any answer.
      }
    });
    EXPECT_TRUE(w.hook.wait_for_requests(before + 1, 30s)) << run;

    process.signal(SIGTERM);
    auto status = process.wait(90s);
    outbound.join();
    ASSERT_TRUE(status.has_value()) << run << process.out() << process.err();
    EXPECT_EQ(*status, 0) << run << "\n" << process.out() << process.err();
    EXPECT_NE(process.out().find("Server stopped"), std::string::npos) << run << process.out();
    // The update left "executing" by the stop is failed by the next start; let the next run's
    // update go.
    sql(w.db, "UPDATE commands SET status = 'failed' WHERE status = 'executing'");
  }
}

}  // namespace ssh_shutdown_test
}  // namespace quorindale::test
