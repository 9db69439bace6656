// The preflight checks, the fix command and the SSH trust set-up over the test sshd, where source
// and target are servers reached at the same sshd.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/clone/jobs_world.hpp"
#include "support/database.hpp"

namespace quorindale::test::clone {
namespace clone_preflight_test {

namespace bj = boost::json;
namespace fs = std::filesystem;

const std::string kMissing = "5f000000-0000-4000-8000-0000000000ff";

std::string preflight_path(const std::string& server) { return "/api/v1/servers/" + server + "/clone/preflight"; }

// "name:passed" of every check, in order.
std::vector<std::string> outline(const std::string& body) {
  std::vector<std::string> out;
  auto answer = bj::parse(body);
  for (const auto& c : answer.at("checks").as_array()) {
    out.push_back(std::string(c.at("name").as_string()) + (c.at("passed").as_bool() ? ":ok" : ":failed"));
  }
  return out;
}

bj::object check_named(const std::string& body, const std::string& name) {
  auto answer = bj::parse(body);
  for (const auto& c : answer.at("checks").as_array()) {
    if (c.at("name").as_string() == name) return c.as_object();
  }
  return {};
}

TEST(ClonePreflight, ReadyServersPassEveryCheck) {
  CloneWorld w;
  w.web_stack();
  w.sshd->add_program("rsync", "exit 0");
  w.sshd->add_program("certbot", "exit 0");
  w.sizes("100", "850M");
  auto source = w.add_server("source");
  auto target = w.add_server("target");
  std::string reply;
  ASSERT_EQ(w.post(preflight_path(source), w.admin,
                   R"({"mode":"server_to_server","target_server_id":")" + target + R"(","options":{"ssl_certs":true}})",
                   &reply),
            200);
  EXPECT_EQ(outline(reply),
            (std::vector<std::string>{"source_server:ok", "source_permissions:ok", "source_ssh:ok", "source_rsync:ok",
                                      "source_mysql:ok", "source_certbot:ok", "source_size:ok", "target_server:ok",
                                      "target_permissions:ok", "target_ssh:ok", "target_rsync:ok", "target_disk:ok",
                                      "connectivity:ok", "ai_configured:ok"}));
  EXPECT_EQ(bj::parse(reply).at("ok"), true);
  EXPECT_EQ(reply.find("fix_command"), std::string::npos);
  auto port = std::to_string(w.sshd->port());
  EXPECT_EQ(check_named(reply, "source_server").at("message").as_string(), "Source 'source' found");
  EXPECT_EQ(check_named(reply, "source_ssh").at("message").as_string(), "SSH to 127.0.0.1 OK");
  EXPECT_EQ(check_named(reply, "source_size").at("message").as_string(), "Source /var/www: 100 MB");
  EXPECT_EQ(check_named(reply, "target_disk").at("message").as_string(), "Target disk: 850 MB free (need ~100 MB)");
  EXPECT_EQ(check_named(reply, "connectivity").at("message").as_string(), "Target can reach source (port " + port + ")");
  EXPECT_EQ(bj::serialize(check_named(reply, "ai_configured")),
            R"({"name":"ai_configured","passed":true,"message":"AI planner configured"})");
}

TEST(ClonePreflight, FailedChecksAndWhereTheyStop) {
  CloneWorld w(test_config());  // no ai section
  w.web_stack();
  w.sizes("100", "120M");
  auto source = w.add_server("source");
  auto target = w.add_server("target");
  auto keyless = w.add_server("keyless", kSshOrg, "");
  auto closed = w.add_server("closed");
  w.column("UPDATE servers SET ssh_port = 1 WHERE id = '" + closed + "' RETURNING id");
  auto viewer = w.member("vi", "viewer");
  auto editor = w.member("ed", "editor");
  auto outsider_target = w.add_server("foreign", kOtherOrg);
  auto with_target = [](const std::string& t, const std::string& options = "null") {
    return R"({"mode":"server_to_server","target_server_id":")" + t + R"(","options":)" + options + "}";
  };
  struct Case {
    std::string what, server, token, body;
    std::vector<std::string> checks;
  } cases[] = {
      {"missing source", kMissing, w.admin, R"({"mode":"server_to_server"})", {"source_server:failed"}},
      {"viewer", source, viewer, with_target(target),
       {"source_server:ok", "source_permissions:failed", "ai_configured:failed"}},
      {"keyless source", keyless, w.admin, with_target(target),
       {"source_server:ok", "source_permissions:ok", "source_ssh:failed", "ai_configured:failed"}},
      {"unreachable source, all options", closed, w.admin, R"({"mode":"server_to_server","options":{"ssl_certs":true}})",
       {"source_server:ok", "source_permissions:ok", "source_ssh:failed", "source_rsync:failed", "source_mysql:failed",
        "source_certbot:failed", "ai_configured:failed"}},
      {"no rsync, small target, files off", source, w.admin, with_target(target, R"({"files":false})"),
       {"source_server:ok", "source_permissions:ok", "source_ssh:ok", "source_mysql:ok", "target_server:ok",
        "target_permissions:ok", "target_ssh:ok", "connectivity:ok", "ai_configured:failed"}},
      {"no rsync, small target", source, w.admin, with_target(target),
       {"source_server:ok", "source_permissions:ok", "source_ssh:ok", "source_rsync:failed", "source_mysql:ok",
        "source_size:ok", "target_server:ok", "target_permissions:ok", "target_ssh:ok", "target_rsync:failed",
        "target_disk:failed", "connectivity:ok", "ai_configured:failed"}},
      {"missing target", source, editor, with_target(kMissing),
       {"source_server:ok", "source_permissions:ok", "source_ssh:ok", "source_rsync:failed", "source_mysql:ok",
        "source_size:ok", "target_server:failed", "ai_configured:failed"}},
      {"target outside the caller's organisations", source, editor, with_target(outsider_target),
       {"source_server:ok", "source_permissions:ok", "source_ssh:ok", "source_rsync:failed", "source_mysql:ok",
        "source_size:ok", "target_server:ok", "target_permissions:failed", "ai_configured:failed"}},
  };
  for (const auto& c : cases) {
    std::string reply;
    ASSERT_EQ(w.post(preflight_path(c.server), c.token, c.body, &reply), 200) << c.what;
    EXPECT_EQ(outline(reply), c.checks) << c.what << ": " << reply;
    EXPECT_EQ(bj::parse(reply).at("ok"), false) << c.what;
    if (c.what == "keyless source") {
      EXPECT_EQ(check_named(reply, "source_ssh").at("message").as_string(),
                "No SSH key assigned to server 'keyless'. Assign one via the SSH key settings.");
    }
    if (c.what == "unreachable source, all options") {
      EXPECT_EQ(check_named(reply, "source_rsync").at("fix_command").as_string(),
                "apt-get update -qq && apt-get install -y rsync");
      EXPECT_EQ(check_named(reply, "source_certbot").at("message").as_string(), "certbot missing");
      EXPECT_FALSE(check_named(reply, "source_mysql").contains("fix_command"));
    }
    if (c.what == "no rsync, small target") {
      EXPECT_EQ(check_named(reply, "target_disk").at("message").as_string(),
                "Insufficient disk: 120 MB free, need ~100 MB");
      EXPECT_EQ(check_named(reply, "ai_configured").at("message").as_string(), "AI not configured");
    }
  }
  EXPECT_EQ(w.post(preflight_path(source), w.admin, R"({"target_server_id":null})"), 422) << "mode is required";
}

TEST(CloneFix, RunsTheCommandAndAuditsIt) {
  CloneWorld w;
  auto server = w.add_server("web");
  auto keyless = w.add_server("keyless", kSshOrg, "");
  auto other = w.add_server("other");
  ScopedLogCapture log("quorindale_server::api::clone");
  auto body = [](const std::string& id, const std::string& command) {
    return bj::serialize(bj::object{{"server_id", id}, {"command", command}});
  };
  std::string reply;
  ASSERT_EQ(w.post("/api/v1/clone/fix", w.admin,
                   body(server, "echo out; echo err >&2; mysql -u root -phunter2 -e 'x' 2>/dev/null; exit 100"), &reply),
            200);
  EXPECT_EQ(reply, R"({"exit_code":100,"stderr":"err\n","stdout":"out\n"})");
  EXPECT_TRUE(logged(log, "Audit: user admin runs a fix command on server " + server +
                              " (web): echo out; echo err >&2; mysql -u root -p[REDACTED] -e 'x' 2>/dev/null; exit 100"));

  struct Case {
    std::string what, token, body;
    int status;
    std::string reply;
  } cases[] = {
      {"viewer", w.member("vi", "viewer"), body(server, "true"), 403, R"({"error":"Insufficient permissions"})"},
      {"editor scoped elsewhere", w.member("es", "editor", kSshOrg, {other}), body(server, "true"), 403,
       R"({"error":"Insufficient permissions"})"},
      {"missing server", w.admin, body(kMissing, "true"), 404, R"({"error":"Server not found"})"},
      {"keyless", w.admin, body(keyless, "true"), 400,
       R"({"error":"No SSH key assigned to server 'keyless'. Assign one via the SSH key settings."})"},
  };
  for (const auto& c : cases) {
    std::string r;
    EXPECT_EQ(w.post("/api/v1/clone/fix", c.token, c.body, &r), c.status) << c.what;
    EXPECT_EQ(r, c.reply) << c.what;
  }
  EXPECT_EQ(w.post("/api/v1/clone/fix", w.admin, R"({"server_id":")" + server + "\"}"), 422);

