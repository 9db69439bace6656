// Applying plans over SSH: the apply route and its background jobs against a real sshd, with a fake
// nft first on the remote PATH that records what it is asked and succeeds, refuses or hangs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/apply_job.hpp"
#include "firewall/handlers.hpp"
#include "firewall/jobs.hpp"
#include "support/members.hpp"
#include "support/netns.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "support/ssh_world.hpp"
#include "support/time_scale.hpp"

namespace quorindale::test {
namespace firewall_apply_test {

struct ApplyWorld : SshWorld {
  std::string plan;

  ApplyWorld() {
    auto created = call("POST", "/api/v1/firewall-plans", admin, R"({"name":"web"})");
    plan = json_at(created.body, {"id"});
    call("POST", "/api/v1/firewall-plans/" + plan + "/rules", admin,
         R"({"direction":"in","protocol":"tcp","port":"22","action":"accept"})");
    std::filesystem::create_directories(sshd->root_dir() + "/etc");
    const std::string dir = sshd->dir();
    // list: a ruleset to save; -f: the backup loads (or hangs, once hang_restore exists), the new
    // script as `nft_mode` says. With a file `slow`, the listing and the load of the new script
    // each take as many seconds as it holds.
    sshd->add_program("nft", "echo \"$*\" >> " + dir + "/nft.log\n"
                             "slow=$(cat " + dir + "/slow 2>/dev/null)\n"
                             "case \"$1\" in\n"
                             "  list) [ -n \"$slow\" ] && sleep \"$slow\"; echo 'table inet other { }' ;;\n"
                             "  -f) case \"$2\" in */backup.nft)\n"
                             "        [ -e " + dir + "/hang_restore ] && { : > " + dir + "/restoring; sleep 600; }\n"
                             "        [ -e " + dir + "/fail_restore ] && { echo 'Error: restore refused'; exit 1; }\n"
                             "        cp \"$2\" " + dir + "/restored.nft; exit 0 ;; esac\n"
                             "      [ -n \"$slow\" ] && sleep \"$slow\"\n"
                             "      case \"$(cat " + dir + "/nft_mode 2>/dev/null)\" in\n"
                             "        refuse) echo 'Error: syntax error'; exit 1 ;;\n"
                             "        hang) sleep 60 ;;\n"
                             "      esac\n"
                             "      cp \"$2\" " + dir + "/loaded.nft ;;\n"
                             "esac\n");
    sshd->add_program("systemctl", "echo \"$*\" >> " + dir + "/systemctl.log");
  }

