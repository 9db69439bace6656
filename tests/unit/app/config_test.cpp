/*
 * Checks the way from TOML text to a Config: defaults, values as written, refusals with their
 * error texts, and the choice of the file to load. Most tests call read_config_str on a short
 * text; the later ones go through read_config_file and load_config with files in a temporary
 * directory. Errors come back as values with a kind and a text, and the tests look at both. The
 * last part covers two limits placed on otherwise valid input: durations are capped at a century,
 * and nesting deeper than 64 levels is refused.
 */
#include "state/config.hpp"

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "support/process.hpp"

using namespace quorindale;
using namespace quorindale::config;

namespace {

// The smallest text that loads: the [server] header must be present even with nothing in it, and
// the database needs its url. The text ends inside [database], so anything appended without a
// header of its own would become a database key.
constexpr const char* kMinimal = "[server]\n[database]\nurl = \"postgres://db/q\"\n";

// A failed load is reported together with the parser's own text, and a default Config is returned.
// The calling test then goes on without reading from an error, so one bad text can show up as
// several failed expectations, of which the first explains the rest.
Config load_ok(const std::string& text) {
  auto c = read_config_str(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  return c ? *c : Config{};
}

}  // namespace

// Sections fall into two groups here. Those with defaults exist even when they are not written,
// such as logging or ssh. The others, such as auth, cloudflare, ai and desktop, stay absent, so
// code that uses them must test for them first.
TEST(Config, MinimalFileTakesEveryDefault) {
  const Config c = load_ok(kMinimal);
  EXPECT_EQ(c.server.host, "0.0.0.0");
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_FALSE(c.server.admin_api_key);
  EXPECT_TRUE(c.server.cors_origins.empty());
  EXPECT_EQ(c.server.registrations_per_address, 20u);
  EXPECT_EQ(c.database.url, "postgres://db/q");
  EXPECT_EQ(c.database.max_connections, 50u);
  EXPECT_EQ(c.database.retention.metrics_days, 30u);
  EXPECT_EQ(c.database.retention.cleanup_interval_hours, 24u);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_FALSE(c.logging.file);
  EXPECT_EQ(c.logging.retention_days, 7u);
  EXPECT_FALSE(c.auth);
  // An absent [alerting] runs the engine; the present-table default is tested below.
  EXPECT_TRUE(c.alerting.enabled);
  EXPECT_EQ(c.alerting.check_interval_seconds, 30u);
  EXPECT_EQ(c.alerting.anomaly_default_sigma, 3.0f);
  EXPECT_EQ(c.alerting.anomaly_min_samples, 100u);
  EXPECT_FALSE(c.alerting.notifications.email || c.alerting.notifications.pushover ||
               c.alerting.notifications.browser_push || c.alerting.notifications.apns);
  EXPECT_TRUE(c.remote_actions.enabled);
  EXPECT_EQ(c.remote_actions.default_expiration_minutes, 60);
  EXPECT_EQ(c.remote_actions.max_pending_per_server, 10);
  EXPECT_FALSE(c.ssh.private_key_path);
  EXPECT_EQ(c.ssh.default_username, "root");
  EXPECT_EQ(c.ssh.timeout_seconds, 30u);
  EXPECT_EQ(c.ssh.apt_timeout_seconds, 600u);
  EXPECT_TRUE(c.ssh.firewall_whitelist_ips.empty());
  EXPECT_TRUE(c.insights.enabled);
  EXPECT_EQ(c.insights.interval_seconds, 900u);
  EXPECT_TRUE(c.ssl.enabled);
  EXPECT_EQ(c.ssl.interval_seconds, 3600u);
  EXPECT_EQ(c.ssl.connection_timeout_seconds, 10u);
  EXPECT_TRUE(c.crowdsec.sync_enabled);
  EXPECT_EQ(c.crowdsec.sync_interval_seconds, 300u);
  EXPECT_FALSE(c.cloudflare || c.ai || c.desktop);
}

// The values are chosen to differ from the defaults, so a field that is not read shows up as a
// mismatch instead of passing by chance. A new setting should be added to the text and to the
// checks with a value of that sort.
TEST(Config, EverySectionIsRead) {
  const Config c = load_ok(R"(
[server]
host = "127.0.0.1"
port = 9000
admin_api_key = "k"
cors_origins = ["https://a.example", "https://b.example"]
registrations_per_address = 1000

[database]
url = "postgres://u@h/d"
max_connections = 7
retention = { metrics_days = 0, cleanup_interval_hours = 2 }

[logging]
level = "DEBUG"
file = "/var/log/q/server.log"
retention_days = 0

[auth]
admin_username = "Admin"
admin_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"
jwt_secret = "s"
jwt_expiration_hours = 12
webauthn_rp_id = "example.com"
webauthn_rp_origin = "https://example.com"

[alerting]
check_interval_seconds = 5
enabled = true
anomaly_default_sigma = 2.5
anomaly_min_samples = 10

[alerting.notifications.email]
host = "smtp.example.com"
port = 25
username = "u"
password = "p"
from_address = "Q <q@example.com>"
tls = false

[alerting.notifications.pushover]
api_token = "pt"

[alerting.notifications.browser_push]
vapid_private_key = "priv"
vapid_public_key = "pub"
subject = "mailto:ops@example.com"

[alerting.notifications.apns]
key_path = "/k.p8"
key_id = "KID"
team_id = "TID"
bundle_id = "com.example.app"
environment = "sandbox"

[insights]
enabled = false
interval_seconds = 60

[ssl]
enabled = false
interval_seconds = 120
connection_timeout_seconds = 3

[crowdsec]
sync_enabled = false
sync_interval_seconds = 5

[ssh]
private_key_path = "/root/.ssh/id"
default_username = "admin"
timeout_seconds = 9
apt_timeout_seconds = 99
firewall_whitelist_ips = ["10.0.0.0/8"]

[remote_actions]
enabled = false
default_expiration_minutes = -5
max_pending_per_server = 2147483647

[cloudflare]
api_token = "cf"

[ai]
api_key = "ak"
model = "m"

[desktop]
updates_dir = "/srv/updates"
)");
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.port, 9000);
  EXPECT_EQ(c.server.admin_api_key, "k");
  EXPECT_EQ(c.server.cors_origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(c.server.registrations_per_address, 1000u);
  EXPECT_EQ(c.database.url, "postgres://u@h/d");
  EXPECT_EQ(c.database.max_connections, 7u);
  // Zero days is a valid retention value, unlike the periods and time limits, where zero is
  // refused.
  EXPECT_EQ(c.database.retention.metrics_days, 0u);
  EXPECT_EQ(c.database.retention.cleanup_interval_hours, 2u);
  // The level is kept as written; reading does not change it to lower case.
  EXPECT_EQ(c.logging.level, "DEBUG");
  EXPECT_EQ(c.logging.file, "/var/log/q/server.log");
  EXPECT_EQ(c.logging.retention_days, 0u);
  ASSERT_TRUE(c.auth);
  EXPECT_EQ(c.auth->admin_username, "Admin");
  EXPECT_EQ(c.auth->admin_password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  EXPECT_EQ(c.auth->jwt_secret, "s");
  EXPECT_EQ(c.auth->jwt_expiration_hours, 12u);
  EXPECT_EQ(c.auth->webauthn_rp_id, "example.com");
  EXPECT_EQ(c.auth->webauthn_rp_origin, "https://example.com");
  EXPECT_EQ(c.alerting.check_interval_seconds, 5u);
  // The text has to say this explicitly: a present [alerting] table without `enabled` would leave
  // the engine off.
  EXPECT_TRUE(c.alerting.enabled);
  EXPECT_EQ(c.alerting.anomaly_default_sigma, 2.5f);
  EXPECT_EQ(c.alerting.anomaly_min_samples, 10u);
  const auto& n = c.alerting.notifications;
  // An assertion that stops the test, because the lines below reach into these optional sections.
  ASSERT_TRUE(n.email && n.pushover && n.browser_push && n.apns);
  EXPECT_EQ(n.email->host, "smtp.example.com");
  EXPECT_EQ(n.email->port, 25);
  EXPECT_EQ(n.email->username, "u");
  EXPECT_EQ(n.email->password, "p");
  EXPECT_EQ(n.email->from_address, "Q <q@example.com>");
  EXPECT_FALSE(n.email->tls);
  EXPECT_EQ(n.pushover->api_token, "pt");
  EXPECT_EQ(n.browser_push->vapid_private_key, "priv");
  EXPECT_EQ(n.browser_push->vapid_public_key, "pub");
  EXPECT_EQ(n.browser_push->subject, "mailto:ops@example.com");
  EXPECT_EQ(n.apns->key_path, "/k.p8");
  EXPECT_EQ(n.apns->key_id, "KID");
  EXPECT_EQ(n.apns->team_id, "TID");
  EXPECT_EQ(n.apns->bundle_id, "com.example.app");
  EXPECT_EQ(n.apns->environment, "sandbox");
  EXPECT_FALSE(c.insights.enabled);
  EXPECT_EQ(c.insights.interval_seconds, 60u);
  EXPECT_FALSE(c.ssl.enabled);
  EXPECT_EQ(c.ssl.interval_seconds, 120u);
  EXPECT_EQ(c.ssl.connection_timeout_seconds, 3u);
  EXPECT_FALSE(c.crowdsec.sync_enabled);
  EXPECT_EQ(c.crowdsec.sync_interval_seconds, 5u);
  EXPECT_EQ(c.ssh.private_key_path, "/root/.ssh/id");
  EXPECT_EQ(c.ssh.default_username, "admin");
  EXPECT_EQ(c.ssh.timeout_seconds, 9u);
  EXPECT_EQ(c.ssh.apt_timeout_seconds, 99u);
  EXPECT_EQ(c.ssh.firewall_whitelist_ips, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_FALSE(c.remote_actions.enabled);
  // These two fields are signed and have no lower bound of 1: a negative expiration passes, and so
  // does the largest 32-bit value.
  EXPECT_EQ(c.remote_actions.default_expiration_minutes, -5);
  EXPECT_EQ(c.remote_actions.max_pending_per_server, 2147483647);
  ASSERT_TRUE(c.cloudflare && c.ai && c.desktop);
  EXPECT_EQ(c.cloudflare->api_token, "cf");
  EXPECT_EQ(c.ai->api_key, "ak");
  EXPECT_EQ(c.ai->model, "m");
  EXPECT_EQ(c.desktop->updates_dir, "/srv/updates");
}

// Files that load, each with the one fact it shows.
TEST(Config, AcceptedVariants) {
  // The text in `extra` follows the minimal file, so it has to open its own section before setting
  // a key. The predicate checks only the fact its name describes, which keeps the cases
  // independent of the other defaults.
  struct Case {
    const char* name;
    std::string extra;  // appended to the minimal file
    std::function<bool(const Config&)> holds;
  };
  // Many of these cases pin behaviour that is easy to break by tidying up: unknown keys are
  // ignored, key names are compared with their case, an integer is accepted where a float is
  // expected, and empty strings count as given values.
  const std::vector<Case> cases = {
      {"unknown section with nested tables and arrays, unknown key in a section",
       "[extra]\na = [1, {b = 2}]\n[extra.deep]\nc = \"x\"\n[ssl]\nEnabled = false\nwhatever = [[1]]\n",
       [](const Config& c) { return c.ssl.enabled; }},
      {"a present [alerting] without `enabled` leaves the engine off", "[alerting]\ncheck_interval_seconds = 60\n",
       [](const Config& c) { return !c.alerting.enabled && c.alerting.check_interval_seconds == 60; }},
      {"a table under alerting makes [alerting] present",
       "[alerting.notifications.email]\nhost = \"h\"\nfrom_address = \"a@b.c\"\n",
       [](const Config& c) {
         // The header [alerting.notifications.email] also creates [alerting], and its `enabled`
         // then defaults to false. Setting up e-mail alone therefore turns the engine off, in
         // contrast to a file without any alerting table.
         const auto& e = c.alerting.notifications.email;
         return !c.alerting.enabled && e && e->port == 587 && e->tls && !e->username && !e->password;
       }},
      {"an empty notifications table is the same as none", "[alerting.notifications]\n",
       [](const Config& c) { return !c.alerting.notifications.email && !c.alerting.notifications.apns; }},
      {"apns defaults", "[alerting.notifications.apns]\nkey_path = \"k\"\nkey_id = \"i\"\nteam_id = \"t\"\n",
       [](const Config& c) {
         // Only the three required keys are given, so the bundle id and the environment come from
         // the defaults.
         const auto& a = c.alerting.notifications.apns;
         return a && a->bundle_id == "com.quorindale.mobile" && a->environment == "production";
       }},
      {"sigma written as an integer", "[alerting]\nanomaly_default_sigma = 2\n",
       [](const Config& c) { return c.alerting.anomaly_default_sigma == 2.0f; }},
      {"insights with only its interval keeps enabled true", "[insights]\ninterval_seconds = 60\n",
       [](const Config& c) { return c.insights.enabled && c.insights.interval_seconds == 60; }},
      {"crowdsec period below the engine floor is kept as written", "[crowdsec]\nsync_interval_seconds = 5\n",
       [](const Config& c) { return c.crowdsec.sync_interval_seconds == 5; }},
      {"ai with only its key", "[ai]\napi_key = \"\"\n",
       [](const Config& c) { return c.ai && c.ai->api_key.empty() && c.ai->model == "claude-sonnet-4-20250514"; }},
      {"auth with empty and blank values is accepted",
       "[auth]\nadmin_username = \"  \"\nadmin_password_hash = \"\"\njwt_secret = \"\"\n",
       [](const Config& c) { return c.auth && c.auth->admin_username == "  " && c.auth->jwt_expiration_hours == 24; }},
      {"port 0 and the extremes of each width",
       "[remote_actions]\nmax_pending_per_server = -2147483648\n[ssl]\nconnection_timeout_seconds = 0\n",
       [](const Config& c) {
         // 2147483648 does not fit into a 32-bit int, so the literal has a wider type before the
         // minus is applied, and the comparison with the field is exact.
         return c.remote_actions.max_pending_per_server == -2147483648 && c.ssl.connection_timeout_seconds == 0;
       }},
      {"an empty [desktop] path is accepted", "[desktop]\nupdates_dir = \"\"\n",
       [](const Config& c) { return c.desktop && c.desktop->updates_dir.empty(); }},
      {"an empty list", "[ssh]\nfirewall_whitelist_ips = []\n",
       [](const Config& c) { return c.ssh.firewall_whitelist_ips.empty(); }},
  };
  // Stops at the first text that does not load, since the predicate needs a Config. A predicate
  // that fails is reported under its name and the loop goes on.
  for (const auto& tc : cases) {
    auto c = read_config_str(std::string(kMinimal) + tc.extra);
    ASSERT_TRUE(c.has_value()) << tc.name << ": " << c.error().text;
    EXPECT_TRUE(tc.holds(*c)) << tc.name;
  }

  // Sections written inline or with dotted keys read like table headers; a capitalised key is not
  // the key.
  auto c = read_config_str("server = { port = 0, Port = 1 }\ndatabase.url = \"u\"\ndatabase.retention.metrics_days = 1\n");
  ASSERT_TRUE(c.has_value()) << c.error().text;
  // `Port` is a different, unknown key and is ignored, so the 1 does not replace the 0 written for
  // `port`.
  EXPECT_EQ(c->server.port, 0);
  EXPECT_EQ(c->database.url, "u");
  EXPECT_EQ(c->database.retention.metrics_days, 1u);
}

// Files that are refused: every one is a ParseError whose text names what is wrong.
TEST(Config, RefusedFiles) {
  // Only a part of the error text is compared, so a case can concentrate on the message, the key
  // path or the line and leave the rest open.
  struct Case {
    std::string text;
    std::string expected;  // a part of the error text
  };
  // Ends inside [database] as well. Cases that put a bare key after it, such as max_connections or
  // retention, are setting a database key, while those for other sections bring a header.
  const std::string db = "[database]\nurl = \"u\"\n";
  // The numbers sit just past the type where possible: 4294967296 is one more than the largest
  // u32, and 2147483648 one more than the largest i32. A wrong type and a number out of range give
  // different messages, "invalid type" and "invalid value". The key path goes down to the element
  // of a list, as in `server.cors_origins[1]`. The [auth] cases add one required field at a time,
  // and the error names the next one that is missing.
  const std::vector<Case> cases = {
      {"", "missing field `server`"},
      {"[server]\n", "missing field `database`"},
      {"[Server]\n" + db, "missing field `server`"},
      {"[server]\n[database]\n", "missing field `url` for key `database`"},
      {"[server]\n[server]\n" + db, "cannot redefine existing table 'server'"},
      {"[server]\nport = 1\nport = 2\n" + db, "line 3"},
      {"[server\n", "TOML parse error at line 1"},
      {"server = 5\n" + db, "invalid type: integer `5`, expected struct ServerConfig"},
      {"[[server]]\n" + db, "expected struct ServerConfig"},
      {"ssl = 5\n[server]\n" + db, "expected struct SslConfig"},
      {"[server]\nport = 70000\n" + db, "invalid value: integer `70000`, expected u16 for key `server.port`"},
      {"[server]\nport = -1\n" + db, "invalid value: integer `-1`, expected u16"},
      {"[server]\nport = 8080.0\n" + db, "invalid type: floating point `8080.0`, expected u16"},
      {"[server]\nhost = 1\n" + db, "invalid type: integer `1`, expected a string for key `server.host`"},
      {"[server]\ncors_origins = \"*\"\n" + db, "invalid type: string \"*\", expected a sequence"},
      {"[server]\ncors_origins = [\"a\", 2]\n" + db, "expected a string for key `server.cors_origins[1]`"},
      {"[server]\n" + db + "max_connections = 4294967296\n", "expected u32"},
      {"[server]\n" + db + "[database.retention]\nmetrics_days = 4294967296\n",
       "expected u32 for key `database.retention.metrics_days`"},
      {"[server]\n" + db + "retention = 3\n", "expected struct RetentionConfig"},
      {"[server]\n" + db + "[auth]\n", "missing field `admin_username` for key `auth`"},
      {"[server]\n" + db + "[auth]\njwt_secret = \"s\"\n", "missing field `admin_username`"},
      {"[server]\n" + db + "[auth]\nadmin_username = \"a\"\n", "missing field `admin_password_hash`"},
      {"[server]\n" + db + "[auth]\nadmin_username = \"a\"\nadmin_password_hash = \"h\"\n",
       "missing field `jwt_secret`"},
      {"[server]\n" + db + "[alerting]\nenabled = \"yes\"\n", "expected a boolean"},
      {"[server]\n" + db + "[alerting]\nanomaly_min_samples = -1\n", "expected u64"},
      {"[server]\n" + db + "[alerting]\ncheck_interval_seconds = 1.5\n", "expected u64"},
      {"[server]\n" + db + "[alerting]\nanomaly_default_sigma = \"3\"\n", "expected f32"},
      {"[server]\n" + db + "[alerting.notifications.email]\nport = 25\n", "missing field `host`"},
      {"[server]\n" + db + "[alerting.notifications.email]\nunknown = 1\nhost = \"h\"\n",
       "missing field `from_address` for key `alerting.notifications.email`"},
      {"[server]\n" + db + "[alerting.notifications.email]\nhost = \"h\"\nfrom_address = \"f\"\nport = 70000\n",
       "expected u16"},
      {"[server]\n" + db + "[alerting.notifications.browser_push]\nsubject = \"s\"\n",
       "missing field `vapid_private_key`"},
      {"[server]\n" + db + "[alerting.notifications.apns]\nkey_path = \"k\"\nteam_id = \"t\"\n",
       "missing field `key_id`"},
      {"[server]\n" + db + "[alerting.notifications]\npushover = {}\n", "missing field `api_token`"},
      {"[server]\n" + db + "[insights]\ninterval_seconds = -1\n", "expected u64"},
      {"[server]\n" + db + "[insights]\ninterval_seconds = 900.0\n", "expected u64"},
      {"[server]\n" + db + "[insights]\ninterval_seconds = \"900\"\n", "invalid type: string \"900\", expected u64"},
      {"[server]\n" + db + "[remote_actions]\nmax_pending_per_server = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32"},
      {"[server]\n" + db + "[ssh]\nfirewall_whitelist_ips = \"10.0.0.1\"\n", "expected a sequence"},
      {"[server]\n" + db + "[cloudflare]\n", "missing field `api_token` for key `cloudflare`"},
      {"[server]\n" + db + "[desktop]\n", "missing field `updates_dir`"},
      {"[server]\n" + db + "[ai]\nmodel = \"m\"\n", "missing field `api_key`"},
      // Periods and time limits are never zero.
      {"[server]\n" + db + "[database.retention]\ncleanup_interval_hours = 0\n", "expected u64 of at least 1"},
      {"[server]\n" + db + "[alerting]\ncheck_interval_seconds = 0\n", "of at least 1"},
      {"[server]\n" + db + "[insights]\ninterval_seconds = 0\n", "of at least 1"},
      {"[server]\n" + db + "[ssl]\ninterval_seconds = 0\n", "of at least 1"},
      {"[server]\n" + db + "[ssh]\ntimeout_seconds = 0\n", "of at least 1"},
      {"[server]\n" + db + "[ssh]\napt_timeout_seconds = 0\n", "of at least 1"},
      {"[server]\nregistrations_per_address = 0\n" + db, "of at least 1"},
  };
  for (const auto& tc : cases) {
    auto c = read_config_str(tc.text);
    ASSERT_FALSE(c.has_value()) << tc.text;
    // Missing fields, wrong types and plain syntax errors share this kind. ReadError is kept for
    // files whose content could not be obtained as text.
    EXPECT_EQ(c.error().kind, ConfigError::Kind::ParseError) << tc.text;
    EXPECT_NE(c.error().text.find(tc.expected), std::string::npos)
        << "file:\n" << tc.text << "\nerror:\n" << c.error().text << "\nexpected to contain: " << tc.expected;
  }
}

// The whole text: position, the offending line with a marker under the value, what is wrong.
TEST(Config, ErrorTextShowsTheOffendingValue) {
  auto c = read_config_str("[server]\nport = 70000\n[database]\nurl = \"u\"\n");
  ASSERT_FALSE(c);
  // "port = " takes seven characters, so the value starts at column 8, and the five carets cover
  // the five digits of 70000. The value is marked, not the key.
  EXPECT_EQ(c.error().text,
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | port = 70000\n"
            "  |        ^^^^^\n"
            "invalid value: integer `70000`, expected u16 for key `server.port`\n");
  // The first fault in the file is the one reported, whatever the key order.
  auto first = read_config_str("[server]\nport = \"x\"\nhost = 1\n[database]\nurl = \"u\"\n");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().text.find("server.port"), std::string::npos) << first.error().text;
}

TEST(Config, MessageAndDebugForms) {
  const ConfigError read{ConfigError::Kind::ReadError, "No such file or directory (os error 2)"};
  EXPECT_EQ(message(read), "Failed to read config: No such file or directory (os error 2)");
  EXPECT_EQ(debug_string(read), "ReadError(\"No such file or directory (os error 2)\")");
  const ConfigError parse{ConfigError::Kind::ParseError, "a \"q\" \\ b\nc\td\x01"};
  EXPECT_EQ(message(parse), "Failed to parse config: a \"q\" \\ b\nc\td\x01");
  EXPECT_EQ(debug_string(parse), "ParseError(\"a \\\"q\\\" \\\\ b\\nc\\td\\u{1}\")");
  // When no file was found, the debug form is just the quoted sentence, without the name of a kind
  // around it. A ConfigError held in a LoadError prints the same as it does on its own.
  EXPECT_EQ(debug_string(LoadError{ConfigNotFound{}}),
            "\"No configuration file found. Create config.toml or specify path as argument.\"");
  EXPECT_EQ(debug_string(LoadError{read}), debug_string(read));
}

TEST(Config, ReadErrors) {
  const std::string dir = test::temp_dir();
  auto missing = read_config_file(dir + "/nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ConfigError::Kind::ReadError);
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");

  // A directory exists and is refused at reading, with the system's error 21 and not the 2 of a
  // missing file.
  auto directory = read_config_file(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ConfigError::Kind::ReadError);
  EXPECT_EQ(directory.error().text, "Is a directory (os error 21)");

  test::write_file(dir + "/latin1.toml", "[server]\nhost = \"caf\xe9\"\n[database]\nurl = \"u\"\n");
  // The byte E9 is é in Latin-1 but not valid UTF-8 at this place. The file is refused as
  // unreadable before the TOML parser has a say, hence ReadError. The same word stored as C3 A9
  // loads below.
  auto latin1 = read_config_file(dir + "/latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind, ConfigError::Kind::ReadError);

  test::write_file(dir + "/ok.toml", "[server]\nhost = \"caf\xc3\xa9\"\n[database]\nurl = \"u\"\n");
  auto ok = read_config_file(dir + "/ok.toml");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->server.host, "caf\xc3\xa9");

  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xe2\x82"));          // cut short
  // A complete four-byte sequence passes, so the refusals above come from the faults in the bytes
  // and not from their length.
  EXPECT_TRUE(text::is_valid_utf8("\xf0\x9f\x98\x80"));
}

// The steps build on each other: the same two paths are filled, replaced and removed in turn, so
// their order matters. The candidate list is passed in, which keeps files installed on the machine
// out of the result. The port tells which file was read: 1 for the local one, 2 for the other.
TEST(Config, SearchOrder) {
  const std::string dir = test::temp_dir();
  const std::string local = dir + "/config.toml", system = dir + "/etc.toml";
  const std::vector<std::string> candidates = {local, system};
  const std::vector<std::string> no_args = {"quorindale-server"};

  auto none = load_config(no_args, candidates);
  ASSERT_FALSE(none);
  // No file at all is a result of its own, separate from a file that exists but cannot be read.
  EXPECT_TRUE(std::holds_alternative<ConfigNotFound>(none.error()));

  test::write_file(system, "[server]\nport = 2\n[database]\nurl = \"u\"\n");
  auto from_system = choose_config_path(no_args, candidates);
  ASSERT_TRUE(from_system);
  EXPECT_EQ(from_system->path, system);
  // Records that the path came from the search and was not given as an argument; the same path
  // given as an argument sets it to false further down.
  EXPECT_TRUE(from_system->found_by_search);
  auto loaded = load_config(no_args, candidates);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->server.port, 2);

  // A dangling link is absent; the next candidate is used.
  ASSERT_EQ(::symlink((dir + "/gone").c_str(), local.c_str()), 0);
  EXPECT_EQ(choose_config_path(no_args, candidates)->path, system);
  // Removes the link itself, so that a directory can take its name in the next step.
  std::filesystem::remove(local);

  // A directory exists: it is chosen and fails to read; the next candidate is not tried.
  std::filesystem::create_directory(local);
  auto from_dir = load_config(no_args, candidates);
  ASSERT_FALSE(from_dir);
  ASSERT_TRUE(std::holds_alternative<ConfigError>(from_dir.error()));
  EXPECT_EQ(std::get<ConfigError>(from_dir.error()).kind, ConfigError::Kind::ReadError);
  std::filesystem::remove(local);

  test::write_file(local, "[server]\nport = 1\n[database]\nurl = \"u\"\n");
  // Both files exist now, and the earlier candidate wins: port 1, not 2.
  EXPECT_EQ(load_config(no_args, candidates)->server.port, 1);

  // An argument is used as written, with no search; a second one is ignored.
  auto arg_missing = load_config({"q", dir + "/missing.toml"}, candidates);
  // The argument names a missing file while both candidates exist. The load fails instead of
  // falling back to the search.
  ASSERT_FALSE(arg_missing);
  EXPECT_EQ(debug_string(arg_missing.error()), "ReadError(\"No such file or directory (os error 2)\")");
  auto arg = load_config({"q", system, local}, candidates);
  ASSERT_TRUE(arg);
  // Port 2 belongs to the first argument; the second one names the file with port 1.
  EXPECT_EQ(arg->server.port, 2);
  EXPECT_FALSE(choose_config_path({"q", system}, candidates)->found_by_search);

  // The real search starts with "./config.toml" relative to the working directory.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is changed just for this one call.
  // It is restored before the assertion, because a failing ASSERT leaves the test at once and
  // would leave later tests in this directory.
  std::filesystem::current_path(dir);
  const char* argv[] = {"quorindale-server"};
  auto real = load_config(1, argv);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->server.port, 1);
}

TEST(ConfigDurations, ValuesPastACenturyAreReadAsACentury) {
  // What operators write for "forever", and values whose derived times used to overflow.
  const std::uint64_t values[] = {36525, 36526, 365000, 876600, 876601, 999999, 1000000, 213503982, 100000000};
  for (std::uint64_t v : values) {
    // Adds the current value to failure messages, since the checks below look the same on each
    // round.
    SCOPED_TRACE(v);
    const std::string n = std::to_string(v);
    // Writes the same number into fields with different units, so one value can be over the limit
    // in one field and under it in another: 36526 is cut to 36525 as days but stays 36526 as
    // hours. The last field is negative, to check the cap on that side too.
    const Config c = load_ok("[server]\n[database]\nurl = \"u\"\nretention = { metrics_days = " + n +
                             ", cleanup_interval_hours = " + n + " }\n[logging]\nretention_days = " + n +
                             "\n[auth]\nadmin_username = \"a\"\nadmin_password_hash = \"\"\njwt_secret = \"s\"\n"
                             "jwt_expiration_hours = " + n + "\n[ssh]\ntimeout_seconds = " + n +
                             "\n[remote_actions]\ndefault_expiration_minutes = -" + n + "\n");
    // A century is counted as 100 * 365.25 = 36525 days. That makes 36525 * 24 = 876600 hours and
    // 876600 * 60 = 52596000 minutes, the limits in the checks below.
    EXPECT_EQ(c.database.retention.metrics_days, std::min<std::uint64_t>(v, 36525));
    EXPECT_EQ(c.logging.retention_days, std::min<std::uint64_t>(v, 36525));
    EXPECT_EQ(c.database.retention.cleanup_interval_hours, std::min<std::uint64_t>(v, 876600));
    EXPECT_EQ(c.auth->jwt_expiration_hours, std::min<std::uint64_t>(v, 876600));
    EXPECT_EQ(c.ssh.timeout_seconds, v);  // every value here is under a century of seconds
    // The cap applies to the size of a negative number as well: -213503982 minutes is read as
    // -52596000.
    EXPECT_EQ(c.remote_actions.default_expiration_minutes, -static_cast<std::int64_t>(std::min<std::uint64_t>(v, 52596000)));
  }
  EXPECT_EQ(max_duration_count(std::chrono::days(1)), 36525u);
  EXPECT_EQ(max_duration_count(std::chrono::hours(1)), 876600u);
  // Past the century in seconds, and the widest values the types take.
  const Config wide = load_ok(std::string(kMinimal) + "[ssl]\nconnection_timeout_seconds = 9223372036854775807\n"
                                                      "[logging]\nretention_days = 4294967295\n");
  // 876600 hours * 3600 = 3155760000 seconds. The text gives the largest signed 64-bit integer, so
  // the cap has to work without overflowing on the way.
  EXPECT_EQ(wide.ssl.connection_timeout_seconds, 3155760000u);
  EXPECT_EQ(wide.logging.retention_days, 36525u);
  // Out of the type's range is still refused, as before.
  auto refused = read_config_str(std::string(kMinimal) + "[logging]\nretention_days = 4294967296\n");
  // One more than the largest u32. The range of the type is checked on the number as written, so
  // the cap does not turn this into a valid value.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("retention_days"), std::string::npos) << refused.error().text;
}

namespace {

// `parts` parts joined by dots: "k.k.k".
std::string dotted(std::size_t parts, const char* part = "k") {
  // The text starts with one part, so asking for 0 parts gives the same as 1. A caller that wants
  // no header must leave the call out, as the property test below does.
  std::string out = part;
  for (std::size_t i = 1; i < parts; ++i) out += std::string(".") + part;
  return out;
}

// A value `levels` deep, arrays and inline tables in turn: [{v = [{v = 1}]}].
std::string nested_value(std::size_t levels) {
  // Opening pieces are appended and closing pieces are put in front, so the two halves mirror each
  // other. For 2 levels, `open` is "[{v = " and `close` is "}]", which gives "[{v = 1}]"; for 0
  // levels the result is the bare "1".
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : "{v = ";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

// Looks for the nesting message and not just for an error. The texts in these tests have no
// [server] section, so they fail to load in any case, and the message alone tells whether the
// depth was the reason.
bool refused_as_too_deep(const std::string& text) {
  auto c = read_config_str(text);
  return !c && c.error().text.find("nested deeper than 64 levels") != std::string::npos;
}

}  // namespace

// The levels of a header, of the key under it and of its value add up, as they do in the
// document: each alone within the bound, together past it, is refused.
TEST(ConfigNesting, LevelsOfHeaderKeyAndValueAddUp) {
  // `refused` refers to the nesting limit only; false does not mean that the text is a complete
  // configuration.
  struct Case {
    std::string text;
    bool refused;
  };
  // A header counts one level per part, a key one less than its parts because the last part names
  // the value itself, and an inline table or array one more. So 30 + 29 + 5 = 64 is still allowed,
  // while 30 + 29 + 10 = 69 is refused. In the case with [[a]], 64 header parts plus the level of
  // the array make 65.
  const std::vector<Case> cases = {
      {"[" + dotted(61) + "]\n" + dotted(62) + " = 1\n", true},         // 61 + 61 levels
      {"[" + dotted(30) + "]\n" + dotted(30) + " = " + nested_value(10) + "\n", true},  // 30 + 29 + 10
      {"[" + dotted(30) + "]\n" + dotted(30) + " = " + nested_value(5) + "\n", false},  // 30 + 29 + 5
      {"t = {" + dotted(33) + " = {" + dotted(33) + " = 1}}\n", true},    // 1 + 32 + 1 + 32
      {"t = {" + dotted(32) + " = {" + dotted(31) + " = 1}}\n", false},   // 1 + 31 + 1 + 30
      {"a = " + nested_value(64) + "\n", false},
      {"a = " + nested_value(65) + "\n", true},
      // An array of tables is a level above its tables.
      {"[[" + dotted(64) + "]]\n", true},
      {"[[" + dotted(63) + "]]\n", false},
      {"[[a]]\n[" + dotted(64, "a") + "]\n", true},
      // Dots and brackets in strings and comments are no levels.
      {"a = \"" + dotted(100) + std::string(100, '[') + "\" # " + dotted(100) + "\n", false},
  };
  // The texts can be long, so a failure prints only their first 200 characters.
  for (const auto& c : cases) EXPECT_EQ(refused_as_too_deep(c.text), c.refused) << c.text.substr(0, 200);
}

// Checks the same sum on random sizes, to catch combinations the fixed list does not contain. For
// instance, a header of 40 parts, a key of 20 and a value of 5 levels give 40 + 19 + 5 = 64, which
// is allowed, and one more part anywhere is refused.
TEST(ConfigNesting, RefusedExactlyWhenTheDocumentNestsTooDeep) {
  const bool ok = rc::check([] {
    // The upper end of inRange is excluded, so this gives 0 to 69. Each piece can pass the limit
    // of 64 on its own, or stay under it and pass only together with the others.
    const auto header = *rc::gen::inRange<std::size_t>(0, 70);  // 0: no header
    const auto key = *rc::gen::inRange<std::size_t>(1, 70);
    const auto value = *rc::gen::inRange<std::size_t>(0, 70);
    // The header uses another name than the key, so the two kinds of level can be told apart in a
    // printed counterexample.
    const std::string text = (header ? "[" + dotted(header, "h") + "]\n" : "") + dotted(key) + " = " + nested_value(value) + "\n";
    // Demands equality in both directions: a text that is too deep must be refused for that
    // reason, and one at 64 or less must not be.
    RC_ASSERT(refused_as_too_deep(text) == (header + (key - 1) + value > 64));
  });
  // rc::check returns false when it finds a counterexample instead of failing the test itself, so
  // the result has to be passed on to GoogleTest here.
  EXPECT_TRUE(ok);
}
