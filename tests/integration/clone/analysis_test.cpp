// Creating a clone job and its analysis over the test sshd: the refusals that write nothing, the
// manifest read from a faked LAMP source, a source that cannot be reached, and a job cancelled
// while its analysis runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "clone/analysis.hpp"
#include "clone/manifest.hpp"
#include "integration/clone/jobs_world.hpp"
#include "support/database.hpp"
#include "support/time_scale.hpp"

namespace quorindale::test::clone {
namespace clone_analysis_test {

namespace bj = boost::json;
using quorindale::clone::CloneManifest;

std::string analyze_path(const std::string& server) { return "/api/v1/servers/" + server + "/clone/analyze"; }

std::string job_status(CloneWorld& w, const std::string& id) {
  return w.column("SELECT status FROM clone_jobs WHERE id = '" + id + "'");
}

// The manifest of the faked source, checked by hand against the fakes in jobs_world.cpp.
CloneManifest expected_manifest(const CloneWorld& w) {
  using namespace quorindale::clone;
  CloneManifest m;
  m.os = OsInfo{"debian", "12", "Debian GNU/Linux 12 (bookworm)"};
  m.packages = {"nginx", "php8.2-fpm"};
  m.nginx_vhosts = {NginxVhost{"shop", {"shop.example", "www.shop.example"}, "/var/www/shop", "8.2", true,
                               w.read("/etc/nginx/sites-enabled/shop")}};
  m.phpfpm_pools = {PhpFpmPool{"8.2", "www.conf", "www", w.read("/etc/php/8.2/fpm/pool.d/www.conf")}};
  m.php_versions = {"8.2"};
  m.mysql_version = "mysql  Ver 8.0.36 for Linux on x86_64";
  m.databases = {DatabaseInfo{"shop", "mysql"}, DatabaseInfo{"blog", "mysql"}};
  m.db_users = {DbUser{"shop", "localhost"}, DbUser{"blog", "%"}};
  // The option files are looked for on this machine, where the sshd runs.
  if (std::filesystem::exists("/etc/mysql/debian.cnf")) {
    m.mysql_auth = MysqlAuth{"defaults_file", "/etc/mysql/debian.cnf"};
  } else if (std::filesystem::exists("/root/.my.cnf")) {
    m.mysql_auth = MysqlAuth{"defaults_file", "/root/.my.cnf"};
  } else {
    m.mysql_auth = MysqlAuth{"socket", std::nullopt};
  }
  m.crons = {CronEntry{"root", "0 3 * * *", "mysqldump -u backup -phunter2 shop > /backup/shop.sql"}};
  m.services = {"nginx", "php8.2-fpm"};
  m.ssl_certs = {SslCert{"shop.example", "/etc/letsencrypt/live/shop.example"}};
  m.firewall_rules = {"Status: active", "To      Action      From", "[ 1] 22/tcp  ALLOW IN    Anywhere"};
  m.site_sizes = {SiteSize{"/var/www/shop/", "4.0K"}};
  return m;
}

TEST(CloneAnalysis, ReadsTheSourceIntoTheManifest) {
  CloneWorld w;
  w.web_stack();
  auto source = w.add_server("source");
  ScopedLogCapture log("quorindale_server::api::clone");
  std::string reply;
  ASSERT_EQ(w.post(analyze_path(source), w.admin, R"({"mode":"server_to_server"})", &reply), 200) << reply;
  auto job = bj::parse(reply).as_object();
  EXPECT_EQ(job.at("status").as_string(), "analyzing");
  EXPECT_EQ(job.at("created_at"), job.at("updated_at"));
  EXPECT_EQ(job.at("created_by").as_string(), "admin");
  EXPECT_TRUE(job.at("manifest").is_null() && job.at("target_server_id").is_null() && job.at("error_message").is_null());
  EXPECT_EQ(bj::serialize(job.at("options")),
            R"({"alert_rules":false,"crons":false,"databases":true,"dns_cloudflare":false,"dry_run":false,)"
            R"("files":true,"firewall":false,"nginx_vhosts":true,"phpfpm_pools":true,"ssl_certs":false,)"
            R"("update_hostname":false})");
  std::string id(job.at("id").as_string());

  ASSERT_EQ(w.wait_for("SELECT status FROM clone_jobs WHERE id = '" + id + "'", "awaiting_approval", 60),
            "awaiting_approval")
      << w.column("SELECT error_message FROM clone_jobs WHERE id = '" + id + "'") << [&] {
           std::string all;
           for (const auto& m : log->messages()) all += m + "\n";
           return all;
         }();
  EXPECT_TRUE(logged(log, "Clone analysis completed for job " + id));
  auto detail = w.call("GET", "/api/v1/clone-jobs/" + id, w.admin);
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto stored = bj::parse(detail.body).as_object();
  EXPECT_TRUE(stored.at("error_message").is_null());
  EXPECT_TRUE(stored.at("plan").is_null());
  EXPECT_EQ(stored.at("steps"), bj::array());
  EXPECT_NE(stored.at("updated_at"), stored.at("created_at"));
  auto manifest = quorindale::clone::clone_manifest_from_json(stored.at("manifest"));
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(*manifest, expected_manifest(w));
}

// A probe whose output runs past its bound is read only to the bound and then left out of the
// manifest, with a warning; the analysis does not wait for the probe's time-out (30 s).
TEST(CloneAnalysis, AProbePastItsBoundIsLeftOutNotReadWhole) {
  CloneWorld w;
  w.web_stack();
  w.sshd->add_program("crontab", "exec yes '0 3 * * * /usr/local/bin/backup'");
  auto source = w.add_server("source");
  ScopedLogCapture log(quorindale::clone::kAnalyzerLogTarget);
  const auto started = std::chrono::steady_clock::now();
  std::string reply;
  ASSERT_EQ(w.post(analyze_path(source), w.admin, R"({"mode":"server_to_server"})", &reply), 200) << reply;
  std::string id(bj::parse(reply).at("id").as_string());
  ASSERT_EQ(w.wait_for("SELECT status FROM clone_jobs WHERE id = '" + id + "'", "awaiting_approval", 60),
            "awaiting_approval");
  // Under a sanitizer, reading the 16 MiB alone takes about as long as the probe's time-out, which
  // is not scaled; the log line below still tells the bound from the time-out there.
  if (kTimeScale == 1) EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
  EXPECT_TRUE(logged(log, "clone analyzer: `crontab -l 2>/dev/null` failed: Output of the command passed "
                          "16777216 bytes; it was stopped there"));
  EXPECT_EQ(w.column("SELECT manifest->'crons' FROM clone_jobs WHERE id = '" + id + "'"), "[]");
}

// A NUL in a source's file, which no JSON value PostgreSQL stores may hold, is left out of the
// manifest with a warning; the analysis goes on.
TEST(CloneAnalysis, ANulInASourceFileIsLeftOutAndSaid) {
  CloneWorld w;
  w.web_stack();
  const std::string clean = "server {\n  server_name shop.example;\n  root /var/www/shop;\n}\n# \n";
  std::string vhost = clean;
  vhost.insert(vhost.size() - 1, std::string(1, '\0'));
  w.file("/etc/nginx/sites-enabled/shop", vhost);
  auto source = w.add_server("source");
  ScopedLogCapture log(quorindale::clone::kAnalyzerLogTarget);
  std::string reply;
  ASSERT_EQ(w.post(analyze_path(source), w.admin, R"({"mode":"server_to_server"})", &reply), 200) << reply;
  std::string id(bj::parse(reply).at("id").as_string());
  ASSERT_EQ(w.wait_for("SELECT status FROM clone_jobs WHERE id = '" + id + "'", "awaiting_approval", 60),
            "awaiting_approval")
      << w.column("SELECT error_message FROM clone_jobs WHERE id = '" + id + "'");
  EXPECT_EQ(w.column("SELECT manifest->'nginx_vhosts'->0->>'config' FROM clone_jobs WHERE id = '" + id + "'"), clean);
  EXPECT_TRUE(logged(log, "clone analyzer: `cat '/etc/nginx/sites-enabled/shop'` printed 1 NUL bytes; they were left out"));
}

TEST(CloneAnalysis, UnreachableSourceFailsTheJobWithTheConnectionError) {
  CloneWorld w;
  auto source = w.add_server("closed");
  w.column("UPDATE servers SET ssh_port = 1 WHERE id = '" + source + "' RETURNING id");
  ScopedLogCapture log("quorindale_server::api::clone");
  std::string reply;
  ASSERT_EQ(w.post(analyze_path(source), w.admin, R"({"mode":"hostname_to_staging"})", &reply), 200) << reply;
  std::string id = json_at(reply, {"id"});
  ASSERT_EQ(w.wait_for("SELECT status FROM clone_jobs WHERE id = '" + id + "'", "failed"), "failed");
  auto error = w.column("SELECT error_message FROM clone_jobs WHERE id = '" + id + "'");
  EXPECT_TRUE(error.starts_with("Failed to connect to 127.0.0.1:1")) << error;
  EXPECT_EQ(w.column("SELECT manifest IS NULL FROM clone_jobs WHERE id = '" + id + "'"), "t");
  EXPECT_TRUE(logged(log, "Clone analysis failed for job " + id + ": " + error));
}

TEST(CloneAnalysis, AJobCancelledMeanwhileStaysCancelled) {
  // Before the world: the job still logs after the line the test waits for, until the server's
  // stop has seen it end.
  ScopedLogCapture log("quorindale_server::api::clone");
  CloneWorld w;
  w.web_stack();
  // The analysis waits in the cron probe until the test has cancelled the job.
  auto gate = w.root + "/go";
  w.sshd->add_program("crontab", "while [ ! -f '" + gate + "' ]; do sleep 0.1; done; exit 0");
  auto source = w.add_server("source");
  std::string reply;
  ASSERT_EQ(w.post(analyze_path(source), w.admin, R"({"mode":"server_to_server"})", &reply), 200) << reply;
  std::string id = json_at(reply, {"id"});
  w.column("UPDATE clone_jobs SET status = 'cancelled' WHERE id = '" + id + "' RETURNING id");
  w.file("/go", "");
  ASSERT_TRUE(logged_within(log, "Clone analysis completed for job " + id, std::chrono::seconds(30)));
  // The final write comes right after the log line; give it a moment, then the row must be unchanged.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(job_status(w, id), "cancelled");
  EXPECT_EQ(w.column("SELECT manifest IS NULL FROM clone_jobs WHERE id = '" + id + "'"), "t");
}

TEST(CloneJobCreation, RefusalsWriteNothing) {
  CloneWorld w;
  auto source = w.add_server("source");
  auto other = w.add_server("other", kOtherOrg);
  auto keyless = w.add_server("keyless", kSshOrg, "");
  auto editor = w.member("ed", "editor");
  auto viewer = w.member("vi", "viewer");
  auto scoped = w.member("sc", "editor", kSshOrg, {other});
  const std::string missing = "5f000000-0000-4000-8000-0000000000ff";
  struct Case {
    std::string server, token, body;
    int status;
    std::string error;
  } cases[] = {
      {missing, w.admin, R"({"mode":"server_to_server"})", 404, "Source server not found"},
      {source, viewer, R"({"mode":"server_to_server"})", 403, "Insufficient permissions on source server"},
      {source, scoped, R"({"mode":"server_to_server"})", 403, "Insufficient permissions on source server"},
      {source, editor, R"({"mode":"server_to_server","target_server_id":")" + other + "\"}", 403,
       "Insufficient permissions on target server"},
      {keyless, w.admin, R"({"mode":"server_to_server","target_server_id":")" + missing + "\"}", 404,
       "Target server not found"},
      {keyless, w.admin, R"({"mode":"server_to_server"})", 400,
       "No SSH key assigned to server 'keyless'. Assign one via the SSH key settings."},
  };
  for (const auto& c : cases) {
    std::string reply;
    EXPECT_EQ(w.post(analyze_path(c.server), c.token, c.body, &reply), c.status) << c.error;
    EXPECT_EQ(reply, bj::serialize(bj::object{{"error", c.error}}));
  }
  for (const char* body : {R"({})", R"({"mode":"copy"})", R"({"mode":"server_to_server","options":{"files":"yes"}})"}) {
    std::string reply;
    EXPECT_EQ(w.post(analyze_path(source), w.admin, body, &reply), 422) << body << reply;
  }
  EXPECT_EQ(w.column("SELECT count(*) FROM clone_jobs"), "0");
}