  std::string planned_server(const std::string& host, const std::string& org = kSshOrg, std::string key = "default") {
    auto id = add_server(host, org, std::move(key));
    sql(url, "UPDATE servers SET firewall_plan_id = '" + plan + "', firewall_status = 'pending' WHERE id = '" + id + "'");
    return id;
  }
  void mode(const std::string& m) { write_file(sshd->dir() + "/nft_mode", m); }
  HttpReply apply(const std::string& token, const std::string& body) {
    return call("POST", "/api/v1/firewall/apply", token, body);
  }
  std::string status(const std::string& id) {
    return "SELECT firewall_status FROM servers WHERE id = '" + id + "'";
  }
  std::string last_error(const std::string& id) {
    return column("SELECT coalesce(firewall_last_error, 'none') FROM servers WHERE id = '" + id + "'");
  }
  // The work directories of the runs so far, as nft was asked to load from them.
  std::vector<std::string> work_directories() {
    std::vector<std::string> found;
    const auto log = read_file(sshd->dir() + "/nft.log");
    for (auto at = log.find("/tmp/quorindale_fw."); at != std::string::npos; at = log.find("/tmp/quorindale_fw.", at + 1)) {
      auto d = log.substr(at, log.find('/', at + 5) - at);
      if (std::find(found.begin(), found.end(), d) == found.end()) found.push_back(d);
    }
    return found;
  }
  long sleeping() {
    auto names = sshd->programs_running();
    return std::count(names.begin(), names.end(), "sleep");
  }
};

std::string only(const std::string& id) { return "{\"server_ids\":[\"" + id + "\"]}"; }
constexpr const char* kStartedOne = R"({"started":1,"skipped":0,"errors":[]})";
constexpr const char* kSkippedOne = R"({"started":0,"skipped":1,"errors":[]})";
constexpr const char* kNothing = R"({"started":0,"skipped":0,"errors":[]})";
// The claims of apply jobs still running.
constexpr const char* kClaims = "SELECT count(*) FROM app_settings WHERE key LIKE 'firewall_apply:%'";

TEST(FirewallApply, SuccessPutsTheScriptInForceAndRecordsSynced) {
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  sql(w.url, "UPDATE servers SET firewall_last_error = 'old' WHERE id = '" + id + "'");
  ScopedLogCapture log(api::kFirewallLogTarget);
  auto reply = w.apply(w.admin, "{\"server_ids\":[\"" + id + "\"]}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"started":1,"skipped":0,"errors":[]})");
  EXPECT_EQ(w.wait_for(w.status(id), "synced"), "synced");
  EXPECT_EQ(w.column("SELECT coalesce(firewall_last_error, 'none') || (firewall_last_applied_at IS NOT NULL) FROM servers "
                     "WHERE id = '" + id + "'"),
            "nonetrue");
  const auto loaded = read_file(w.sshd->dir() + "/loaded.nft");
  EXPECT_NE(loaded.find("    tcp dport 22 accept\n"), std::string::npos) << loaded;
  EXPECT_EQ(read_file(w.sshd->root_dir() + "/etc/nftables.conf"), loaded);
  EXPECT_EQ(read_file(w.sshd->dir() + "/systemctl.log"), "enable nftables\n");
  EXPECT_NE(read_file(w.sshd->dir() + "/nft.log").find("list ruleset\n"), std::string::npos);
  EXPECT_TRUE(logged(log, "Firewall applied to server web-1 (" + id + ")"));
}

TEST(FirewallApply, RefusalIsRecordedAndTheSavedRulesetComesBack) {
  firewall::set_revert_delay_for_tests(1);
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  w.mode("refuse");
  auto reply = w.apply(w.admin, "{}");
  EXPECT_EQ(reply.body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(id), "error"), "error");
  EXPECT_EQ(w.last_error(id), "Error: syntax error\nFIREWALL_ERROR: nft apply failed");
  EXPECT_EQ(w.column("SELECT coalesce(firewall_last_applied_at::text, 'never') FROM servers WHERE id = '" + id + "'"), "never");
  EXPECT_FALSE(std::filesystem::exists(w.sshd->root_dir() + "/etc/nftables.conf"));
  // The refused load is followed at once by the restore of the saved ruleset, replacing what is in
  // force; the backup was checked by nft first.
  const auto restored = w.sshd->dir() + "/restored.nft";
  EXPECT_EQ(read_file(restored), "flush ruleset\ntable inet other { }\n# end of the saved ruleset\n");
  EXPECT_NE(read_file(w.sshd->dir() + "/nft.log").find("-c -f /tmp/quorindale_fw."), std::string::npos);
}

// Who may apply to a server of the organisation: editors and administrators whose access covers
// it, and global administrators; everyone else is skipped and starts nothing.
TEST(FirewallApply, RoleRulesOfTheApplyRoute) {
  ApplyWorld w;
  const auto a = w.planned_server("a");
  const auto b = w.planned_server("b");
  struct Case {
    std::string name;
    std::string token;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"viewer", w.user("viewer", "viewer"), kSkippedOne},
      {"editor elsewhere", w.user("outsider", "editor", kOtherOrg), kSkippedOne},
      {"editor scoped to another server", add_member(*w.server, "scoped", {{kSshOrg, "editor", {{"server", b}}}}), kSkippedOne},
      {"editor", w.user("editor", "editor"), kStartedOne},
      {"organisation admin", w.user("orgadmin", "admin"), kStartedOne},
      {"global administrator", w.admin, kStartedOne},
  };
  for (const auto& c : cases) {
    auto reply = w.apply(c.token, only(a));
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.expected) << c.name;
    if (std::string(c.expected) == kStartedOne) {
      EXPECT_EQ(w.wait_for(w.status(a), "synced"), "synced") << c.name;
      // The job lets go of its claim after it has written the status.
      EXPECT_EQ(w.wait_for(kClaims, "0"), "0") << c.name;
    } else {
      EXPECT_EQ(w.column(w.status(a)), "pending") << c.name;  // the refused come first
    }
  }
  EXPECT_EQ(w.apply("", "{}").status, 401);
}

