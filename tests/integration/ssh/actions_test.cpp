// The server actions over a real sshd, with small fakes of the managed server's programs first on
// its PATH: what each script did there, what the action answered, and the command and audit rows it
// recorded. The scripts' /etc lives below the sshd's test root.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <toml++/toml.h>

#include "commands/ssh_jobs.hpp"
#include "support/peak_memory.hpp"
#include "support/poll.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace ssh_actions_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A file that is missing or empty gives an empty string, so a caller that has to tell the two
// apart must check for the file itself.
std::string read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The members are initialised in the order they are declared, after the base, so the server row
// exists and the sshd's directories are known before the constructor body adds its fakes.
struct ActionWorld : SshWorld {
  std::string sid = add_server("web");
  std::string root = sshd->root_dir();
  std::string calls = sshd->dir() + "/calls.log";

  // The echo is the last command of these two fakes, so the scripts see them succeed; a test that
  // needs a failing or talking program adds its own.
  ActionWorld() {
    // Every fake records how it was called.
    for (const char* name : {"systemctl", "dpkg"}) sshd->add_program(name, "echo \"" + std::string(name) + " $*\" >> '" + calls + "'");
  }
  // The path starts with a slash and is joined to the root as plain text. An existing file is
  // replaced whole, and the temporary stream is closed at the end of its statement, so the content
  // is on disk before the next request is posted.
  void file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root + path).parent_path());
    std::ofstream(root + path) << text;
  }
  std::string root_file(const std::string& path) { return read(root + path); }
  // An empty token means the administrator. Only the body is returned; the HTTP status goes to
  // last_status, where the next post overwrites it, so check it before posting again. The action
  // may contain slashes, as in "proxmox/vms/101/action".
  std::string post(const std::string& action, const std::string& body = "{}", const std::string& token = "") {
    auto r = call("POST", "/api/v1/servers/" + sid + "/" + action, token.empty() ? admin : token, body);
    last_status = r.status;
    return r.body;
  }
  // The command's final status, once its job has ended: the job writes the status, then its
  // closing audit row, which the tests read too.
  std::string finished(const std::string& command_id) {
    // Giving up here returns a text that equals no real status, so the caller's comparison fails
    // and shows the reason.
    if (wait_for("SELECT status <> 'executing' FROM commands WHERE id = '" + command_id + "'", "t") != "t")
      return "still executing";
    // The closing row is the one whose old_status is 'executing'; the starting row has none. The
    // outcome of this wait is not checked: if the row never comes, the status is still returned
    // and a test that reads the audit log fails on its own comparison.
    wait_for("SELECT count(*) FROM command_audit_log WHERE command_id = '" + command_id + "' AND old_status = 'executing'",
             "1", 10);
    return column("SELECT status FROM commands WHERE id = '" + command_id + "'");
  }
  // Meant to be read after finished(), since the outcome text belongs to a job that has ended.
  std::string result(const std::string& command_id) {
    return column("SELECT result_message FROM commands WHERE id = '" + command_id + "'");
  }
  int last_status = 0;
};

// Expects an accepted action's answer, {"command": {"id": ...}}; a refusal is plain text and holds
// no id, which is why several tests assert the status first.
std::string command_id(const std::string& body) { return json_at(body, {"command", "id"}); }

TEST(AgentUpdate, InstallsThePackageAndRecordsTheCommand) {
  ActionWorld w;
  // Both places are tested because "install" may come first or after one option. Other calls, such
  // as a package list update, are logged and exit 0 silently, so the result message below holds
  // the install's line and nothing else.
  w.sshd->add_program("apt-get", "echo \"apt-get $*\" >> '" + w.calls +
                                     "'; [ \"$1\" = install ] || [ \"$2\" = install ] || exit 0; echo 'Setting up quorindale-agent'");
  auto body = w.post("update", "{}");
  ASSERT_EQ(w.last_status, 200) << body;
  auto command = bj::parse(body).at("command").as_object();
  // The answer describes the command at its start: it is executing and has no completion time,
  // however fast the job ends afterwards.
  EXPECT_EQ(command.at("status").as_string(), "executing");
  EXPECT_EQ(command.at("signature").as_string(), "ssh-executed");
  EXPECT_EQ(command.at("command_type").as_string(), "update");
  EXPECT_EQ(command.at("priority").as_int64(), 10);
  EXPECT_TRUE(command.at("payload").at("version").is_null());
  EXPECT_EQ(command.at("payload").at("force").as_bool(), false);
  EXPECT_TRUE(command.at("completed_at").is_null());
  // The timestamp is sent in whole seconds, so it must hold no decimal point.
  EXPECT_EQ(std::string(command.at("issued_at").as_string()).find('.'), std::string::npos);
  auto id = command_id(body);

  EXPECT_EQ(w.finished(id), "completed");
  EXPECT_EQ(w.result(id), "Update installed successfully via SSH\nSetting up quorindale-agent");
  auto log = read(w.calls);
  EXPECT_NE(log.find("dpkg --configure -a"), std::string::npos);
  // The newline in the searched text matters: it proves that no "=version" follows the package
  // name when the request names no version.
  EXPECT_NE(log.find("apt-get install -y --allow-downgrades -o DPkg::Lock::Timeout=120 quorindale-agent\n"),
            std::string::npos)
      << log;
  // Two audit rows: the start by the administrator, the end by the SSH job with the same output.
  EXPECT_EQ(w.column("SELECT string_agg(action || ',' || coalesce(old_status, '') || ',' || new_status || ',' || "
                     "actor_type || ',' || actor_id, ';' ORDER BY timestamp) FROM command_audit_log WHERE command_id = '" +
                     id + "'"),
            "ssh_update_started,,executing,admin,admin;ssh_update_completed,executing,completed,server,ssh");
  // The two texts are compared inside the database, so the audit row must hold exactly what the
  // command row stores.
  EXPECT_EQ(w.column("SELECT details->>'output' = (SELECT result_message FROM commands WHERE id = '" + id +
                     "') FROM command_audit_log WHERE action = 'ssh_update_completed'"),
            "t");
  EXPECT_EQ(w.column("SELECT details->>'package' FROM command_audit_log WHERE action = 'ssh_update_started'"),
            "quorindale-agent");
}

