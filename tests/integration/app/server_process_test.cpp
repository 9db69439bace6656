// The whole server process: start-up against a real database, the health route, the user-interface
// fallback, the stop on SIGTERM, and the start-up failures with their exit statuses.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace app_server_process_test {

using namespace quorindale::test;
using namespace std::chrono_literals;

namespace {

std::string server_config(unsigned short port, const std::string& db_url, const std::string& extra = "") {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n[database]\nurl = \"" + db_url +
         "\"\n" + extra;
}

struct RunningServer {
  std::string dir = temp_dir();
  unsigned short port = free_port();
  std::unique_ptr<ChildProcess> process;

  explicit RunningServer(const std::string& db_url, const std::string& extra = "",
                         std::vector<std::string> env = {}) {
    write_file(dir + "/config.toml", server_config(port, db_url, extra));
    env.push_back("NO_COLOR=1");
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, env, dir);
    EXPECT_TRUE(process->wait_for_output("Starting server on", 60s)) << process->out() << process->err();
    // The listener is bound right after that line.
    for (int i = 0; i < 100; ++i) {
      try {
        http_get(port, "/api/v1/health");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
};

}  // namespace

TEST(ServerProcess, ServesHealthAndTheUserInterfaceAndStopsOnSigterm) {
  auto db = fresh_database();
  std::string ui = temp_dir();
  write_file(ui + "/index.html", "<html>ui</html>");
  RunningServer server(db, "", {"QUORINDALE_UI_PATH=" + ui});

  auto health = http_get(server.port, "/api/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.250"})");
  EXPECT_EQ(health.header("content-type"), "application/json");

  auto head = http_request(server.port, HttpCall{"HEAD", "/api/v1/health", {}, {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  auto post = http_request(server.port, HttpCall{"POST", "/api/v1/health", {}, {}});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");

  auto root = http_get(server.port, "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<html>ui</html>");
  auto unknown = http_get(server.port, "/api/v1/no-such-route");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "<html>ui</html>");
  auto unknown_post = http_request(server.port, HttpCall{"POST", "/api/v1/no-such-route", {}, {}});
  EXPECT_EQ(unknown_post.status, 405);
  EXPECT_EQ(unknown_post.header("allow"), "GET,HEAD");

  server.process->signal(SIGTERM);
  auto status = server.process->wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  auto out = server.process->out();
  EXPECT_NE(out.find("Received SIGTERM, shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("Server stopped"), std::string::npos) << out;
  // Start-up events in their order.
  std::size_t at = 0;
  for (const char* line : {"Quorindale Server v0.1.250", "Configuration loaded", "Connecting to database...",
                           "Database connected", "Running migrations...", "Migrations completed",
                           "Serving UI from: " , "Starting server on 127.0.0.1:"}) {
    auto next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << out;
    at = next;
  }
  // Alerting is on without an [alerting] section: its engine starts the retry processor.
  auto engine = out.find("Starting alerting engine with 30s interval");
  ASSERT_NE(engine, std::string::npos) << out;
  EXPECT_NE(out.find("Notification retry processor started", engine), std::string::npos) << out;
}

TEST(ServerProcess, SecondStartFindsNoPendingMigrationsAndKeepsTheFirstAdministrator) {
  auto db = empty_database();
  const std::string auth =
      "[auth]\nadmin_username = \"  Root \"\n"
      "admin_password_hash = \"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$Ex95rJ+PWxqUc+/aAidb0nbRcK8cN9jq6lLnrYuhNeQ\"\n"
      "jwt_secret = \"test-secret\"\n";
  {
    RunningServer first(db, auth);
    first.process->signal(SIGTERM);
    ASSERT_EQ(first.process->wait(30s), 0);
    EXPECT_NE(first.process->out().find("Bootstrap: created initial global admin 'root' from config"),
              std::string::npos);
  }
  RunningServer second(db, auth + "[alerting]\nenabled = false\n");
  second.process->signal(SIGTERM);
  ASSERT_EQ(second.process->wait(30s), 0);
  auto out = second.process->out();
  EXPECT_NE(out.find("No pending migrations"), std::string::npos) << out;
  // Alerting off: neither the engine nor its retry processor.
  EXPECT_EQ(out.find("Starting alerting engine"), std::string::npos) << out;
  EXPECT_EQ(out.find("Notification retry processor started"), std::string::npos) << out;
  EXPECT_EQ(out.find("Bootstrap: created"), std::string::npos) << out;
  EXPECT_EQ(sql(db, "SELECT count(*) FROM users")[0], "1");
}

TEST(ServerProcess, MissingConfigurationPrintsOneErrorLineAndCreatesNoLogFile) {
  std::string dir = temp_dir();
  ChildProcess p({QUORINDALE_SERVER_BINARY, dir + "/absent.toml"}, {}, dir);
  ASSERT_EQ(p.wait(30s), 1);
  auto err = p.err();
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(p.out(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // Without an argument and with no file in either search place.
  ChildProcess none({QUORINDALE_SERVER_BINARY}, {}, dir);
  ASSERT_EQ(none.wait(30s), 1);
  EXPECT_EQ(none.err().rfind("Error: ", 0), 0u);
}

TEST(ServerProcess, StartupFailuresExitWithStatusOne) {
  auto db = fresh_database();
  struct Case {
    const char* name;
    std::string config;
    const char* logged_last;
  };
  unsigned short closed = free_port();
  const Case cases[] = {
      {"unreachable database", server_config(free_port(), "postgres://postgres@127.0.0.1:" + std::to_string(closed) + "/x"),
       "Connecting to database..."},
      {"host is not an IP address", "[server]\nhost = \"localhost\"\n[database]\nurl = \"" + db + "\"\n",
       "Serving UI from: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = temp_dir();
    write_file(dir + "/config.toml", c.config);
    ChildProcess p({QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, {"NO_COLOR=1"}, dir);
    ASSERT_EQ(p.wait(60s), 1);
    const std::string err = p.err();
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    // Exactly one line, though libpq's refusal has a line break of its own.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("  "), std::string::npos) << err;
    EXPECT_NE(p.out().find(c.logged_last), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("Server stopped"), std::string::npos);
  }
}

TEST(ServerProcess, PortInUseEndsStartUpWithoutServerStopped) {
  auto db = fresh_database();
  RunningServer holder(db);
  std::string dir = temp_dir();
  write_file(dir + "/config.toml", server_config(holder.port, db));
  ChildProcess p({QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, {"NO_COLOR=1"}, dir);
  ASSERT_EQ(p.wait(60s), 1);
  EXPECT_EQ(p.err().rfind("Error: ", 0), 0u) << p.err();
  EXPECT_EQ(p.out().find("Server stopped"), std::string::npos);
}

}  // namespace app_server_process_test