TEST(FirewallApply, SelectionTimeOutAndOneJobPerServer) {
  firewall::set_revert_delay_for_tests(1);  // the roll-back of the hanging apply cleans up at once
  ApplyWorld w;
  const auto editor = w.user("editor", "editor");
  const auto a = w.planned_server("a");
  const auto keyless = w.planned_server("keyless", kSshOrg, "");
  const auto other = w.planned_server("other", kOtherOrg);
  const auto unplanned = w.add_server("unplanned");

  EXPECT_EQ(w.apply(w.admin, R"({"server_ids":[]})").body, kNothing);
  EXPECT_EQ(w.apply(editor, "{\"server_ids\":[\"" + unplanned + "\",\"" + std::string(kOtherOrg) + "\"]}").body, kNothing);
  EXPECT_EQ(w.apply(editor, "{\"server_ids\":[\"" + other + "\",\"" + keyless + "\"]}").body,
            "{\"started\":0,\"skipped\":1,\"errors\":[{\"server_id\":\"" + keyless +
                "\",\"hostname\":\"keyless\",\"error\":\"No SSH key assigned\"}]}");
  EXPECT_EQ(w.column(w.status(keyless)), "pending");
  EXPECT_EQ(w.column(w.status(other)), "pending");

  // A job whose load hangs on the server keeps its "applying" through later requests, which start
  // no second job for it. The load is stopped at its bound with what it started (the fake nft's
  // sleep), and the script's own message is recorded, not a time-out of the session.
  w.mode("hang");
  EXPECT_EQ(w.apply(editor, only(a)).body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(a), "applying"), "applying");
  EXPECT_EQ(w.apply(w.admin, only(a)).body, kSkippedOne);
  EXPECT_EQ(w.column(w.status(a)), "applying");
  EXPECT_EQ(w.wait_for(w.status(a), "error", 120), "error");
  EXPECT_EQ(w.last_error(a), "FIREWALL_ERROR: nft did not finish within 20 seconds; the roll-back stays armed");
  EXPECT_EQ(w.wait_for(kClaims, "0"), "0");
  EXPECT_TRUE(eventually([&] { return w.sleeping() == 0; }, scaled(std::chrono::seconds(10))));

  // A mark that no job will clear is reset by the next request, whoever sends it.
  sql(w.url, "UPDATE servers SET firewall_status = 'applying' WHERE id = '" + other + "'");
  w.apply(w.user("viewer", "viewer"), R"({"server_ids":[]})");
  EXPECT_EQ(w.column("SELECT firewall_status || ':' || firewall_last_error FROM servers WHERE id = '" + other + "'"),
            "pending:Reset: previous apply timed out");
}

// Each step of the apply script within its bound, together longer than any single SSH time-out
// (a 16 s listing and a 16 s load): the job waits for the script's end and records what it did.
TEST(FirewallApply, SlowStepsWithinTheirBoundsAreRecordedAsTheyEnded) {
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  write_file(w.sshd->dir() + "/slow", "16");
  EXPECT_EQ(w.apply(w.admin, only(id)).body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(id), "synced", 180), "synced") << w.last_error(id);
  EXPECT_EQ(w.last_error(id), "none");
  EXPECT_EQ(read_file(w.sshd->root_dir() + "/etc/nftables.conf"), read_file(w.sshd->dir() + "/loaded.nft"));
}

