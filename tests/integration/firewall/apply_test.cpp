// Applying plans over SSH: the apply route and its background jobs against a real sshd, with a fake
// nft first on the remote PATH that records what it is asked and succeeds, refuses or hangs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>

#include "firewall/handlers.hpp"
#include "support/process.hpp"
#include "support/ssh_world.hpp"

namespace quorindale::test {
namespace {

struct ApplyWorld : SshWorld {
  std::string plan;

  ApplyWorld() {
    auto created = call("POST", "/api/v1/firewall-plans", admin, R"({"name":"web"})");
    plan = json_at(created.body, {"id"});
    call("POST", "/api/v1/firewall-plans/" + plan + "/rules", admin,
         R"({"direction":"in","protocol":"tcp","port":"22","action":"accept"})");
    std::filesystem::create_directories(sshd->root_dir() + "/etc");
    const std::string dir = sshd->dir();
    // list: a ruleset to save; -f: the backup always loads, the new script as `nft_mode` says.
    sshd->add_program("nft", "echo \"$*\" >> " + dir + "/nft.log\n"
                             "case \"$1\" in\n"
                             "  list) echo 'table inet other { }' ;;\n"
                             "  -f) case \"$2\" in */backup.nft) exit 0 ;; esac\n"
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
};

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

TEST(FirewallApply, RefusalIsRecordedWithNftsOutput) {
  ApplyWorld w;
  const auto id = w.planned_server("web-1");
  w.mode("refuse");
  auto reply = w.apply(w.admin, "{}");
  EXPECT_EQ(reply.body, R"({"started":1,"skipped":0,"errors":[]})");
  EXPECT_EQ(w.wait_for(w.status(id), "error"), "error");
  EXPECT_EQ(w.column("SELECT firewall_last_error FROM servers WHERE id = '" + id + "'"),
            "Error: syntax error\nFIREWALL_ERROR: nft apply failed");
  EXPECT_EQ(w.column("SELECT coalesce(firewall_last_applied_at::text, 'never') FROM servers WHERE id = '" + id + "'"), "never");
  EXPECT_FALSE(std::filesystem::exists(w.sshd->root_dir() + "/etc/nftables.conf"));
}

TEST(FirewallApply, SelectionRightsAndOneJobPerServer) {
  ApplyWorld w;
  const auto viewer = w.user("viewer", "viewer");
  const auto editor = w.user("editor", "editor");
  const auto a = w.planned_server("a");
  const auto keyless = w.planned_server("keyless", kSshOrg, "");
  const auto other = w.planned_server("other", kOtherOrg);
  const auto unplanned = w.add_server("unplanned");

  EXPECT_EQ(w.apply(viewer, "{\"server_ids\":[\"" + a + "\"]}").body, R"({"started":0,"skipped":1,"errors":[]})");
  EXPECT_EQ(w.apply(w.admin, R"({"server_ids":[]})").body, R"({"started":0,"skipped":0,"errors":[]})");
  EXPECT_EQ(w.apply(editor, "{\"server_ids\":[\"" + unplanned + "\",\"" + std::string(kOtherOrg) + "\"]}").body,
            R"({"started":0,"skipped":0,"errors":[]})");
  EXPECT_EQ(w.apply(editor, "{\"server_ids\":[\"" + other + "\",\"" + keyless + "\"]}").body,
            "{\"started\":0,\"skipped\":1,\"errors\":[{\"server_id\":\"" + keyless +
                "\",\"hostname\":\"keyless\",\"error\":\"No SSH key assigned\"}]}");
  EXPECT_EQ(w.column(w.status(keyless)), "pending");
  EXPECT_EQ(w.apply("", "{}").status, 401);

  // A job that hangs on the server keeps its "applying" through later requests, which start no
  // second job for it; its time-out is recorded without hiding that the ruleset may be in force.
  w.mode("hang");
  EXPECT_EQ(w.apply(editor, "{\"server_ids\":[\"" + a + "\"]}").body, R"({"started":1,"skipped":0,"errors":[]})");
  EXPECT_EQ(w.wait_for(w.status(a), "applying"), "applying");
  EXPECT_EQ(w.apply(w.admin, "{\"server_ids\":[\"" + a + "\"]}").body, R"({"started":0,"skipped":1,"errors":[]})");
  EXPECT_EQ(w.column(w.status(a)), "applying");
  EXPECT_EQ(w.wait_for(w.status(a), "error", 90), "error");
  const auto error = w.column("SELECT firewall_last_error FROM servers WHERE id = '" + a + "'");
  EXPECT_TRUE(error.starts_with("SSH error: ")) << error;
  EXPECT_NE(error.find("may already be in force"), std::string::npos) << error;

  // A mark that no job will clear is reset by the next request.
  sql(w.url, "UPDATE servers SET firewall_status = 'applying' WHERE id = '" + other + "'");
  w.apply(viewer, R"({"server_ids":[]})");
  EXPECT_EQ(w.column("SELECT firewall_status || ':' || firewall_last_error FROM servers WHERE id = '" + other + "'"),
            "pending:Reset: previous apply timed out");
}

}  // namespace
}  // namespace quorindale::test