TEST(AgentUpdate, VersionsBusyRowsAndFailures) {
  ActionWorld w;
  // The install waits (at most 30 s) for the test to open its gate, so the first job is surely
  // still running when the second update is asked for.
  const std::string gate = w.sshd->dir() + "/install.gate";
  // Calls without "install" fall through the case and succeed, so it is the install step that
  // fails. The loop makes at most 300 turns of 0.1 s, which keeps a broken test from hanging. The
  // error goes to stderr and has to reach the result message from there.
  w.sshd->add_program("apt-get", "echo \"apt-get $*\" >> '" + w.calls + "'; case \"$*\" in *install*) i=0; while [ ! -e '" +
                                     gate + "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
                                     "echo 'E: no such version' >&2; exit 100;; esac");
  // The first four each hold one character that is refused: a space, a quote, a semicolon, an
  // underscore. The last is 129 plain digits, so its length alone refuses it. None of them may
  // leave an executing row behind, or the valid update below would be answered with 409.
  for (const std::string& bad : {std::string("1.0 beta"), std::string("1'2"), std::string("1;2"), std::string("1_2"),
                                 std::string(129, '1')}) {
    bj::object b;
    b["version"] = bad;
    EXPECT_EQ(w.post("update", bj::serialize(b)), "Invalid version format") << bad;
    EXPECT_EQ(w.last_status, 400);
  }
  auto body = w.post("update", R"({"version":"1.4.2-1","force":true})");
  ASSERT_EQ(w.last_status, 200) << body;
  EXPECT_EQ(json_at(body, {"command", "payload", "version"}), "1.4.2-1");
  auto id = command_id(body);
  // A second update while the first runs is refused, whatever its version.
  EXPECT_EQ(w.post("update", R"({"version":"bad version"})"), "An update is already executing for this server");
  EXPECT_EQ(w.last_status, 409);
  // The fake tests only that the file exists. It has to be opened after the refusal above, which
  // needs the first job still running, and before finished(), which waits for that job.
  std::ofstream(gate) << "open";
  EXPECT_EQ(w.finished(id), "failed");
  EXPECT_EQ(w.result(id), "apt-get install failed (exit 100): E: no such version");
  // The requested version is joined to the package name with "=" and ends the command line.
  EXPECT_NE(read(w.calls).find(" quorindale-agent=1.4.2-1\n"), std::string::npos);

  // A row left "executing" longer than any job can run does not block, and start-up fails it.
  w.column("UPDATE commands SET status = 'executing', issued_at = now() - interval '1 day' WHERE id = '" + id +
           "' RETURNING 1");
  auto db = w.server->state().db;
  // The row was set back by a day and the limit is one hour, so it counts as abandoned. It is the
  // only executing row, hence the count of 1.
  auto swept = w.server->run(actions::fail_abandoned_ssh_commands(db, std::chrono::hours(1)));
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(w.column("SELECT status FROM commands WHERE id = '" + id + "'"), "failed");
}

// What the job stores is its own text made storable, and a status write that keeps failing still
// ends the command: nothing stays "executing".
TEST(AgentUpdate, TheCommandEndsWhateverItsOutputHolds) {
  ActionWorld w;
  // A NUL in the output (output that is not UTF-8 at all is refused by the SSH client itself).
  w.sshd->add_program("apt-get", "case \"$*\" in *install*) printf 'E: bad\\000name %s\\n' \"$(cat '" +
                                     w.sshd->dir() + "/apt.word' 2>/dev/null)\" >&2; exit 100;; esac");
  // The word file does not exist yet, so the fake's cat prints nothing and the message ends after
  // the name.
  auto id = command_id(w.post("update", "{}"));
  EXPECT_EQ(w.finished(id), "failed");
  // The fake prints "bad", a NUL, "name", a space and a newline. The NUL is dropped without
  // cutting the text there, and the blank end is trimmed.
  EXPECT_EQ(w.result(id), "apt-get install failed (exit 100): E: badname");
  EXPECT_EQ(w.column("SELECT string_agg(new_status, ',' ORDER BY timestamp) FROM command_audit_log WHERE command_id = '" +
                     id + "'"),
            "executing,failed");

  // The database refuses to store this outcome (a trigger standing in for any lasting failure).
  sql(w.url, R"(CREATE FUNCTION refuse_outcome() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.result_message LIKE '%unstorable%' THEN RAISE EXCEPTION 'refused'; END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_outcome BEFORE UPDATE ON commands FOR EACH ROW EXECUTE FUNCTION refuse_outcome();)");
  // From here on the fake's error contains the word the trigger refuses. The trigger looks at the
  // new result_message alone, so an update that carries another text still passes, and that is
  // what lets the command end.
  std::ofstream(w.sshd->dir() + "/apt.word") << "unstorable";
  auto second = command_id(w.post("update", "{}"));
  EXPECT_EQ(w.finished(second), "failed");
  // The replacement text stands in for the output that could not be stored; the status is still
  // the job's failure.
  EXPECT_EQ(w.result(second), std::string(actions::kUnrecordedOutcome));
  // The audit row must carry the same replacement, not the output that the command row was
  // refused.
  EXPECT_EQ(w.column("SELECT details->>'output' FROM command_audit_log WHERE command_id = '" + second +
                     "' AND new_status = 'failed'"),
            std::string(actions::kUnrecordedOutcome));
}