  // One long word is masked in time linear in its length: the server answers, and answers the next
  // request, rather than overflowing its stack.
  // A command no remote shell can take is refused before anything connects.
  // What is counted is what the remote shell gets: "timeout -k 5 600 sh -c '...'" adds 25 bytes, and
  // each quote of the command takes four. A line of 131,071 bytes runs on the real sshd.
  struct Long {
    std::string command;
    int status;
    std::size_t shell_bytes;
  };
  for (const auto& c : {Long{"echo " + std::string(50000, 'b'), 200, 50030},
                        Long{"echo " + std::string(131071 - 30, 'b'), 200, 131071},
                        Long{"echo " + std::string(131072 - 30, 'b'), 400, 131072},
                        Long{"echo " + std::string(40000, '\''), 400, 160030},
                        Long{"echo " + std::string(1u << 20, 'b'), 400, (1u << 20) + 30}}) {
    std::string r;
    EXPECT_EQ(w.post("/api/v1/clone/fix", w.admin, body(server, c.command), &r), c.status)
        << c.shell_bytes << ": " << r.substr(0, 200);
    if (c.status == 400) {
      EXPECT_EQ(r, fmt::format(R"({{"error":"Command too long: the remote shell would get {} bytes, and it takes at most 131071"}})",
                               c.shell_bytes));
    }
    EXPECT_EQ(w.post("/api/v1/clone/fix", w.admin, body(server, "true")), 200) << c.shell_bytes;
  }
}

TEST(CloneTrust, DeploysTheSourceKeyOnceAndAudits) {
  CloneWorld w;
  auto source = w.add_server("source");
  auto target = w.add_server("target");
  ScopedLogCapture log("quorindale_server::api::clone");
  auto body = bj::serialize(bj::object{{"source_server_id", source}, {"target_server_id", target}});
  for (int round = 0; round < 2; ++round) {
    std::string reply;
    ASSERT_EQ(w.post("/api/v1/clone/setup-connectivity", w.admin, body, &reply), 200) << reply;
    EXPECT_EQ(reply, R"({"message":"SSH key deployed from source to target","ok":true})");
  }
  auto pub = w.read("/root/.ssh/id_rsa.pub");
  ASSERT_TRUE(pub.starts_with("ssh-rsa ")) << pub;
  EXPECT_EQ(w.read("/root/.ssh/authorized_keys"), pub) << "one line, the key as the source holds it";
  auto perms = [&](const std::string& p) { return fs::status(w.root + p).permissions() & fs::perms::all; };
  EXPECT_EQ(perms("/root/.ssh"), fs::perms::owner_all);
  EXPECT_EQ(perms("/root/.ssh/authorized_keys"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(logged(log, "Audit: user admin deploys the root key of server " + source + " (source) to server " + target +
                              " (target)"));
}

TEST(CloneTrust, RefusalsAndAKeyWithOptions) {
  CloneWorld w;
  auto source = w.add_server("source");
  auto target = w.add_server("target");
  auto keyless = w.add_server("keyless", kSshOrg, "");
  auto foreign = w.add_server("foreign", kOtherOrg);
  auto editor = w.member("ed", "editor");
  auto pair = [](const std::string& s, const std::string& t) {
    return bj::serialize(bj::object{{"source_server_id", s}, {"target_server_id", t}});
  };
  struct Case {
    std::string what, token, body;
    int status;
    std::string reply;
  } cases[] = {
      {"target in another organisation", editor, pair(source, foreign), 403, R"({"error":"Insufficient permissions"})"},
      {"missing source", w.admin, pair(kMissing, target), 404, R"({"error":"Source not found"})"},
      {"missing target", w.admin, pair(source, kMissing), 404, R"({"error":"Target not found"})"},
      {"keyless target", w.admin, pair(source, keyless), 400,
       R"({"error":"No SSH key assigned to server 'keyless'. Assign one via the SSH key settings."})"},
  };
  for (const auto& c : cases) {
    std::string r;
    EXPECT_EQ(w.post("/api/v1/clone/setup-connectivity", c.token, c.body, &r), c.status) << c.what;
    EXPECT_EQ(r, c.reply) << c.what;
  }
  EXPECT_FALSE(fs::exists(w.root + "/root/.ssh")) << "no SSH work before the refusals";

  // A key line with options would run a command at every login of the source: it never enters the file.
  w.file("/root/.ssh/id_rsa.pub", "command=\"touch /tmp/owned\" ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 x@y\n");
  std::string r;
  EXPECT_EQ(w.post("/api/v1/clone/setup-connectivity", w.admin, pair(source, target), &r), 500);
  EXPECT_EQ(r, R"({"error":"Failed to get source public key: the source's key is not a single public-key line"})");
  EXPECT_FALSE(fs::exists(w.root + "/root/.ssh/authorized_keys"));
}

}  // namespace clone_preflight_test
}  // namespace quorindale::test::clone
