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
#include "support/agent_reports.hpp"
#include "core/text.hpp"
#include "support/test_server.hpp"
#include "support/ssh_world.hpp"

namespace app_server_process_test {

using namespace quorindale::test;
using namespace std::chrono_literals;

namespace {

// The extra text lands after the [database] table, so it must open a table of its own; a bare key
// there would be read as a database setting.
std::string server_config(unsigned short port, const std::string& db_url, const std::string& extra = "") {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n[database]\nurl = \"" + db_url +
         "\"\n" + extra;
}

// Already answering when the constructor returns: it waits for the start line and then tries the
// port, because the line alone does not show that connections are accepted.
struct RunningServer {
  std::string dir = temp_dir();
  unsigned short port = free_port();
  std::unique_ptr<ChildProcess> process;

  // The file has to exist before the child starts, because its path is the child's argument.
  // NO_COLOR=1 keeps colour escapes out of the output, which the tests search as plain text. The
  // checks are EXPECT because a fatal assertion cannot be used in a constructor.
  explicit RunningServer(const std::string& db_url, const std::string& extra = "",
                         std::vector<std::string> env = {}) {
    write_file(dir + "/config.toml", server_config(port, db_url, extra));
    env.push_back("NO_COLOR=1");
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, env, dir);
    EXPECT_TRUE(process->wait_for_output("Starting server on", 60s)) << process->out() << process->err();
    EXPECT_TRUE(wait_until_serving(port)) << process->out() << process->err();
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
  // An unknown path gets the same page as the root but with status 404, even below /api/v1. With
  // POST the fallback answers 405 instead, since it takes GET and HEAD alone.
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
    // Each search starts where the previous event was found, so an event logged too early is
    // missed and gives npos. If "Migrations completed" came before "Running migrations...", the
    // search for it would start behind it and fail.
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
    // The first process has exited before the second starts, so the two do not overlap on the
    // database. The configured name has spaces and a capital, yet the log shows 'root': it is
    // trimmed and put in lower case.
    RunningServer first(db, auth);
    first.process->signal(SIGTERM);
    ASSERT_EQ(first.process->wait(30s), 0);
    EXPECT_NE(first.process->out().find("Bootstrap: created initial global admin 'root' from config"),
              std::string::npos);
  }
  // The same [auth] text is given again, so a missing bootstrap message and a count of one user
  // show that the existing administrator was kept and not created twice.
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
  // logged_last is text that must occur in the output and shows how far start-up came. The
  // unreachable database fails at the connection; a host given as a name passes the database and
  // the interface set-up and fails after them.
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
  // The holder has to stay alive until the second process has exited, since it is what occupies
  // the port. Both use the same database, so the port is the one thing the second start lacks.
  RunningServer holder(db);
  std::string dir = temp_dir();
  write_file(dir + "/config.toml", server_config(holder.port, db));
  ChildProcess p({QUORINDALE_SERVER_BINARY, dir + "/config.toml"}, {"NO_COLOR=1"}, dir);
  ASSERT_EQ(p.wait(60s), 1);
  EXPECT_EQ(p.err().rfind("Error: ", 0), 0u) << p.err();
  EXPECT_EQ(p.out().find("Server stopped"), std::string::npos);
}

// Whatever a client sends, the log holds one line per event, none longer than the bound and none
// with a control byte: a forged line, terminal escapes, line separators, bytes that are not UTF-8
// and huge values, in the routes that log a client's text (a failed login's name, a push token's
// platform, an agent's host name, a request's URI at debug level).
TEST(ServerProcess, EveryLogLineIsEscapedAndBoundedWhateverAClientSends) {
  auto db = fresh_database();
  // The process gets the credentials of the shared test configuration, so the test administrator's
  // name and password log in below. Debug level is needed for request URIs to be logged.
  const auto auth = test_config().auth.value();
  RunningServer server(db, "[auth]\njwt_secret = \"" + auth.jwt_secret + "\"\nadmin_username = \"" +
                               auth.admin_username + "\"\nadmin_password_hash = \"" + auth.admin_password_hash +
                               "\"\n[logging]\nlevel = \"debug\"\n");
  auto call = [&](const std::string& method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body) {
    headers.emplace_back("Content-Type", "application/json");
    return http_request(server.port, HttpCall{method, target, std::move(headers), std::move(body)}, "127.0.0.1", 60s);
  };
  auto login = call("POST", "/api/v1/auth/login", {},
                    std::string(R"({"username":")") + kTestAdminUsername + R"(","password":")" + kTestAdminPassword + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json_at(login.body, {"token"});
  sql(db, "INSERT INTO organizations (id, name) VALUES ('0c000000-0000-4000-8000-0000000000aa', 'org')");
  sql(db, "INSERT INTO servers (id, hostname, api_key, organization_id) VALUES (gen_random_uuid(), 'web-1', "
          "'agent-key-1', '0c000000-0000-4000-8000-0000000000aa')");

  // JSON texts (escaped as JSON, so the server reads the raw characters) and what they hold.
  struct Hostile {
    std::string name;
    std::string json;
  };
  const Hostile values[] = {
      {"forged line", R"(x\n2026-01-01T00:00:00.000000Z ERROR quorindale_server: forged)"},
      {"terminal escapes", R"(\u001b[2J\u001b[31mred\u0007\u009b)"},
      {"line separators", R"(a\u2028b\u2029c\r\t)"},
      {"5,000 bytes", std::string(5000, 'p')},
      {"900,000 bytes", std::string(900000, 'h') + R"(\n)"},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    auto failed = call("POST", "/api/v1/auth/login", {}, R"({"username":")" + v.json + R"(","password":"wrong"})");
    EXPECT_EQ(failed.status, 401) << failed.body;
    // The first three characters of the name make the token distinct for each value (for, ter,
    // lin, 5,0 and 900), so no registration repeats an earlier token.
    auto registered = call("POST", "/api/v1/push/register", {{"Authorization", "Bearer " + token}},
                           R"({"token":"device-token-)" + v.name.substr(0, 3) + R"(","platform":")" + v.json + R"("})");
    EXPECT_LT(registered.status, 500) << registered.body;
    // A process name no index can hold is left out, with a warning that names the host.
    std::string report = reports::report(v.json, "2026-03-01T12:00:00Z", "{}");
    // 13 is the length of the replaced fragment: six characters for the quoted key, one colon, six
    // for the quoted value. Without the fragment find gives npos and replace throws. The name is
    // random because PostgreSQL can compress a repetitive one until it fits an index entry.
    report.replace(report.find(R"("name":"cron")"), 13, R"("name":")" + random_text(3000) + R"(")");
    auto posted = call("POST", "/api/v1/metrics", {{"X-API-Key", "agent-key-1"}}, report);
    EXPECT_LT(posted.status, 500) << posted.body;
    // The query decodes to a line feed, an escape sequence, U+2028 and the byte 0xFF, which is not
    // valid in UTF-8, followed by 20,000 letters that exceed the line bound by themselves.
    auto listed = call("GET", "/api/v1/servers?q=%0aERROR%1b%5b31m%e2%80%a8%ff" + std::string(20000, 'u'),
                       {{"Authorization", "Bearer " + token}}, "");
    EXPECT_LT(listed.status, 500);
  }

  server.process->signal(SIGTERM);
  ASSERT_TRUE(server.process->wait(60s).has_value());
  const std::string log = server.process->out();
  // The final line feed is asserted first because the loop relies on it: find then succeeds for
  // each line, and start ends exactly at the log's size.
  ASSERT_TRUE(log.ends_with('\n'));
  std::size_t lines = 0, left_out = 0, registered = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    // The view includes the line feed, which counts towards the bound. The byte loop stops one
    // short to skip it: for "abc\n", size 4, it checks indexes 0 to 2.
    const std::string_view line(log.data() + start, end - start + 1);
    ++lines;
    EXPECT_LE(line.size(), 8192u) << line.substr(0, 200);
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      // As a plain char, which is signed on common platforms, a UTF-8 byte above 0x7F would be
      // negative and fail the comparison with 0x20.
      const auto c = static_cast<unsigned char>(line[i]);
      ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "control byte " << int(c) << " in: " << line.substr(0, 300);
    }
    EXPECT_TRUE(quorindale::text::is_valid_utf8(line)) << line.substr(0, 300);
    // U+2028 and U+009B are made of bytes from 0x80 up, so the byte check lets them through and
    // they need searches of their own.
    EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string_view::npos);
    EXPECT_EQ(line.find("\xc2\x9b"), std::string_view::npos);
    // A forged line is never a line of its own.
    EXPECT_FALSE(line.starts_with("2026-01-01T00:00:00.000000Z"));
    if (line.find("values that cannot be stored out of the report from") != std::string_view::npos) ++left_out;
    if (line.find("push token: ") != std::string_view::npos && line.find("Registered ") != std::string_view::npos) ++registered;
    start = end + 1;
  }
  EXPECT_GT(lines, 20u);
  // One warning per report and one registration per push, five of each: fewer would mean that a
  // value took another path and its line was not examined, more that an event was logged twice.
  EXPECT_EQ(left_out, std::size(values)) << log.substr(0, 4000);
  EXPECT_EQ(registered, std::size(values));
}

}  // namespace app_server_process_test