// The most the peak may rise while the floods are read, plus what a sanitizer holds of its own
// (freed memory in AddressSanitizer's quarantine, ThreadSanitizer's shadow of what is touched).
constexpr long kFloodPeakKib = 64 * 1024 + kSanitizerAllowanceKib;

// 100 MB on each stream: the command job keeps its bound and says the output was cut; the
// diagnosis, read whole, is answered with the cut instead; the server's peak memory rises by less
// than 64 MiB through both, and nothing of the floods is left running.
TEST(AgentUpdate, OutputPastItsBoundIsCutAndSaidSo) {
  ActionWorld w;
  // The stderr half runs in the background while stdout is written, so both streams flood at once
  // and a reader that drained one before the other would stall. tr turns the zero bytes into
  // letters, which keeps the output plain text.
  const std::string flood =
      "head -c 100000000 /dev/zero | tr '\\0' e >&2 & head -c 100000000 /dev/zero | tr '\\0' o; wait";
  w.sshd->add_program("apt-get", flood);
  // The peak is reset before it is read, so the rise measured below is what the floods add and not
  // a height reached during set-up.
  ASSERT_TRUE(reset_peak_rss());
  const long before = peak_rss_kib();
  auto id = command_id(w.post("update", "{}"));
  EXPECT_EQ(w.finished(id), "failed");
  const auto message = w.result(id);
  EXPECT_TRUE(message.ends_with("\nOutput was cut at 1048576 bytes; the command was stopped there"))
      << message.substr(message.size() - std::min<std::size_t>(message.size(), 200));
  // Leaves room for one full limit from each of the two streams, plus 100 bytes for the words
  // around them.
  EXPECT_LE(message.size(), 2 * actions::kJobOutputLimit + 100);

  // The same flood now comes from the mysql client. The diagnosis has a bound of 8 MiB, eight
  // times the job's 1 MiB, and past it the request fails with 502 instead of analysing a part of
  // the output.
  w.sshd->add_program("mysql", flood);
  auto body = w.post("diagnose-mysql", R"({"root_password":"pw"})");
  EXPECT_EQ(w.last_status, 502);
  EXPECT_EQ(body, "Output was cut at 8388608 bytes; the command was stopped there: a diagnosis is read whole, so it "
                  "cannot be used");
  const long rise = peak_rss_kib() - before;
  std::cout << "peak RSS rise through the update and the diagnosis: " << rise << " KiB\n";
  EXPECT_LT(rise, kFloodPeakKib);
  // The flooding processes may outlive the answer for a moment, so their end is polled for up to
  // ten seconds instead of being checked once.
  EXPECT_TRUE(eventually([&] {
    auto names = w.sshd->programs_running();
    return std::count(names.begin(), names.end(), "head") == 0;
  }, std::chrono::seconds(10)));
}

TEST(AgentUpdate, RolesAndSshOverrides) {
  ActionWorld w;
  w.sshd->add_program("apt-get", "exit 0");
  // The two arguments are the user's name and role; what comes back is the token that post()
  // takes.
  auto editor = w.user("editor", "editor");
  auto org_admin = w.user("orgadmin", "admin");
  EXPECT_EQ(w.post("update", "{}", editor), "Permission denied");
  EXPECT_EQ(w.last_status, 403);
  // An organisation administrator's overrides are not followed: the stored access is used.
  auto body = w.post("update", R"({"ssh_host":"192.0.2.1","ssh_port":1})", org_admin);
  ASSERT_EQ(w.last_status, 200) << body;
  // The query names no command id, so it has to run while there is a single started row, before
  // the second update below adds another.
  EXPECT_EQ(w.column("SELECT details->>'host' FROM command_audit_log WHERE action = 'ssh_update_started'"), "127.0.0.1");
  // Besides checking the outcome, this wait clears the way: the next update would get 409 while
  // this one is executing.
  EXPECT_EQ(w.finished(command_id(body)), "completed");
  // A global administrator's are.
  auto moved = w.post("update", R"({"ssh_port":1})");
  // The request is accepted although nothing can be reached on that port: the connection is made
  // by the job, so the failure appears in the command's result and not in the HTTP status.
  ASSERT_EQ(w.last_status, 200) << moved;
  auto id = command_id(moved);
  EXPECT_EQ(w.finished(id), "failed");
  // rfind with position 0 tests for a prefix. The words after it come from the system and are left
  // open.
  EXPECT_EQ(w.result(id).rfind("SSH error: Failed to connect to 127.0.0.1:1: ", 0), 0u) << w.result(id);
  // 70000 is above 65535, the highest TCP port, so the request itself is refused and no job
  // starts.
  w.post("update", R"({"ssh_port":70000})");
  EXPECT_EQ(w.last_status, 422);
}

