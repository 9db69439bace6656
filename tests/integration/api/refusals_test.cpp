// Values the database refuses, through HTTP on routes that answer with their own texts: a value
// longer than its column is 400 with the refusal's text, a key already taken is 409, and neither
// stores anything. And a job whose remote output holds NUL still records its outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/time.hpp"
#include "crowdsec/records.hpp"
#include "crowdsec/tables.hpp"
#include "db/pool.hpp"
#include "firewall/apply_job.hpp"
#include "support/api_fixture.hpp"
#include "support/database.hpp"
#include "support/soft_authenticator.hpp"
#include "support/ssh_world.hpp"
#include "support/test_server.hpp"

namespace quorindale::test {
namespace api_refusals_test {

namespace bj = boost::json;

const std::string kLong(256, 'n');  // one character more than the 255 of the name columns
constexpr const char* kTooLongName = "`name` must be at most 255 characters";
// A private key's text as a JSON string's content (line breaks escaped).
constexpr const char* kKeyJson = R"(-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE=\n-----END OPENSSH PRIVATE KEY-----\n)";

std::string id_of(const HttpReply& reply) { return std::string(bj::parse(reply.body).at("id").as_string()); }

TEST(ApiRefusals, TooLongAndTakenValuesAreTheCallersAndStoreNothing) {
  ApiWorld w;
  const std::string crowdsec_body = R"({"lapi_url":"http://lapi:8080","machine_id":"m","machine_password":"p",)";
  const std::string kopia_body = R"({"url":"http://kopia:51515","username":"k","password":"p",)";
  auto crowdsec = w.call("POST", "/api/v1/crowdsec/servers", w.admin, crowdsec_body + R"("name":"main"})");
  ASSERT_EQ(crowdsec.status, 200) << crowdsec.body;
  auto kopia = w.call("POST", "/api/v1/kopia/servers", w.admin, kopia_body + R"("name":"main"})");
  ASSERT_EQ(kopia.status, 200) << kopia.body;
  auto key = w.call("POST", "/api/v1/ssh-keys", w.admin, std::string(R"({"name":"k","private_key":")") + kKeyJson + "\"}");
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string long_name = R"("name":")" + kLong + "\"}";

  expect_route_cases(
      w, {
             {"crowdsec create", w.admin, "POST", "/api/v1/crowdsec/servers", crowdsec_body + long_name, 400, kTooLongName},
             {"crowdsec update", w.admin, "PUT", "/api/v1/crowdsec/servers/" + id_of(crowdsec), "{" + long_name, 400,
              kTooLongName},
             {"kopia create", w.admin, "POST", "/api/v1/kopia/servers", kopia_body + long_name, 400, kTooLongName},
             {"kopia update", w.admin, "PUT", "/api/v1/kopia/servers/" + id_of(kopia), "{" + long_name, 400, kTooLongName},
             // The same key text again: the unique index of (user, fingerprint) decides.
             {"ssh key again", w.admin, "POST", "/api/v1/ssh-keys",
              std::string(R"({"name":"other","private_key":")") + kKeyJson + "\"}",
              409, "You already have a key with this fingerprint"},
         });

  EXPECT_EQ(w.column("SELECT count(*) || ' ' || string_agg(name, ',') FROM crowdsec_servers"), "1 main");
  EXPECT_EQ(w.column("SELECT count(*) || ' ' || string_agg(name, ',') FROM kopia_servers"), "1 main");
  EXPECT_EQ(w.column("SELECT count(*) || ' ' || string_agg(name, ',') FROM ssh_keys"), "1 k");
}

// A credential id that another account registered first: the unique index refuses the second
// account's insert as a conflict, and the first account's passkey stays as it was.
TEST(ApiRefusals, PasskeyOfAnotherAccountIsAConflict) {
  auto config = test_config();
  config.auth->webauthn_rp_id = "localhost";
  config.auth->webauthn_rp_origin = "http://localhost:8080";
  ApiWorld w(std::move(config));
  SoftAuthenticator key(SoftAuthenticator::Key::Es256, "localhost", "http://localhost:8080");
  auto enrol = [&](const std::string& token) {
    auto start = w.call("POST", "/api/v1/auth/passkey/register/start", token, R"({"label":"key"})");
    EXPECT_EQ(start.status, 200) << start.body;
    return w.call("POST", "/api/v1/auth/passkey/register/finish", token,
                  R"({"credential":)" + key.make_credential(start.body) + "}");
  };
  auto first = enrol(w.user("pia", {}));
  ASSERT_EQ(first.status, 200) << first.body;
  auto second = enrol(w.user("bo", {}));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "Credential ID already in use");
  EXPECT_EQ(w.column("SELECT count(*) || ' ' || min(u.username) || ' ' || min(p.counter) FROM user_passkeys p "
                     "JOIN users u ON u.id = p.user_id"),
            "1 pia 0");
}