// A refused apply whose restore hangs: the restore is stopped at its bound with what it started,
// the row says the roll-back failed and where the backup is kept, and the backup is there. The
// next apply goes through and leaves nothing behind.
TEST(FirewallApply, FailedRestoreIsRecordedAndItsBackupKept) {
  firewall::set_revert_delay_for_tests(1);
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  w.mode("refuse");
  write_file(w.sshd->dir() + "/hang_restore", "");
  EXPECT_EQ(w.apply(w.admin, only(id)).body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(id), "error", 90), "error");
  const auto message = w.last_error(id);
  const std::string cause = "Error: syntax error\nFIREWALL_ERROR: nft apply failed; roll-back failed: nft did not "
                            "finish within 20 seconds; the backup is kept at ";
  ASSERT_TRUE(message.starts_with(cause)) << message;
  const auto backup = message.substr(cause.size());
  EXPECT_TRUE(backup.ends_with("/backup.nft")) << backup;
  EXPECT_EQ(read_file(backup), "flush ruleset\ntable inet other { }\n# end of the saved ruleset\n");

  w.mode("accept");
  std::filesystem::remove(w.sshd->dir() + "/hang_restore");
  EXPECT_EQ(w.apply(w.admin, only(id)).body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(id), "synced", 120), "synced") << w.last_error(id);
  EXPECT_FALSE(std::filesystem::exists(w.sshd->dir() + "/restored.nft"));  // the stopped restore loaded nothing
  const auto dirs = w.work_directories();
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dirs.at(1)));
  EXPECT_TRUE(std::filesystem::exists(backup)) << "a later apply keeps the backup of a failed roll-back";
  EXPECT_TRUE(eventually([&] { return w.sleeping() == 0; }, scaled(std::chrono::seconds(10)))) << w.sleeping();
  std::filesystem::remove_all(std::filesystem::path(backup).parent_path());
}

// A load stopped at its bound leaves its roll-back armed past the job, and that roll-back's restore
// will fail. Between the job's end and the failure, `meanwhile` runs; then the row is expected to
// name the failure and the kept backup (which is removed afterwards).
void roll_back_fails_after_the_job(const std::function<void(ApplyWorld&)>& meanwhile) {
  firewall::set_revert_delay_for_tests(22);
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  w.mode("hang");
  write_file(w.sshd->dir() + "/fail_restore", "");
  EXPECT_EQ(w.apply(w.admin, only(id)).body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(id), "error", 60), "error");
  EXPECT_EQ(w.last_error(id), "FIREWALL_ERROR: nft did not finish within 20 seconds; the roll-back stays armed");
  meanwhile(w);
  const std::string record = "roll-back failed: Error: restore refused; the backup is kept at ";
  EXPECT_TRUE(eventually([&] { return w.last_error(id).starts_with(record); }, std::chrono::seconds(90)))
      << w.last_error(id);
  EXPECT_EQ(w.column(w.status(id)), "error");
  const auto message = w.last_error(id);
  const auto backup = message.substr(std::min(message.size(), record.size()));
  EXPECT_TRUE(std::filesystem::exists(backup)) << backup;
  // Read once: nothing is left to read at the next start.
  EXPECT_EQ(w.wait_for("SELECT count(*) FROM app_settings WHERE key LIKE 'firewall_roll_back:%'", "0"), "0");
  EXPECT_EQ(w.server->run(firewall::resume_roll_back_watches(w.server->state())), 0u);
  std::filesystem::remove_all(std::filesystem::path(backup).parent_path());
}

// The job's watch finds the failed restore's record once the roll-back's window has passed.
TEST(FirewallApply, RollBackThatFailsAfterTheJobIsRecorded) {
  roll_back_fails_after_the_job([](ApplyWorld&) {});
}

// The same, with the central server stopped and started again while the roll-back still waits:
// the new process reads back the roll-backs left armed when it starts, and records the failed
// restore at the end of its window.
TEST(FirewallApply, RollBackThatFailsWhileTheServerIsDownIsRecordedAfterItsRestart) {
  roll_back_fails_after_the_job([](ApplyWorld& w) {
    const auto config = w.server->config();
    w.server.reset();  // its watch goes with it
    w.server = TestServer::start(config);
    EXPECT_EQ(w.server->run(firewall::resume_roll_back_watches(w.server->state())), 1u);
  });
}

// With the file system of the work directory full, the backup cannot be written: the apply stops
// before the ruleset is touched, and says why.
TEST(FirewallApply, BackupThatCannotBeWrittenStopsTheApply) {
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  // The listing is the part that fills the disk: `cat` of the backup fails as on a full /tmp.
  w.sshd->add_program("cat", "if [ $# -eq 0 ]; then /bin/cat >/dev/null; echo 'cat: write error: No space left on "
                             "device' >&2; exit 1; fi\nexec /bin/cat \"$@\"");
  EXPECT_EQ(w.apply(w.admin, only(id)).body, kStartedOne);
  EXPECT_EQ(w.wait_for(w.status(id), "error", 60), "error");
  EXPECT_TRUE(w.last_error(id).starts_with("FIREWALL_ERROR: could not write the backup of the ruleset in force"))
      << w.last_error(id);
  EXPECT_FALSE(std::filesystem::exists(w.sshd->dir() + "/loaded.nft"));
  EXPECT_EQ(read_file(w.sshd->dir() + "/nft.log").find("-f /tmp"), std::string::npos);
}