TEST(ConfigureNginx, CreatesAStatusPageOnAFreePortAndPointsTheAgentAtIt) {
  ActionWorld w;
  // The closing exit 0 is needed: without it, a call other than "nginx -t" would end with the
  // failed test's status and look like an error.
  w.sshd->add_program("nginx", "echo \"nginx $*\" >> '" + w.calls + "'; [ \"$1\" = -t ] && echo 'syntax is ok'; exit 0");
  // Port 8080 is listed as taken, so the search starting there has to move on to 8081, the port
  // expected in the status page and in the agent's configuration.
  w.sshd->add_program("ss", "printf 'LISTEN 0 511 0.0.0.0:80 0.0.0.0:*\\nLISTEN 0 511 127.0.0.1:8080 0.0.0.0:*\\n'");
  w.file("/etc/quorindale-agent/config.toml",
         "[server]\nurl = \"x\"\n\n[collectors.nginx]\nenabled = false\n\n[collectors.nginx.settings]\n"
         "status_url = \"http://old/\"\n");
  fs::create_directories(w.root + "/etc/nginx/conf.d");
  auto body = w.post("configure-nginx");
  ASSERT_EQ(w.last_status, 200) << body;
  auto id = command_id(body);
  EXPECT_EQ(w.finished(id), "completed") << w.result(id);
  EXPECT_NE(w.result(id).find("SUCCESS: Nginx configured at http://127.0.0.1:8081/nginx_status"), std::string::npos);
  EXPECT_NE(w.root_file("/etc/nginx/conf.d/quorindale-status.conf").find("    listen 127.0.0.1:8081;\n"),
            std::string::npos);
  // The file is compared whole: enabled and status_url are changed where they stand, and the
  // [server] section and the blank lines stay as they were.
  EXPECT_EQ(w.root_file("/etc/quorindale-agent/config.toml"),
            "[server]\nurl = \"x\"\n\n[collectors.nginx]\nenabled = true\n\n[collectors.nginx.settings]\n"
            "status_url = \"http://127.0.0.1:8081/nginx_status\"\n");
  auto log = read(w.calls);
  EXPECT_NE(log.find("systemctl reload nginx"), std::string::npos);
  EXPECT_NE(log.find("systemctl restart quorindale-agent"), std::string::npos);
}

TEST(ConfigureNginx, FailuresAndBusyRows) {
  ActionWorld w;
  w.sshd->add_program("nginx", "exit 0");
  // The five ports the script tries, 8080 to 8084, are all listed as taken, so the search runs
  // out.
  w.sshd->add_program("ss", "for p in 8080 8081 8082 8083 8084; do echo \"LISTEN 0 511 127.0.0.1:$p 0.0.0.0:*\"; done");
  auto body = w.post("configure-nginx");
  auto id = command_id(body);
  EXPECT_EQ(w.finished(id), "failed");
  EXPECT_EQ(w.result(id), "Configure nginx failed (exit 1): ERROR: No available port found (tried 8080-8084)");
  // The failure must come before anything is written, so no half-made status page is left for
  // nginx to load.
  EXPECT_FALSE(fs::exists(w.root + "/etc/nginx/conf.d/quorindale-status.conf"));
  // Setting the row back by hand stands for a running job without any timing. Its issued_at is
  // still recent, so the row counts as busy, unlike the day-old one in the update test.
  w.column("UPDATE commands SET status = 'executing' WHERE id = '" + id + "' RETURNING 1");
  EXPECT_EQ(w.post("configure-nginx"), "A configure_nginx is already executing for this server");
  EXPECT_EQ(w.last_status, 409);
  // Another action is not blocked by it.
  auto other = w.post("configure-phpfpm");
  // The 200 shows the request got past the busy check. The job then fails for a reason of its own:
  // this root has no PHP pool directory.
  EXPECT_EQ(w.last_status, 200);
  EXPECT_EQ(w.finished(command_id(other)), "failed");
  EXPECT_EQ(w.result(command_id(other)), "Configure PHP-FPM failed (exit 1): ERROR: PHP-FPM is not installed (no pool.d found)");
}

TEST(ConfigurePhpfpm, PhpEightGetsItsOwnStatusListener) {
  ActionWorld w;
  w.sshd->add_program("php-fpm8.3", "echo \"php-fpm8.3 $*\" >> '" + w.calls + "'");
  // With pools for 7.4 and 8.3 both present, the script has to settle on 8.3, whose file, test
  // binary and service are checked below.
  w.file("/etc/php/7.4/fpm/pool.d/www.conf", "[www]\n");
  w.file("/etc/php/8.3/fpm/pool.d/www.conf", "[www]\nlisten = /run/php/php8.3-fpm.sock\n;pm.status_path = /status\n");
  w.file("/etc/quorindale-agent/config.toml", "[collectors.phpfpm]\nenabled = false\n");
  auto id = command_id(w.post("configure-phpfpm"));
  EXPECT_EQ(w.finished(id), "completed") << w.result(id);
  // The commented-out pm.status_path line is gone and one new block stands at the end, so the file
  // does not hold two lines for the same setting.
  EXPECT_EQ(w.root_file("/etc/php/8.3/fpm/pool.d/www.conf"),
            "[www]\nlisten = /run/php/php8.3-fpm.sock\n\n; Quorindale monitoring - auto-configured\n"
            "pm.status_path = /fpm-status\npm.status_listen = 127.0.0.1:9001\n");
  EXPECT_TRUE(fs::exists(w.root + "/etc/php/8.3/fpm/pool.d/www.conf.quorindale.bak"));
  // The file had no settings section, so one is added after the existing section, while enabled is
  // changed in place.
  EXPECT_EQ(w.root_file("/etc/quorindale-agent/config.toml"),
            "[collectors.phpfpm]\nenabled = true\n\n[collectors.phpfpm.settings]\n"
            "status_url = \"http://127.0.0.1:9001/fpm-status?json\"\n");
  EXPECT_NE(read(w.calls).find("php-fpm8.3 -t"), std::string::npos);
  EXPECT_NE(read(w.calls).find("systemctl reload php8.3-fpm"), std::string::npos);
}

