// The list of a server's clone jobs and one job's detail, for every kind of caller: who sees the
// jobs, who sees them with the secrets of the manifest masked, and who is told they do not exist.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/clone/jobs_world.hpp"
#include "support/database.hpp"

namespace quorindale::test::clone {
namespace clone_jobs_list_test {

namespace bj = boost::json;

constexpr const char* kManifest =
    R"({"os":{"id":"debian","version":"12","pretty_name":"Debian"},"packages":[],"nginx_vhosts":[{"filename":"shop",)"
    R"("server_names":["shop.example"],"root":"/var/www/shop","php_version":null,"ssl":false,)"
    R"("config":"fastcgi_param DB_PASSWORD hunter2;\nroot /var/www/shop;"}],"phpfpm_pools":[],"php_versions":[],)"
    R"("mysql_version":null,"databases":[],"db_users":[],"mysql_auth":null,"crons":[{"user":"root",)"
    R"("schedule":"0 3 * * *","command":"curl https://deploy:hunter2@hooks.example/x"}],"services":[],)"
    R"("ssl_certs":[],"firewall_rules":[],"site_sizes":[]})";

struct ListWorld : CloneWorld {
  std::string source = add_server("source");
  std::string other = add_server("other");
  std::string foreign = add_server("foreign", kOtherOrg);

  std::string job(const std::string& src, const std::string& created_at, const std::string& target = "NULL") {
    return sql(url, "INSERT INTO clone_jobs (id, organization_id, source_server_id, target_server_id, mode, status, "
                    "options, manifest, steps, created_by, created_at, updated_at) SELECT gen_random_uuid(), "
                    "organization_id, id, " + target + ", 'server_to_server', 'awaiting_approval', "
                    "'{\"files\":true}', '" + std::string(kManifest) + "', '[]', 'admin', '" + created_at + "', '" +
                    created_at + "' FROM servers WHERE id = '" + src + "' RETURNING id")
        .at(0)
        .value();
  }
};

TEST(CloneJobList, NewestFirstAndOnlyAsSource) {
  ListWorld w;
  auto older = w.job(w.source, "2026-08-20T10:00:00Z");
  auto newest = w.job(w.source, "2026-08-22T10:00:00Z");
  auto middle = w.job(w.source, "2026-08-21T10:00:00.5Z");
  w.job(w.foreign, "2026-08-21T10:00:00Z", "'" + w.other + "'");

  auto list = w.call("GET", "/api/v1/servers/" + w.source + "/clone-jobs", w.admin);
  ASSERT_EQ(list.status, 200) << list.body;
  auto jobs = bj::parse(list.body).as_array();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].at("id").as_string(), newest);
  EXPECT_EQ(jobs[1].at("id").as_string(), middle);
  EXPECT_EQ(jobs[1].at("created_at").as_string(), "2026-08-21T10:00:00.500+00:00");
  EXPECT_EQ(jobs[2].at("id").as_string(), older);

  auto detail = w.call("GET", "/api/v1/clone-jobs/" + newest, w.admin);
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(bj::parse(detail.body), jobs[0]) << "the detail and the list element are the same object";

  auto target_only = w.call("GET", "/api/v1/servers/" + w.other + "/clone-jobs", w.admin);
  EXPECT_EQ(target_only.status, 200);
  EXPECT_EQ(target_only.body, "[]");
}

TEST(CloneJobList, AccessByRole) {
  ListWorld w;
  auto id = w.job(w.source, "2026-08-20T10:00:00Z");
  enum class Sees { Whole, Masked, Nothing };
  struct Case {
    std::string who;
    std::string token;
    Sees sees;
  } cases[] = {
      {"global administrator", w.admin, Sees::Whole},
      {"organisation admin", w.member("oa", "admin"), Sees::Whole},
      {"editor", w.member("ed", "editor"), Sees::Whole},
      {"viewer", w.member("vi", "viewer"), Sees::Masked},
      {"editor scoped to the source", w.member("es", "editor", kSshOrg, {w.source}), Sees::Whole},
      {"editor scoped to another server", w.member("eo", "editor", kSshOrg, {w.other}), Sees::Nothing},
      {"member of another organisation", w.member("out", "admin", kOtherOrg), Sees::Nothing},
  };
  for (const auto& c : cases) {
    auto list = w.call("GET", "/api/v1/servers/" + w.source + "/clone-jobs", c.token);
    auto detail = w.call("GET", "/api/v1/clone-jobs/" + id, c.token);
    if (c.sees == Sees::Nothing) {
      EXPECT_EQ(list.status, 404) << c.who;
      EXPECT_EQ(list.body, R"({"error":"Server not found"})") << c.who;
      EXPECT_EQ(detail.status, 404) << c.who;
      EXPECT_EQ(detail.body, R"({"error":"Clone job not found"})") << c.who;
      continue;
    }
    ASSERT_EQ(list.status, 200) << c.who;
    ASSERT_EQ(detail.status, 200) << c.who;
    bool masked = c.sees == Sees::Masked;
    for (const auto* body : {&list.body, &detail.body}) {
      EXPECT_EQ(body->find("hunter2") == std::string::npos, masked) << c.who << ": " << *body;
      EXPECT_EQ(body->find("root /var/www/shop;") != std::string::npos, true) << c.who;
    }
  }
}

TEST(CloneJobList, UnknownIds) {
  ListWorld w;
  const std::string missing = "5f000000-0000-4000-8000-0000000000ff";
  auto list = w.call("GET", "/api/v1/servers/" + missing + "/clone-jobs", w.admin);
  EXPECT_EQ(list.status, 404);
  EXPECT_EQ(list.body, R"({"error":"Server not found"})");
  auto detail = w.call("GET", "/api/v1/clone-jobs/" + missing, w.admin);
  EXPECT_EQ(detail.status, 404);
  EXPECT_EQ(detail.body, R"({"error":"Clone job not found"})");
  EXPECT_EQ(w.call("GET", "/api/v1/clone-jobs/abc", w.admin).status, 400);
  EXPECT_EQ(w.call("GET", "/api/v1/servers/abc/clone-jobs", w.admin).status, 400);
}

}  // namespace clone_jobs_list_test
}  // namespace quorindale::test::clone