// The apply steps over SSH with real nft, in a network namespace of the test's own: a refused apply
// restores the saved ruleset at once and leaves no roll-back armed; a later apply that succeeds is
// still in force after both roll-back delays, and no roll-back is left sleeping on the server.
TEST(FirewallApplyOverSsh, LaterApplyIsNotUndoneByTheRollBackOfARefusedOne) {
  auto sshd = Sshd::start();
  NetNamespace netns;
  sshd->add_program("nft", netns.nft_program());
  sshd->add_program("systemctl", "exit 0");
  ASSERT_EQ(netns.run("nft add table inet other").status, 0);
  const ssh::Target target{"127.0.0.1", sshd->port(), sshd->user(), sshd->private_key()};
  const ssh::HostKeyCheck any_key = [](const std::string&, std::uint16_t, const std::string&, const std::string&) {
    return std::optional<std::string>();
  };
  auto sleeping = [&] {
    auto names = sshd->programs_running();
    return std::count(names.begin(), names.end(), "sleep");
  };

  const auto refused = firewall::run_firewall_apply_over_ssh(
      target, any_key, "table inet quorindale {\n  chain input { policy nonsense; }\n}\n", 8);
  ASSERT_TRUE(refused.result) << refused.result.error();
  EXPECT_EQ(refused.result->exit_code, 1);
  EXPECT_NE(refused.result->stdout_text.find("FIREWALL_ERROR: nft apply failed"), std::string::npos);
  EXPECT_EQ(sleeping(), 0) << "the refused apply was restored at once";

  const std::string accepted =
      "table inet quorindale {\n  chain input {\n    type filter hook input priority 0; policy accept;\n"
      "    tcp dport 2222 accept\n  }\n}\n";
  const auto applied = firewall::run_firewall_apply_over_ssh(target, any_key, accepted, 6);
  ASSERT_TRUE(applied.result) << applied.result.error();
  EXPECT_NE(applied.result->stdout_text.find("FIREWALL_APPLY_OK"), std::string::npos) << applied.result->stdout_text;
  // Its own roll-back ended before the run did; the refused one's, stopped by the later run, ends
  // moments later.
  EXPECT_TRUE(eventually([&] { return sleeping() == 0; }, scaled(std::chrono::seconds(5)))) << sleeping();
  EXPECT_EQ(read_file(sshd->root_dir() + "/etc/nftables.conf"), accepted);

  // Past both roll-back delays (long enough that a loaded machine gets through each step first).
  std::this_thread::sleep_for(std::chrono::seconds(8));
  const auto ruleset = netns.run("nft list ruleset");
  EXPECT_NE(ruleset.out.find("tcp dport 2222 accept"), std::string::npos) << ruleset.out << ruleset.err;
  EXPECT_NE(ruleset.out.find("table inet other"), std::string::npos) << ruleset.out;
}

// The apply route against real nft in a network namespace of the test's own, with every load of a
// new script slowed to 6 s as a busy machine would make it.
struct SlowNftWorld : ApplyWorld {
  NetNamespace netns;
  SlowNftWorld() {
    firewall::set_revert_delay_for_tests(60);  // past the test: only a run that was undone would restore
    sshd->add_program("nft", "case \"$2\" in */new.nft) sleep 6 ;; esac\n" + netns.nft_program());
  }
  std::string ruleset() { return netns.run("nft list ruleset").out; }
  // Roll-backs still armed on the machine, each sleeping out its delay (and loads still slowed),
  // once the stopped ones have had a moment to end.
  long roll_backs_left() {
    eventually([&] { return sleeping() == 0; }, scaled(std::chrono::seconds(5)));
    return sleeping();
  }
  std::string planned_at(const std::string& host, const std::string& address) {
    auto id = planned_server(host);
    sql(url, "UPDATE servers SET ip_addresses = '[\"" + address + "\"]' WHERE id = '" + id + "'");
    return id;
  }
};