// A mysql client that records its arguments and password and answers from files of the run.
void fake_mysql(ActionWorld& w, const std::string& cases) {
  // The common part runs first, so a call is recorded even when the test's own cases make it fail.
  // It takes the account from -u and the statement from -e, or from standard input when there is
  // no -e, and logs them to mysql.calls as account, tab, statement. The cases can then use $user,
  // $stmt and $D.
  const std::string d = w.sshd->dir();
  w.sshd->add_program("mysql", "D='" + d + R"('
echo "$*" >> "$D/mysql.argv"
printf '%s\n' "$MYSQL_PWD" >> "$D/mysql.pwd"
user=""; stmt=""
while [ $# -gt 0 ]; do
  case "$1" in -u) user="$2"; shift ;; -e) stmt="$2"; shift ;; esac
  shift
done
[ -n "$stmt" ] || stmt=$(cat)
printf '%s\t%s\n' "$user" "$stmt" >> "$D/mysql.calls"
)" + cases);
}

TEST(ConfigureMysql, ReuseModeWritesTheSettingsWithoutPassingThePasswordAround) {
  ActionWorld w;
  fake_mysql(w, "exit 0");
  w.file("/etc/quorindale-agent/config.toml",
         "[collectors.mysql]\nenabled = false\n\n[collectors.mysql.settings]\nhost = \"old\"\nuser = \"old\"\n"
         "password = \"old\"\n\n[other]\nhost = \"keep\"\n");
  // Holds characters that mean something to a shell, to SQL or to TOML: both quotes, a backslash,
  // a dollar sign, a semicolon and a space. A missed step of quoting would change it on the way.
  const std::string password = "a'b\"c\\d $e;f";
  bj::object b;
  b["existing_password"] = password;
  b["existing_user"] = "app.monitor";
  auto body = w.post("configure-mysql", bj::serialize(b));
  ASSERT_EQ(w.last_status, 200) << body;
  // The payload is compared whole, which proves that neither the password nor the user name is
  // kept in the command row.
  EXPECT_EQ(json_at(body, {"command", "payload"}), R"({"mode":"reuse","mysql_host":"127.0.0.1","mysql_port":3306})");
  auto id = command_id(body);
  EXPECT_EQ(w.finished(id), "completed") << w.result(id);
  // The missing port is added right below the section's header, and the three old keys are
  // rewritten in place. In the password the double quote and the backslash are escaped for TOML,
  // and the host key of [other] is untouched.
  EXPECT_EQ(w.root_file("/etc/quorindale-agent/config.toml"),
            "[collectors.mysql]\nenabled = true\n\n[collectors.mysql.settings]\nport = 3306\nhost = \"127.0.0.1\"\n"
            "user = \"app.monitor\"\npassword = \"a'b\\\"c\\\\d $e;f\"\n\n[other]\nhost = \"keep\"\n");
  // The file is appended to at each call, so this equality also says that the client ran exactly
  // once, with the password in its environment.
  EXPECT_EQ(read(w.sshd->dir() + "/mysql.pwd"), password + "\n");
  // Arguments are visible in the process list, so the password must not be among them.
  EXPECT_EQ(read(w.sshd->dir() + "/mysql.argv").find(password), std::string::npos);
  EXPECT_EQ(w.result(id).find(password), std::string::npos);
  // The doubled quote is SQL's way of writing one, so the pattern looks for a'b, the start of the
  // password, in the details of the audit rows.
  EXPECT_EQ(w.column("SELECT count(*) FROM command_audit_log WHERE details::text LIKE '%a''b%'"), "0");
}

// Every character a password can hold comes back from the written file, read as TOML; the existing
// keys of the section are rewritten the same way as missing ones are added.
TEST(ConfigureMysql, TheWrittenConfigurationIsValidTomlWhateverThePasswordHolds) {
  ActionWorld w;
  fake_mysql(w, "exit 0");
  // Line feed, carriage return, tab, control bytes and DEL cannot stand raw in a one-line TOML
  // string or are easily lost; the last two characters take two bytes each in UTF-8 and must not
  // be split.
  std::string password = "line\nfeed\r\ttab \x01\x1f\x7f del \"q\" \\b \xc3\xa9 \xc2\x85";
  // The first pass has a password key to rewrite; the second starts from an empty file, where the
  // sections have to be added.
  for (const bool existing : {true, false}) {
    w.file("/etc/quorindale-agent/config.toml",
           existing ? "[collectors.mysql]\nenabled = false\n\n[collectors.mysql.settings]\npassword = \"old\"\n" : "");
    bj::object b;
    b["existing_password"] = password;
    b["existing_user"] = "monitor";
    auto body = w.post("configure-mysql", bj::serialize(b));
    ASSERT_EQ(w.last_status, 200) << body;
    auto id = command_id(body);
    // Waiting is needed for more than the result: the next pass posts the same action and would
    // get 409 while this one runs.
    ASSERT_EQ(w.finished(id), "completed") << w.result(id);
    const auto text = w.root_file("/etc/quorindale-agent/config.toml");
    toml::table config;
    try {
      config = toml::parse(text);
    } catch (const toml::parse_error& e) {
      FAIL() << e.description() << "\n" << text;
    }
    // The parsed value is an optional, so a missing key fails the comparison instead of passing as
    // an empty text.
    EXPECT_EQ(config["collectors"]["mysql"]["settings"]["password"].value<std::string>(), password) << text;
    EXPECT_EQ(config["collectors"]["mysql"]["settings"]["user"].value<std::string>(), "monitor");
    EXPECT_EQ(config["collectors"]["mysql"]["enabled"].value<bool>(), true);
  }
}

