// The cscli runner with fake `cscli` programs: locally (arguments as given, exit codes, a killed
// time-out, bounded output) and over the test sshd with the fake first on the remote PATH, plus the
// SSH bridge's listing and configuration-file reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "crowdsec/crowdsec.hpp"
#include "db/pool.hpp"
#include "support/database.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"

namespace crowdsec_cscli_runner_test {

using namespace quorindale;
using namespace quorindale::crowdsec;
using namespace quorindale::test;
namespace asio = boost::asio;

namespace {

// An executable script in a new folder; the mode runs it by its absolute path.
CscliMode local_program(const std::string& body, std::string* dir_out = nullptr) {
  auto dir = temp_dir();
  write_file(dir + "/cscli", "#!/bin/sh\n" + body + "\n");
  ::chmod((dir + "/cscli").c_str(), 0755);
  if (dir_out) *dir_out = dir;
  CscliMode mode;
  mode.cscli_path = dir + "/cscli";
  return mode;
}

tl::expected<std::string, CscliError> run_local(const CscliMode& mode, std::vector<std::string> args) {
  return run(run_cscli(mode, std::move(args)), 2);
}

}  // namespace

TEST(CrowdSecCscli, LocalRunsPassArgumentsUnchangedAndReportExits) {
  std::string dir;
  auto echo = local_program("for a in \"$@\"; do printf '%s\\n' \"$a\"; done", &dir);
  auto out = run_local(echo, {"machines", "delete", "it's a; $(id) name"});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, "machines\ndelete\nit's a; $(id) name\n");

  const std::pair<const char*, std::string> failures[] = {
      {"exit 1", "cscli exited 1: "},
      {"echo 'no such machine' >&2; exit 4", "cscli exited 4: no such machine\n"},
      {"kill -TERM $$", "cscli exited -1: "},
  };
  for (const auto& [body, text] : failures) {
    auto failed = run_local(local_program(body), {"machines", "list"});
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().display(), text);
  }

  CscliMode missing;
  missing.cscli_path = dir + "/not-there";
  auto not_found = run_local(missing, {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind, CscliError::Kind::NotFound);
  // Paths a shell or a word split would read as more than a program are refused unrun.
  for (const char* path : {"", "   ", "cscli --config /tmp/x", "relative/cscli", "/bin/sh;id"}) {
    CscliMode bad;
    bad.cscli_path = path;
    auto refused = run_local(bad, {});
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, CscliError::Kind::NotFound) << path;
  }
}

TEST(CrowdSecCscli, LocalRunsAreKilledOnTimeOutAndOverflow) {
  std::string dir;
  auto slow = local_program("echo $$ > \"$(dirname \"$0\")/pid\"; sleep 60", &dir);
  // Long enough for a loaded machine to start the shell and let it write its pid.
  slow.local_timeout = std::chrono::milliseconds(5000);
  auto timed_out = run_local(slow, {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, CscliError::Kind::Timeout);
  auto pid = std::stoi(read_file(dir + "/pid"));
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped, not left running

  auto flood = local_program("yes");  // never ends on its own
  auto overflow = run_local(flood, {});
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, CscliError::Kind::NotFound);
  EXPECT_NE(overflow.error().text.find("larger than 16777216 bytes"), std::string::npos) << overflow.error().text;
}

TEST(CrowdSecCscli, ListsParseTheWholeOutput) {
  auto list = local_program(R"(echo '[{"name":"fw","revoked":true}]')");
  auto bouncers = run(list_bouncers(list), 2);
  ASSERT_TRUE(bouncers) << bouncers.error().display();
  ASSERT_EQ(bouncers->size(), 1u);
  EXPECT_EQ((*bouncers)[0].revoked, true);
  for (const char* body : {"true", "echo 'WARN old config'; echo '[]'"}) {
    auto bad = run(list_machines(local_program(body)), 2);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().kind, CscliError::Kind::Parse) << body;
  }
}

TEST(CrowdSecCscli, RunsOverSshWithQuotedWords) {
  auto sshd = Sshd::start();
  sshd->add_program("cscli",
                    "printf '%s\\n' \"$@\" > '" + sshd->dir() + "/args'\n"
                    "case \"$1\" in machines) echo '[{\"machine_id\":\"remote\"}]';; "
                    "*) echo 'unknown bouncer' >&2; exit 2;; esac");
  // The configuration files in the sshd's own /etc; simulation.yaml is missing.
  ::mkdir((sshd->root_dir() + "/etc/crowdsec").c_str(), 0755);
  for (const char* name : {"config.yaml", "acquis.yaml", "profiles.yaml"}) {
    write_file(sshd->root_dir() + "/etc/crowdsec/" + name, std::string("# ") + name + "\n");
  }
  auto url = fresh_database();
  config::SshConfig ssh;
  ssh.private_key_path = sshd->private_key_path();
  ssh.timeout_seconds = 10;
  CrowdSecSshTarget target{"127.0.0.1", sshd->user(), sshd->port()};

  run(
      [&]() -> asio::awaitable<bool> {
        auto db = co_await db::connect_database(url, 2);
        if (!db) throw std::runtime_error(db.error().message);
        CscliMode mode;
        mode.kind = CscliMode::Kind::Ssh;
        mode.cscli_path = "cscli";
        mode.target = target;
        mode.ssh = ssh;
        mode.db = *db;

        auto machines = co_await list_machines(mode);
        EXPECT_TRUE(machines) << machines.error().display();
        if (machines) EXPECT_EQ(machines->at(0).machine_id, "remote");
        auto deleted = co_await delete_bouncer(mode, "O'Brien; rm -rf $HOME");
        EXPECT_FALSE(deleted);
        if (!deleted) EXPECT_EQ(deleted.error().display(), "cscli exited 2: unknown bouncer\n");
        EXPECT_EQ(read_file(sshd->dir() + "/args"), "bouncers\ndelete\nO'Brien; rm -rf $HOME\n");

        auto hub = co_await ssh_bridge_exec(*db, "cscli machines list -o json", target, ssh);
        EXPECT_TRUE(hub && hub->is_array());

        auto files = co_await read_crowdsec_config_files(*db, target, ssh);
        EXPECT_TRUE(files) << files.error().display();
        if (files) {
          EXPECT_EQ(files->size(), 4u);
          EXPECT_EQ(files->at(0).path, "/etc/crowdsec/config.yaml");
          EXPECT_EQ(files->at(0).content, "# config.yaml\n");
          EXPECT_FALSE(files->at(0).error);
          EXPECT_EQ(files->at(3).content, "");
          EXPECT_EQ(files->at(3).error.value_or("").rfind("exit 1: ", 0), 0u) << files->at(3).error.value_or("");
        }

        // Without a key file nothing is contacted.
        mode.ssh.private_key_path.reset();
        auto unconfigured = co_await list_machines(mode);
        EXPECT_FALSE(unconfigured);
        if (!unconfigured) {
          EXPECT_EQ(unconfigured.error().display(),
                    "ssh bridge: SSH not configured for CrowdSec (set crowdsec.ssh_host / ssh_username and "
                    "ssh.private_key_path)");
        }
        // An unreachable host fails the file read as a whole.
        CrowdSecSshTarget nowhere{"127.0.0.1", sshd->user(), static_cast<std::uint16_t>(free_port())};
        auto unreachable = co_await read_crowdsec_config_files(*db, nowhere, ssh);
        EXPECT_FALSE(unreachable);
        if (!unreachable) EXPECT_EQ(unreachable.error().kind, SshBridgeError::Kind::Ssh);
        co_return true;
      }(),
      2);
}

}  // namespace crowdsec_cscli_runner_test
