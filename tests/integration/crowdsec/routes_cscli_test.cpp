// The routes that reach the CrowdSec host: machine and bouncer deletion through a fake cscli, run
// locally and over the test sshd, and the hub, scenario and configuration-file views over the SSH
// bridge with their cache, which is kept per CrowdSec server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <boost/json/parse.hpp>

#include "routes_world.hpp"
#include "support/sshd.hpp"

namespace quorindale::test::crowdsec_routes {
namespace crowdsec_routes_cscli_test {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// cscli that records its arguments one per line, answers listings with JSON whose keys are out
// of order, fails for the machine named "refuse", and fails with 3 MB on its standard error for
// the machine named "flood".
std::string fake_cscli(const std::string& log) {
  return "printf '%s\\n' \"$@\" >> '" + log + "'\n"
         "echo --- >> '" + log + "'\n"
         "case \"$3\" in refuse) echo 'unknown machine' >&2; exit 3;;\n"
         "  flood) head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 4;; esac\n"
         "case \"$1\" in hub) echo '{\"scenarios\":[{\"name\":\"ssh-bf\",\"author\":\"cs\"}],\"collections\":[]}';;\n"
         "  scenarios) echo '{\"scenarios\":[{\"status\":\"enabled\",\"name\":\"ssh-bf\"}]}';; esac\n";
}

// The answer to the "flood" machine's deletion: its 3 MB of standard error cut to 4 KiB.
void expect_bounded_flood(const HttpReply& reply) {
  EXPECT_EQ(reply.status, 502);
  const std::string head = "cscli exited 4: ";
  EXPECT_EQ(reply.body, head + std::string(4096, 'e') + " (truncated)") << reply.body.substr(0, 100);
}

TEST(CrowdSecCscli, LocalDeletionPassesTheNameAsOneArgument) {
  World w;
  char dir_template[] = "/tmp/csroutesXXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string log = dir + "/args";
  {
    std::ofstream script(dir + "/cscli");
    script << "#!/bin/sh\n" << fake_cscli(log);
  }
  ::chmod((dir + "/cscli").c_str(), 0755);
  w.add_crowdsec("main", R"("cscli_path":")" + dir + R"(/cscli")");

  auto deleted = w.admin_call("DELETE", "/api/v1/crowdsec/machines/a%20b'c%24(id)");
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_EQ(w.admin_call("DELETE", "/api/v1/crowdsec/bouncers/fw-1").body, R"({"ok":true})");
  EXPECT_EQ(read_file(log), "machines\ndelete\na b'c$(id)\n---\nbouncers\ndelete\nfw-1\n---\n");

  auto refused = w.admin_call("DELETE", "/api/v1/crowdsec/machines/refuse");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.rfind("cscli exited 3", 0), 0u) << refused.body;
  expect_bounded_flood(w.admin_call("DELETE", "/api/v1/crowdsec/machines/flood"));

  // A program that is not there, and an SSH mode without a host.
  auto cs = w.add_crowdsec("gone", R"("cscli_path":")" + dir + R"(/missing")");
  auto missing = w.admin_call("DELETE", "/api/v1/crowdsec/machines/m1");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body.rfind("cscli not available: cscli not found or not executable: ", 0), 0u) << missing.body;
  ASSERT_EQ(w.admin_call("PUT", "/api/v1/crowdsec/servers/" + cs, R"({"cscli_mode":"ssh"})").status, 200);
  auto no_host = w.admin_call("DELETE", "/api/v1/crowdsec/machines/m1");
  EXPECT_EQ(no_host.status, 503);
  EXPECT_EQ(no_host.body, "cscli not found or not executable: cscli_mode=ssh but the server row has no ssh_host");
  std::system(("rm -rf '" + dir + "'").c_str());
}

struct CrowdSecOverSsh : ::testing::Test {
  std::unique_ptr<Sshd> sshd = Sshd::start();
  std::string log = sshd->dir() + "/cscli-args";
  std::unique_ptr<World> w;