TEST(ConfigureMysql, ModesAndChecks) {
  ActionWorld w;
  struct Case {
    std::string body, text;
  } cases[] = {
      {R"({"root_password":"r","existing_password":"e"})",
       "Cannot specify both root_password and existing_password. Choose one mode."},
      {R"({})", "Must specify either root_password (to create user) or existing_password (to reuse existing user)"},
      {R"({"root_password":"r","host":"db host"})", "Invalid MySQL host"},
      {R"({"root_password":"r","host":")" + std::string(254, 'h') + "\"}", "Invalid MySQL host"},
      {R"({"root_password":"r","existing_user":"bad user"})", "Invalid MySQL username"},
      {R"({"root_password":"r","existing_user":")" + std::string(81, 'u') + "\"}", "Invalid MySQL username"},
  };
  // The 254-letter host and the 81-letter user contain nothing but plain letters, so their length
  // alone refuses them.
  for (const auto& c : cases) {
    EXPECT_EQ(w.post("configure-mysql", c.body), c.text) << c.body;
    EXPECT_EQ(w.last_status, 400);
  }
  // Creation mode: the new account gets a generated password, given to the client on its input.
  fake_mysql(w, R"SH(case "$stmt" in *"COUNT(*)"*) echo 0 ;; esac; exit 0)SH");
  w.file("/etc/quorindale-agent/config.toml", "");
  // The fake answers the COUNT(*) query with 0, and the script goes on to create the account.
  auto id = command_id(w.post("configure-mysql", R"({"root_password":"root-pw"})"));
  EXPECT_EQ(w.finished(id), "completed") << w.result(id);
  auto calls = read(w.sshd->dir() + "/mysql.calls");
  // The log line shows both the account, root, and the statement. Together with the next check it
  // proves the statement came through standard input, as the generated password would otherwise
  // show in the arguments.
  EXPECT_NE(calls.find("root\tCREATE USER 'quorindale_monitor'@'localhost' IDENTIFIED BY '"), std::string::npos) << calls;
  EXPECT_EQ(read(w.sshd->dir() + "/mysql.argv").find("IDENTIFIED BY"), std::string::npos);
  auto config = w.root_file("/etc/quorindale-agent/config.toml");
  // The searched text stops at the opening quote of the password, since the generated value
  // differs from run to run.
  EXPECT_NE(config.find("\n[collectors.mysql]\nenabled = true\n\n[collectors.mysql.settings]\nhost = \"127.0.0.1\"\n"
                        "port = 3306\nuser = \"quorindale_monitor\"\npassword = \""),
            std::string::npos)
      << config;
}

TEST(ProxmoxVmAction, RunsQmAndRecordsTheCaller) {
  ActionWorld w;
  // Only "stop" prints a reason and exits with 2; the other actions succeed silently.
  w.sshd->add_program("qm", "echo \"qm $*\" >> '" + w.calls + "'; [ \"$1\" = stop ] && { echo 'VM is locked'; exit 2; }; exit 0");
  auto target = "proxmox/vms/101/action";
  // Action names are case-sensitive: "Start" is not taken for "start".
  EXPECT_EQ(w.post(target, R"({"action":"Start"})"), "Invalid action 'Start'. Must be one of: start, stop, shutdown, reboot");
  for (const char* vm : {"0", "-5", "1000000000"}) {
    EXPECT_EQ(w.post(std::string("proxmox/vms/") + vm + "/action", R"({"action":"start"})"), "Invalid VMID") << vm;
  }
  // A VMID that is not a number is refused too, but its message is not fixed here, only that there
  // is one and that the status is 400.
  EXPECT_EQ(w.post("proxmox/vms/abc/action", R"({"action":"start"})").empty(), false);
  EXPECT_EQ(w.last_status, 400);

  auto body = w.post(target, R"({"action":"start"})");
  ASSERT_EQ(w.last_status, 200) << body;
  EXPECT_EQ(json_at(body, {"command", "payload"}), R"({"vmid":101,"action":"start"})");
  EXPECT_EQ(json_at(body, {"command", "created_by"}), "admin");
  auto id = command_id(body);
  // The difference is exactly five minutes, with no stray microseconds, so both times must be
  // derived from the same instant.
  EXPECT_EQ(w.column("SELECT extract(epoch FROM expires_at - issued_at) FROM commands WHERE id = '" + id + "'"), "300.000000");
  EXPECT_EQ(w.finished(id), "completed");
  EXPECT_EQ(w.result(id), "qm start 101 succeeded");
  EXPECT_NE(read(w.calls).find("qm start 101\n"), std::string::npos);

  auto stop = command_id(w.post(target, R"({"action":"stop"})"));
  EXPECT_EQ(w.finished(stop), "failed");
  EXPECT_EQ(w.result(stop), "qm stop 101 failed (exit 2): VM is locked");
  // This is the database's own rendering of the JSON, with spaces after colons and commas, unlike
  // the payload compared above.
  EXPECT_EQ(w.column("SELECT details::text FROM command_audit_log WHERE command_id = '" + stop +
                     "' AND action = 'proxmox_vm_action_completed'"),
            R"({"vmid": 101, "action": "stop", "output": "qm stop 101 failed (exit 2): VM is locked"})");
}

// ---- the diagnoses -------------------------------------------------------------------------------

const char* kDiagnosisAnswers = R"(
case "$stmt" in
  "SELECT 1;") [ -f "$D/mysql.refuse" ] && exit 1; exit 0 ;;
  *PROCESSLIST*) printf '42\tapp\t10.0.0.7:5000\tshop\tQuery\t30\tSending data\tSELECT * FROM orders\n' ;;
  "SHOW GLOBAL VARIABLES"*) printf 'max_connections\t151\nslow_query_log\tOFF\n' ;;
  "SHOW GLOBAL STATUS"*) printf 'Threads_connected\t45\n' ;;
  *information_schema.TABLES*) printf 'shop\torders\tInnoDB\t1000\t10.50\t2.25\n' ;;