// The remote nft prints a NUL when it refuses the script (the SSH client refuses output that is
// not UTF-8 already): the job still records the error, with the NUL dropped.
TEST(ApiRefusals, FirewallJobStoresRemoteOutputHoldingNul) {
  firewall::set_revert_delay_for_tests(1);
  SshWorld w;
  auto created = w.call("POST", "/api/v1/firewall-plans", w.admin, R"({"name":"web"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string plan = json_at(created.body, {"id"});
  std::filesystem::create_directories(w.sshd->root_dir() + "/etc");
  w.sshd->add_program("nft", "case \"$1\" in\n"
                             "  list) echo 'table inet other { }' ;;\n"
                             "  -f) case \"$2\" in */backup.nft) exit 0 ;; esac\n"
                             "      printf 'Error: bad\\000input\\n'; exit 1 ;;\n"
                             "esac\n");
  w.sshd->add_program("systemctl", "true");
  const auto id = w.add_server("web-1");
  sql(w.url, "UPDATE servers SET firewall_plan_id = '" + plan + "', firewall_status = 'pending' WHERE id = '" + id + "'");
  auto reply = w.call("POST", "/api/v1/firewall/apply", w.admin, "{\"server_ids\":[\"" + id + "\"]}");
  EXPECT_EQ(reply.body, R"({"started":1,"skipped":0,"errors":[]})");
  EXPECT_EQ(w.wait_for("SELECT firewall_status FROM servers WHERE id = '" + id + "'", "error"), "error");
  EXPECT_EQ(w.column("SELECT firewall_last_error FROM servers WHERE id = '" + id + "'"),
            "Error: badinput\nFIREWALL_ERROR: nft apply failed");
}

// cscli's machine list becomes the local copy: a NUL escape in its JSON output (the reader refuses
// bytes that are not UTF-8 already) is dropped, rather than the whole copy failing.
TEST(ApiRefusals, CscliMachinesHoldingNulAreStoredCleaned) {
  const std::string url = fresh_database();
  const std::string server = "aaaaaaaa-0000-4000-8000-000000000001";
  sql(url, "INSERT INTO crowdsec_servers (id, name, lapi_url, machine_id, machine_password) VALUES ('" + server +
               "', 'cs', 'http://lapi', 'w', 'pw')");
  auto machines = crowdsec::read_machine_list(R"([{"machineId":"m\u0000one","version":"v1.6\u0000"}])");
  ASSERT_TRUE(machines) << machines.error();
  const Uuid server_id = *Uuid::parse(server);
  auto rows = crowdsec::collect_machine_rows(std::move(*machines), server_id, now_utc());
  auto written = run([&]() -> boost::asio::awaitable<Result<void>> {
    auto db = co_await db::connect_database(url, 1);
    if (!db) co_return fail(db.error());
    co_return co_await crowdsec::replace_machine_rows(*db, server_id, rows);
  }());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(sql(url, "SELECT machine_id || ' ' || version FROM crowdsec_machines")[0], "mone v1.6");
}

// A real fault of the database (here: tables out of reach) is answered 500 "Database error" on
// every route, its cause only logged; nothing of PostgreSQL's text reaches the client.
TEST(ApiRefusals, DatabaseFaultsAreLoggedNotAnswered) {
  ApiWorld w;
  const std::string admin = w.admin;
  // A server whose SSH key the routes over SSH read.
  const std::string key = w.column("INSERT INTO ssh_keys (id, user_id, name, ssh_private_key, ssh_key_fingerprint, "
                                   "ssh_key_format, created_at, updated_at) SELECT gen_random_uuid(), id, 'k', 'x', "
                                   "'f', 'ed25519', now(), now() FROM users LIMIT 1 RETURNING id");
  const std::string org = w.column("INSERT INTO organizations (id, name) VALUES (gen_random_uuid(), 'o') RETURNING id");
  const std::string server = w.column("INSERT INTO servers (id, hostname, api_key, organization_id, ssh_host, ssh_key_id) "
                                      "VALUES (gen_random_uuid(), 'ssh-1', 'key-ssh-1', '" + org + "', '127.0.0.1', '" +
                                      key + "') RETURNING id");
  for (const char* table : {"ssh_keys", "kopia_servers", "crowdsec_servers", "clone_jobs", "billing_overhead",
                            "cloudflare_zones", "firewall_plans", "server_groups", "push_subscriptions"}) {
    sql(w.url, std::string("ALTER TABLE ") + table + " RENAME TO " + table + "_away");
  }
  const std::string job = "/api/v1/clone-jobs/30000000-0000-4000-8000-000000000001";
  struct Case {
    const char* what;
    const char* target;  // the log target that names the cause
    std::string method, path, body;
  };
  const Case cases[] = {
      {"ssh keys", "quorindale_server::api::ssh_keys", "GET", "/api/v1/ssh-keys", "Database error"},
      {"ssh key test", "quorindale_server::api::ssh", "POST", "/api/v1/servers/" + server + "/ssh-key/test",
       "Database error"},
      {"nginx log files", "quorindale_server::api::ssh", "GET", "/api/v1/servers/" + server + "/nginx/log-files",
       "Database error"},
      {"kopia", "quorindale_server::api::kopia", "GET", "/api/v1/kopia/servers", "Database error"},
      {"crowdsec", "quorindale_server::api::crowdsec", "GET", "/api/v1/crowdsec/servers", "Database error"},
      {"clone cancel", "quorindale_server::api::clone", "POST", job + "/cancel", R"({"error":"Database error"})"},
      {"billing", "quorindale_server::api::billing", "GET", "/api/v1/billing/overhead", "Database error"},
      {"cloudflare", "quorindale_server::api::cloudflare", "GET", "/api/v1/cloudflare/zones", "Database error"},
      {"firewall", "quorindale_server::api::firewall", "GET", "/api/v1/firewall-plans", "Database error"},
      {"groups", "quorindale_server::api::groups", "GET", "/api/v1/groups", "Database error"},
      {"push", "quorindale_server::api::push", "DELETE", "/api/v1/push/subscriptions/" + job.substr(job.rfind('/') + 1),
       "Database error"},
  };
  for (const auto& c : cases) {
    ScopedLogCapture log(c.target);
    auto reply = w.call(c.method, c.path, admin);
    EXPECT_EQ(reply.status, 500) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    const auto lines = log->messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Database error: ") && l.find("does not exist") != std::string::npos;
    })) << c.what;
  }

  // The stream routes' token check: the user's row cannot be read.
  sql(w.url, "ALTER TABLE users RENAME TO users_away");
  ScopedLogCapture log("quorindale_server::api::jwt_auth");
  auto stream = http_request(w.server->port(), HttpCall{"GET", job + "/stream?token=" + admin,
                                                        {{"Connection", "Upgrade"},
                                                         {"Upgrade", "websocket"},
                                                         {"Sec-WebSocket-Version", "13"},
                                                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                                        {}});
  EXPECT_EQ(stream.status, 500);
  EXPECT_EQ(stream.body, "Database error");
  const auto lines = log->messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("DB error fetching user: "); }));
}

}  // namespace api_refusals_test
}  // namespace quorindale::test