// Two server rows for one machine applied together: the second run waits for the first to be
// confirmed instead of removing its work and disarming it; both are recorded "synced", the later
// ruleset is in force and at boot, and no roll-back is left behind.
TEST(FirewallApplyOverSsh, TwoRowsForOneMachineApplyOneAfterTheOther) {
  SlowNftWorld w;
  const auto a = w.planned_at("one", "192.0.2.1");
  const auto b = w.planned_at("one-again", "192.0.2.2");
  EXPECT_EQ(w.apply(w.admin, "{\"server_ids\":[\"" + a + "\",\"" + b + "\"]}").body,
            R"({"started":2,"skipped":0,"errors":[]})");
  for (const auto& id : {a, b}) {
    EXPECT_EQ(w.wait_for(w.status(id), "synced", 60), "synced") << w.last_error(id);
    EXPECT_EQ(w.last_error(id), "none");
  }
  const auto ruleset = w.ruleset();
  const bool first = ruleset.find("192.0.2.1") != std::string::npos;
  const bool second = ruleset.find("192.0.2.2") != std::string::npos;
  EXPECT_NE(first, second) << ruleset;
  const auto boot = read_file(w.sshd->root_dir() + "/etc/nftables.conf");
  EXPECT_NE(boot.find(first ? "192.0.2.1" : "192.0.2.2"), std::string::npos) << boot;
  EXPECT_EQ(w.roll_backs_left(), 0);
}

// The central server stopped mid-apply and came back: its row still says "applying" and its claim
// is fresh, while its run is still under way on the machine. The next request resets the row and
// starts a job, which waits for that run on the machine; neither run is undone.
TEST(FirewallApplyOverSsh, ApplyAfterARestartMidApplyResetsTheRowAndWaitsForTheOldRun) {
  SlowNftWorld w;
  const auto id = w.planned_at("web-1", "192.0.2.7");
  sql(w.url, "UPDATE servers SET firewall_status = 'applying' WHERE id = '" + id + "'");
  sql(w.url, "INSERT INTO app_settings (key, value, updated_at) VALUES ('firewall_apply:" + id +
                 "', jsonb_build_object('job', gen_random_uuid()::text, 'instance', '" +
                 firewall::apply_instance_name(w.server->config().server.port) + "'), now())");
  // What the stopped process had sent: its run, still loading on the machine.
  const ssh::Target target{"127.0.0.1", w.sshd->port(), w.sshd->user(), w.sshd->private_key()};
  const ssh::HostKeyCheck any_key = [](const std::string&, std::uint16_t, const std::string&, const std::string&) {
    return std::optional<std::string>();
  };
  std::optional<firewall::RemoteOutcome> old_run;
  std::thread old_process([&] {
    old_run = firewall::run_firewall_apply_over_ssh(
        target, any_key,
        "table inet quorindale {\n  chain input {\n    type filter hook input priority 0; policy accept;\n"
        "    tcp dport 2222 accept\n  }\n}\n",
        60);
  });
  eventually([&] { return w.sleeping() > 0; }, scaled(std::chrono::seconds(10)));

  EXPECT_EQ(w.apply(w.admin, only(id)).body, kStartedOne);
  EXPECT_EQ(w.last_error(id), "Reset: previous apply timed out");
  old_process.join();
  ASSERT_TRUE(old_run && old_run->result) << (old_run ? old_run->result.error() : "no outcome");
  EXPECT_NE(old_run->result->stdout_text.find("FIREWALL_APPLY_OK"), std::string::npos) << old_run->result->stdout_text;
  EXPECT_EQ(w.wait_for(w.status(id), "synced", 60), "synced") << w.last_error(id);
  const auto ruleset = w.ruleset();
  EXPECT_NE(ruleset.find("192.0.2.7"), std::string::npos) << ruleset;
  EXPECT_EQ(ruleset.find("dport 2222"), std::string::npos) << ruleset;
  EXPECT_EQ(w.roll_backs_left(), 0);
  EXPECT_EQ(w.wait_for(kClaims, "0"), "0");
}

}  // namespace firewall_apply_test
}  // namespace quorindale::test