esac
exit 0)";

TEST(DiagnoseMysql, UsesTheAgentAccountAndAnalysesTheOutput) {
  ActionWorld w;
  fake_mysql(w, kDiagnosisAnswers);
  // The section mixes an indented key and a single-quoted value without spaces, and the next
  // section has a user key that must not replace the right one.
  w.file("/etc/quorindale-agent/config.toml",
         "[collectors.mysql.settings]\n  user = \"monitor\"\npassword='mon-pass'\n[next]\nuser = \"no\"\n");
  // A root password is sent as well, to show that the agent's own account is preferred when its
  // configuration has one.
  auto body = w.post("diagnose-mysql", R"({"root_password":"it's $secret"})");
  ASSERT_EQ(w.last_status, 200) << body;
  auto doc = bj::parse(body).as_object();
  EXPECT_EQ(doc.at("success").as_bool(), true);
  EXPECT_TRUE(doc.at("error").is_null());
  EXPECT_EQ(doc.at("credentials_source").as_string(), "agent_config");
  EXPECT_EQ(doc.at("processlist").as_array().size(), 1u);
  EXPECT_EQ(bj::serialize(doc.at("variables")), R"({"max_connections":"151","slow_query_log":"OFF"})");
  EXPECT_EQ(doc.at("top_tables").at(0).at("data_size_mb").as_double(), 10.5);
  std::vector<std::string> severities;
  for (const auto& f : doc.at("diagnostic_summary").as_array()) severities.emplace_back(f.at("title").as_string());
  // The findings and their order are both compared. They follow from the fake's answers: a query
  // running for 30 seconds, 45 of 151 connections in use, and slow_query_log OFF. Swappiness above
  // 30 adds a fourth at the end.
  std::vector<std::string> expected{"Requêtes longues détectées", "Connexions", "Slow query log désactivé"};
  // The swappiness is the test machine's own.
  if (std::stoi(read("/proc/sys/vm/swappiness")) > 30) expected.emplace_back("Swappiness élevée");
  EXPECT_EQ(severities, expected);
  EXPECT_EQ(read(w.sshd->dir() + "/mysql.pwd").find("it's"), std::string::npos);  // the agent account was used
  EXPECT_NE(read(w.sshd->dir() + "/mysql.calls").find("monitor\tSELECT 1;"), std::string::npos);
  // A diagnosis answers directly and leaves no command row.
  EXPECT_EQ(w.column("SELECT count(*) FROM commands"), "0");
}

TEST(DiagnoseMysql, FailuresAreAnswersAndTheRootPasswordArrivesUnchanged) {
  ActionWorld w;
  fake_mysql(w, kDiagnosisAnswers);
  auto none = w.post("diagnose-mysql", "{}");
  // A failed diagnosis keeps the full shape of a successful one, with empty lists and objects, so
  // a client can read the same fields in both cases.
  EXPECT_EQ(none, R"({"success":false,"error":"No MySQL credentials found in agent config. Please provide root_password.","credentials_source":"","processlist":[],"variables":{},"status_counters":{},"top_tables":[],"diagnostic_summary":[]})");
  const std::string password = "it's a \\ $dollar";
  bj::object b;
  b["root_password"] = password;
  auto ok = w.post("diagnose-mysql", bj::serialize(b));
  EXPECT_EQ(json_at(ok, {"credentials_source"}), "root_password");
  // The file is appended to, so finding this password at its very start also shows that the first
  // request, which had no credentials, never ran the client.
  EXPECT_EQ(read(w.sshd->dir() + "/mysql.pwd").substr(0, password.size() + 1), password + "\n");
  // From now on the fake fails the "SELECT 1;" probe, which is how the script learns that the
  // credentials do not work.
  std::ofstream(w.sshd->dir() + "/mysql.refuse") << "";
  EXPECT_EQ(json_at(w.post("diagnose-mysql", bj::serialize(b)), {"error"}),
            "Failed to connect to MySQL with the provided credentials.");
  EXPECT_EQ(w.post("diagnose-mysql", R"({"host":"a;b"})"), "Invalid MySQL host");
  auto viewer = w.user("viewer", "viewer");
  EXPECT_EQ(w.post("diagnose-mysql", "{}", viewer), "Permission denied");
  auto editor = w.user("editor", "editor");
  // An editor may run a diagnosis, though the same role is refused an update. The status is 200
  // even though no credentials are found: that failure is told in the body.
  w.post("diagnose-mysql", "{}", editor);
  EXPECT_EQ(w.last_status, 200);
}

TEST(CaptureSlowQueries, CapturesRestoresAndExplainsOneStatementOnly) {
  ActionWorld w;
  // On the statement that redirects the slow log, the fake takes the new path out of it, notes it
  // in temp.log.name and at once copies the prepared log there, as if the queries had been logged
  // during the capture. That is why a duration of 0 is enough. It fails for an account other than
  // root.
  fake_mysql(w, R"(
case "$stmt" in
  "SELECT 1;") exit 0 ;;
  "SELECT @@global.slow_query_log") echo 1 ;;
  "SELECT @@global.slow_query_log_file") echo /var/lib/mysql/slow.log ;;
  "SELECT @@global.long_query_time") echo 10.000000 ;;
  *"slow_query_log_file='/tmp/qd_slow_"*)
    [ "$user" = root ] || exit 1
    log=$(printf '%s' "$stmt" | sed "s/.*slow_query_log_file='\([^']*\)'.*/\1/")
    echo "$log" > "$D/temp.log.name"
    cat "$D/slow.log" > "$log" ;;
  "SELECT LEFT(DIGEST_TEXT"*) printf 'SELECT * FROM `orders`\t12\t3.5\t1\t0.3\t9000\t12\t0\t4\t0\t0\n' ;;
  "EXPLAIN "*)
    printf 'id\tselect_type\ttable\ttype\tpossible_keys\tkey\tkey_len\tref\trows\tExtra\n'
    printf '1\tSIMPLE\torders\tALL\tNULL\tNULL\tNULL\tNULL\t9000\tUsing where\n' ;;