TEST(CloneJobCreation, APasswordIsStoredEncryptedAndNeverShown) {
  CloneWorld w;
  w.web_stack();
  auto source = w.add_server("source");
  std::string reply;
  ASSERT_EQ(w.post(analyze_path(source), w.admin,
                   R"({"mode":"hostname_to_hostname","target_server_id":")" + source +
                       R"(","source_hostname":"a.example","options":{"ssl_certs":true,"mysql_password":"pw"}})",
                   &reply),
            200)
      << reply;
  auto job = bj::parse(reply).as_object();
  EXPECT_FALSE(job.at("options").as_object().contains("mysql_password"));
  EXPECT_EQ(job.at("options").at("ssl_certs"), true);
  EXPECT_EQ(job.at("target_server_id").as_string(), source);
  EXPECT_EQ(job.at("source_hostname").as_string(), "a.example");
  std::string id(job.at("id").as_string());
  auto stored = w.column("SELECT options->>'mysql_password' FROM clone_jobs WHERE id = '" + id + "'");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  auto list = w.call("GET", "/api/v1/servers/" + source + "/clone-jobs", w.admin);
  EXPECT_EQ(list.body.find("mysql_password"), std::string::npos);
  // The analysis runs on over SSH; the world must outlive it.
  EXPECT_EQ(w.wait_for("SELECT status NOT IN ('pending', 'analyzing') FROM clone_jobs WHERE id = '" + id + "'",
                       "t", 60),
            "t");
}

}  // namespace clone_analysis_test
}  // namespace quorindale::test::clone