  void SetUp() override {
    auto config = test_config();
    config.ssh.private_key_path = sshd->private_key_path();
    w = std::make_unique<World>(std::move(config));
    sshd->add_program("cscli", fake_cscli(log));
    // The configuration files, from the run's folder in place of /etc/crowdsec.
    sshd->add_program("cat",
                      "case \"$1\" in /etc/crowdsec/config.yaml) printf 'api:\\n  server: {}\\n';;\n"
                      "  /etc/crowdsec/acquis.yaml) printf 'source: journalctl\\n';;\n"
                      "  *) echo \"cat: $1: No such file or directory\" >&2; exit 1;; esac\n");
  }
  std::string add(const std::string& name) {
    return w->add_crowdsec(name, R"("ssh_host":"127.0.0.1","ssh_port":)" + std::to_string(sshd->port()) +
                                     R"(,"ssh_username":")" + sshd->user() + R"(","cscli_mode":"ssh","cscli_path":")" +
                                     sshd->bin_dir() + R"(/cscli")");
  }
  int runs() {
    auto text = read_file(log);
    int n = 0;
    for (std::size_t at = text.find("---"); at != std::string::npos; at = text.find("---", at + 1)) ++n;
    return n;
  }
};

TEST_F(CrowdSecOverSsh, DeletionAndViewsRunOnTheCrowdSecHost) {
  add("main");
  EXPECT_EQ(w->admin_call("DELETE", "/api/v1/crowdsec/bouncers/a%20b'c").body, R"({"ok":true})");
  EXPECT_EQ(read_file(log), "bouncers\ndelete\na b'c\n---\n");
  expect_bounded_flood(w->admin_call("DELETE", "/api/v1/crowdsec/machines/flood"));
  EXPECT_EQ(runs(), 2);

  // Keys in ascending order; the second call within 300 seconds runs nothing.
  const std::string hub = R"({"collections":[],"scenarios":[{"author":"cs","name":"ssh-bf"}]})";
  EXPECT_EQ(w->call("GET", "/api/v1/crowdsec/hub", w->viewer).body, hub);
  EXPECT_EQ(w->call("GET", "/api/v1/crowdsec/hub", w->viewer).body, hub);
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(w->call("GET", "/api/v1/crowdsec/scenarios", w->viewer).body,
            R"({"scenarios":[{"name":"ssh-bf","status":"enabled"}]})");
  EXPECT_EQ(runs(), 4);
  // Another active CrowdSec server is asked itself, not answered from the former one's entry.
  add("second");
  EXPECT_EQ(w->call("GET", "/api/v1/crowdsec/hub", w->viewer).body, hub);
  EXPECT_EQ(runs(), 5);

  auto files = w->admin_call("GET", "/api/v1/crowdsec/config");
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(files.body,
            R"([{"path":"/etc/crowdsec/config.yaml","content":"api:\n  server: {}\n","error":null},)"
            R"({"path":"/etc/crowdsec/acquis.yaml","content":"source: journalctl\n","error":null},)"
            R"({"path":"/etc/crowdsec/profiles.yaml","content":"","error":"exit 1: cat: /etc/crowdsec/profiles.yaml: No such file or directory"},)"
            R"({"path":"/etc/crowdsec/simulation.yaml","content":"","error":"exit 1: cat: /etc/crowdsec/simulation.yaml: No such file or directory"}])");
}

TEST(CrowdSecBridge, WithoutAKeyFileTheBridgeIsNotConfigured) {
  World w;  // no ssh.private_key_path
  w.add_crowdsec("main", R"("ssh_host":"127.0.0.1","ssh_port":22)");
  auto hub = w.call("GET", "/api/v1/crowdsec/hub", w.viewer);
  EXPECT_EQ(hub.status, 503);
  EXPECT_EQ(hub.body, "SSH bridge to LAPI host is not configured");
  EXPECT_EQ(w.admin_call("GET", "/api/v1/crowdsec/config").body, "SSH bridge to LAPI host is not configured");
}

}  // namespace crowdsec_routes_cscli_test
}  // namespace quorindale::test::crowdsec_routes