esac
exit 0)");
  // Has to exist before the request, because the fake copies it during the capture. It holds the
  // server's start-up header, a statement spread over two lines, and an entry with two statements
  // on one line.
  std::ofstream(w.sshd->dir() + "/slow.log")
      << "/usr/sbin/mariadbd, Version: 10.11.6-MariaDB-log (Debian). started with:\n"
         "Tcp port: 3306  Unix socket: /run/mysqld/mysqld.sock\nTime\t\t    Id Command\tArgument\n"
         "# Time: 260101  0:00:00\n# User@Host: app[app] @ localhost []\n"
         "# Query_time: 2.500000  Lock_time: 0.000100  Rows_sent: 10  Rows_examined: 9000\n"
         "use shop;\nSET timestamp=1700000000;\nSELECT * FROM orders\nWHERE status = 'new';\n"
         "# Query_time: 1.000000  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 1\n"
         "SET timestamp=1700000001;\nSELECT 1; DROP TABLE orders;\n";
  auto body = w.post("diagnose-mysql/slow-queries", R"({"root_password":"rpw","duration_seconds":0,"long_query_time":0.05})");
  ASSERT_EQ(w.last_status, 200) << body;
  auto doc = bj::parse(body).as_object();
  EXPECT_EQ(doc.at("success").as_bool(), true) << body;
  EXPECT_EQ(doc.at("slow_log_status").as_string(), "captured");
  EXPECT_EQ(doc.at("capture_duration_seconds").as_int64(), 0);
  EXPECT_EQ(doc.at("perf_schema_queries").as_array().size(), 1u);
  auto captured = doc.at("captured_queries").as_array();
  ASSERT_EQ(captured.size(), 2u);
  // The two lines of the statement are joined with a space, and the "use" and "SET timestamp"
  // lines before it are left out.
  EXPECT_EQ(captured[0].at("query").as_string(), "SELECT * FROM orders WHERE status = 'new';");
  EXPECT_EQ(captured[0].at("explain_plan").as_array().size(), 1u);
  // Built from the fake's EXPLAIN row: access type ALL on table orders with 9000 rows.
  EXPECT_EQ(captured[0].at("issues").at(0).as_string(), "Scan complet de la table `orders` (~9000 lignes)");
  // The second entry is "SELECT 1; DROP TABLE orders;". Explaining it would run what follows the
  // first semicolon, so it is listed without a plan.
  EXPECT_TRUE(captured[1].at("explain_plan").as_array().empty());

  auto calls = read(w.sshd->dir() + "/mysql.calls");
  // The first and last positions are equal when the word occurs once or not at all; a second
  // occurrence would separate them.
  EXPECT_EQ(calls.find("DROP"), calls.rfind("DROP")) << "the second statement must never be sent on its own";
  EXPECT_EQ(calls.find("EXPLAIN SELECT 1"), std::string::npos);
  EXPECT_NE(calls.find("long_query_time=0.05;"), std::string::npos);
  // The restored values are the ones the fake reported before the capture. The log is switched off
  // first and on again last, so nothing is written while its file and threshold are being changed.
  EXPECT_NE(calls.find("root\tSET GLOBAL slow_query_log=0; SET GLOBAL slow_query_log_file='/var/lib/mysql/slow.log'; "
                       "SET GLOBAL long_query_time=10.000000; SET GLOBAL slow_query_log=1;"),
            std::string::npos)
      << calls;
  auto temp_log = read(w.sshd->dir() + "/temp.log.name");
  ASSERT_FALSE(temp_log.empty());
  // Removes the newline that echo wrote. With it, the name would match no file and the check below
  // would pass even if the temporary log were still there.
  temp_log.pop_back();
  EXPECT_FALSE(fs::exists(temp_log));
}

TEST(CaptureSlowQueries, WithoutPrivilegeTheDigestsStillCome) {
  ActionWorld w;
  fake_mysql(w, R"(
case "$stmt" in
  "SELECT @@global.slow_query_log") echo 1 ;;
  "SET GLOBAL"*) exit 1 ;;
  "SELECT LEFT(DIGEST_TEXT"*) printf 'SELECT ?\t1\t0.1\t0.1\t0.1\t1\t1\t0\t0\t0\t0\n' ;;
esac
exit 0)");
  w.file("/etc/quorindale-agent/config.toml", "[collectors.mysql.settings]\nuser = \"m\"\npassword = \"p\"\n");
  // 600 seconds is more than a capture may last: the answer reports 60.
  auto body = w.post("diagnose-mysql/slow-queries", R"({"duration_seconds":600})");
  ASSERT_EQ(w.last_status, 200) << body;
  EXPECT_EQ(json_at(body, {"slow_log_status"}), "no_privilege");
  EXPECT_EQ(json_at(body, {"capture_duration_seconds"}), "60");
  EXPECT_EQ(json_at(body, {"credentials_source"}), "agent_config");
  // The refused SET GLOBAL costs the capture only; the statement digests are still queried and
  // returned.
  EXPECT_EQ(bj::parse(body).at("perf_schema_queries").as_array().size(), 1u);
}

}  // namespace ssh_actions_test
}  // namespace quorindale::test
